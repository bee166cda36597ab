#!/usr/bin/env bash
# Builds the terminal emulator's libFuzzer target with clang (fuzzer + address + undefined
# sanitizers) and runs it briefly. Usage: scripts/fuzz-term.sh [seconds] (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
out=${FUZZ_DIR:-build-fuzz}
mkdir -p "$out/corpus"

# The emulator: every term_* and vt_* source of the session directory, and the marker size reader.
sources=(src/term/term_*.cpp src/term/vt_*.cpp src/wire/resize_marker_size.cpp
         src/util/decimal.cpp)
# shellcheck disable=SC2046
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc fuzz/term_emu_fuzz.cpp "${sources[@]}" $(pkg-config --cflags --libs libutf8proc) \
    -o "$out/term_emu_fuzz"

# New inputs go to the first corpus directory; the checked-in seeds stay as they are.
"$out/term_emu_fuzz" -max_total_time="$seconds" -rss_limit_mb=512 -timeout=10 -max_len=65536 \
    "$out/corpus" fuzz/corpus/term_emu
