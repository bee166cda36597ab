#!/usr/bin/env bash
# Installs every Debian 12 package velkd needs to build, run and test. Idempotent.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config python3 git
  # The README's first-session client (and the test that runs it).
  python3-websockets
  libboost1.81-dev libssl-dev libsodium-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libsqlite3-dev sqlite3 libtomlplusplus-dev
  libutf8proc-dev libpcre2-dev libpugixml-dev libjemalloc-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld gdb
  # The suite's convention checks: function lengths and the code's formatting.
  universal-ctags clang-format
  procps passwd curl ca-certificates iproute2 nftables
  # The chaos benchmark's slow links (this kernel has no netem): vde_switch and wirefilter.
  vde2
  man-db groff-base systemd
  openssh-client openssh-server
  prometheus
  # Standard multicast DNS resolvers the discovery tests check the daemon's responder with.
  python3-zeroconf python3-dnslib
  # toml-test's valid documents (it carries them), which the config file's edits are tried on.
  golang-github-burntsushi-toml-dev
  # The terminal servers the session benchmark runs beside velkd: tmux, and the ttyd build's
  # runtime (its event-loop plugin included).
  tmux libjson-c5 libcap2 libwebsockets-evlib-uv
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
