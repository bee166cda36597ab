#!/usr/bin/env bash
# Installs what only the tests need (scripts/install-test-deps.sh: no server left running or
# enabled), builds the daemon and its tests and runs every test (unit and end-to-end) with ctest. The
# benchmarks are left out unless VELK_BUILD_BENCH=ON (CI builds them, so they keep compiling).
# VELK_SANITIZE=address,undefined (with a BUILD_DIR of its own) builds and runs them under the
# sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-test-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_BUILD_BENCH="${VELK_BUILD_BENCH:-OFF}" \
  -DVELK_SANITIZE="${VELK_SANITIZE:-}"
cmake --build "$build" -j"$(nproc)"
# Most tests spend their time waiting on daemons and timers, not on a core: twice as many at once
# as there are cores keeps the cores busy. Under the sanitizers a daemon takes several times the
# memory and the processor: as many as there are cores.
# There a test that failed only because a wait ran out at the sanitizers' pace is tried once more;
# a report of any process still fails the run (scripts/test-sanitized.sh reads them). Each test
# tried again is named after the run, with the output of its failed run, and counted in a line of
# its own ("tests retried after a failure: ..."): a flake passed on its retry is still seen.
jobs=$((2 * $(nproc)))
retry=()
[ -z "${VELK_SANITIZE:-}" ] || { jobs=$(nproc); retry=(--repeat until-pass:2); }
if [ "${#retry[@]}" -eq 0 ]; then
  ctest --test-dir "$build" --output-on-failure -j"${VELK_TEST_JOBS:-$jobs}"
  exit
fi
status=0
ctest --test-dir "$build" --output-on-failure -j"${VELK_TEST_JOBS:-$jobs}" "${retry[@]}" 2>&1 |
  tee "$build/ctest-output.log" || status=$?
python3 scripts/ctest_retries.py "$build/ctest-output.log"
exit "$status"
