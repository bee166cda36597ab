#!/usr/bin/env bash
# Builds a second tree under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer
# (build-asan/, or BUILD_DIR) and runs every test there with scripts/test.sh. Every program of
# that build writes its reports to a file of its own per process in the folder beside it
# (build-asan-reports/), whatever environment it was started with; any such file fails the run,
# after it is printed, even where the test that started the process passed.
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build-asan}
export VELK_SANITIZE=${VELK_SANITIZE:-address,undefined}
reports=$(realpath -m "$BUILD_DIR")-reports
rm -rf "$reports"
mkdir -p "$reports"
# Sessions may run as other accounts: they must be able to write their reports too.
chmod 1777 "$reports"
status=0
bash scripts/test.sh || status=$?
shopt -s nullglob
found=("$reports"/*)
if [ "${#found[@]}" -gt 0 ]; then
  for f in "${found[@]}"; do
    echo "=== sanitizer report $(basename "$f")"
    # (A report cut short stops its printer at the cut: the rest are printed all the same.)
    python3 scripts/symbolize-report.py "$f" | head -c 40000 || true
  done
  echo "sanitizer reports: ${#found[@]} (in $reports)"
  [ "$status" -ne 0 ] || status=1
else
  echo "sanitizer reports: none"
fi
exit "$status"
