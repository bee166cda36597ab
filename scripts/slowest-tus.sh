#!/usr/bin/env bash
# Prints the slowest translation units of a Ninja build, from its .ninja_log (the latest entry
# of each output), and the total. Usage: scripts/slowest-tus.sh [build-dir] [count]
# Times are wall-clock per compile; on a busy machine they include waiting for a core.
set -euo pipefail
build=${1:-build}
count=${2:-10}
log="$build/.ninja_log"
[[ -f $log ]] || { echo "no $log: build first" >&2; exit 1; }
awk -F'\t' -v count="$count" '
    /^#/ { next }
    { start[$4] = $1; end[$4] = $2 }
    END {
        for (o in start) {
            t = (end[o] - start[o]) / 1000
            total += t
            if (o ~ /\.o$/) { tus++; tu_total += t }
            printf "%8.1f s  %s\n", t, o | "sort -rn | head -n " count
        }
        close("sort -rn | head -n " count)
        printf "%d objects %.0f s, all steps %.0f s\n", tus, tu_total, total
    }' "$log"
