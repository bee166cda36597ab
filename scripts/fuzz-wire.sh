#!/usr/bin/env bash
# Builds the libFuzzer target of the JSON reader, the first code unauthenticated bytes reach,
# with clang (fuzzer + address + undefined sanitizers), and runs it briefly.
# Usage: scripts/fuzz-wire.sh [seconds] (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
out=${FUZZ_DIR:-build-fuzz}/wire
mkdir -p "$out/obj"

cxx=(clang++ -std=c++20 -O1 -g1 -fsanitize=address,undefined -fno-sanitize-recover=undefined
     -Isrc)
command -v ccache > /dev/null && cxx=(ccache "${cxx[@]}")

json_sources=(src/wire/json/*.cpp src/util/error.cpp src/util/utf8.cpp src/util/memory_pages.cpp)

# One object per source, built in parallel; the programs link what they need.
obj_of() { echo "$out/obj/$(echo "$1" | tr '/' '_').o"; }
mapfile -t all_sources < <(printf '%s\n' "${json_sources[@]}" | sort -u)
for src in "${all_sources[@]}"; do
    obj=$(obj_of "$src")
    [[ -f $obj && $obj -nt $src ]] && continue
    "${cxx[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
    while (( $(jobs -rp | wc -l) >= 3 )); do wait -n; done
done
while (( $(jobs -rp | wc -l) > 0 )); do wait -n; done

objects() { for src in "$@"; do obj_of "$src"; done; }
link() {
    local name=$1
    shift
    # shellcheck disable=SC2046
    "${cxx[@]}" -fsanitize=fuzzer "fuzz/$name.cpp" "$@" $(pkg-config --libs libutf8proc) -o "$out/$name"
}
mapfile -t json_objs < <(objects "${json_sources[@]}")
link json_reader_fuzz "${json_objs[@]}"

# New inputs go to the first corpus directory; the checked-in seeds stay as they are.
for pair in json_reader_fuzz:json_reader; do
    name=${pair%%:*}
    seeds=${pair##*:}
    mkdir -p "$out/corpus/$seeds"
    echo "== $name"
    "$out/$name" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 -max_len=65536 \
        "$out/corpus/$seeds" "fuzz/corpus/$seeds" 2>&1 | tail -3
done
