#!/usr/bin/env bash
# Lists the functions of src/ (lambdas left out) whose definition, from its first line to its
# closing brace, spans more than LIMIT lines, longest first.
# Usage: scripts/long-functions.sh [limit]   (default 100; needs universal-ctags)
set -euo pipefail
limit=${1:-100}
cd "$(dirname "$0")/.."
ctags -R --languages=C++ --c++-kinds=f --fields=+ne --extras=-{anonymous} -o - --output-format=u-ctags src 2>/dev/null |
    awk -F'\t' -v limit="$limit" '$1 !~ /^__anon/ {
        start = ""; end = ""
        for (i = 4; i <= NF; i++) {
            if ($i ~ /^line:/) start = substr($i, 6)
            if ($i ~ /^end:/) end = substr($i, 5)
        }
        if (start != "" && end != "" && end - start + 1 > limit) printf "%5d %s:%s %s\n", end - start + 1, $2, start, $1
    }' | sort -rn
