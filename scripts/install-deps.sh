#!/usr/bin/env bash
# Installs the Debian 12 packages velkd needs to build and run: nothing else, and no server. What
# only the tests and benchmarks need is scripts/install-test-deps.sh's (scripts/test.sh runs it).
# Idempotent.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config python3 git
  # The README's first-session client.
  python3-websockets
  libboost1.81-dev libssl-dev libsodium-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libsqlite3-dev sqlite3 libtomlplusplus-dev
  libutf8proc-dev libpcre2-dev libpugixml-dev libjemalloc-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # The default build makes the tests and benchmarks too (VELK_BUILD_TESTS, VELK_BUILD_BENCH).
  libgtest-dev libgmock-dev libbenchmark-dev
  # The wire code the build generates is formatted.
  clang-format
  procps passwd curl ca-certificates iproute2
  man-db groff-base systemd
  openssh-client
)

bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"
