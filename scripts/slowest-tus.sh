#!/usr/bin/env bash
# Prints the slowest translation units of a Ninja build, from its .ninja_log (the latest entry
# of each output still in the build graph), and their total.
# Usage: scripts/slowest-tus.sh [build-dir] [count]
# Times are wall-clock per compile; on a busy machine they include waiting for a core.
set -euo pipefail
build=${1:-build}
count=${2:-10}
log="$build/.ninja_log"
[[ -f $log ]] || { echo "no $log: build first" >&2; exit 1; }
current=$(mktemp)
trap 'rm -f "$current"' EXIT
ninja -C "$build" -t targets all 2>/dev/null | sed -n 's/^\([^:]*\.o\): .*/\1/p' > "$current"
awk -F'\t' -v count="$count" '
    FNR == NR { keep[$1] = 1; next }
    /^#/ || !($4 in keep) { next }
    { start[$4] = $1; end[$4] = $2 }
    END {
        sort = "sort -rn | head -n " count
        for (o in start) {
            t = (end[o] - start[o]) / 1000
            total += t
            n++
            printf "%8.1f s  %s\n", t, o | sort
        }
        close(sort)
        printf "%d translation units, %.0f s in all\n", n, total
    }' "$current" "$log"
