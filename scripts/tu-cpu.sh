#!/usr/bin/env bash
# Compiler launcher that records what each compile really costs: user and system CPU seconds,
# wall seconds and peak memory, one line per output file, appended to $TU_CPU_LOG.
# Wall times in .ninja_log include waiting for a core (or a machine-wide compile limiter); these
# do not. Use it as the innermost launcher, after ccache, and force real compiles:
#   TU_CPU_LOG=/tmp/tu.log CCACHE_RECACHE=1 CCACHE_PREFIX=$PWD/scripts/tu-cpu.sh ninja -C build
# then: scripts/slowest-tus.sh --cpu /tmp/tu.log
set -euo pipefail
out=unknown
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    [[ ${args[i]} == -o ]] && out=${args[i + 1]}
done
exec /usr/bin/time -f "%U %S %e %M $out" -a -o "${TU_CPU_LOG:-/tmp/tu-cpu.log}" "$@"
