#!/usr/bin/env bash
# Prints the slowest translation units of a build and their total.
# Usage: scripts/slowest-tus.sh [build-dir] [count]
#   Wall-clock per compile from the build's .ninja_log (the latest entry of each output still in
#   the build graph); on a busy machine these include waiting for a core.
# Usage: scripts/slowest-tus.sh --cpu <log> [count]
#   CPU seconds (user + system) per compile, as recorded by scripts/tu-cpu.sh (the last entry of
#   each output), with the estimated wall time of the whole build on an idle machine.
set -euo pipefail
if [[ ${1:-} == --cpu ]]; then
    log=${2:?usage: slowest-tus.sh --cpu <log> [count]}
    count=${3:-10}
    awk -v count="$count" -v cores="$(nproc)" '
        { cpu[$5] = $1 + $2; mem[$5] = $4 }
        END {
            sort = "sort -rn | head -n " count
            for (o in cpu) {
                total += cpu[o]
                n++
                if (cpu[o] > worst) worst = cpu[o]
                printf "%8.1f s  %5d MB  %s\n", cpu[o], mem[o] / 1024, o | sort
            }
            close(sort)
            printf "%d translation units, %.0f CPU s in all (%.1f CPU min)\n", n, total, total / 60
            ideal = total / cores
            if (worst > ideal) ideal = worst
            printf "at best %.0f s of compiling on %d idle cores\n", ideal, cores
        }' "$log"
    exit 0
fi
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
