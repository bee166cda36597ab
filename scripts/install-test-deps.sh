#!/usr/bin/env bash
# Installs what only the tests, fuzz runs and benchmarks need (scripts/test.sh runs it). The
# servers among them (sshd, prometheus) are neither started nor left enabled: each test starts
# its own on a loopback port and stops it. Idempotent; with nothing missing it needs no network.
set -euo pipefail

packages=(
  # The fuzz runs and the sanitizer build; gdb reads the programs' split debug information.
  clang libclang-rt-14-dev lld gdb
  # The suite's convention checks (function lengths).
  universal-ctags
  # The cluster's partition tests and benchmarks cut links with nftables.
  nftables
  # The chaos benchmark's slow links (this kernel has no netem): vde_switch and wirefilter.
  vde2
  # Real servers the tests run the daemon against.
  openssh-server
  prometheus
  # Standard multicast DNS resolvers the discovery tests check the daemon's responder with.
  python3-zeroconf python3-dnslib
  # toml-test's valid documents (it carries them), which the config file's edits are tried on.
  golang-github-burntsushi-toml-dev
  # The terminal servers the session benchmark runs beside velkd: tmux, and the ttyd build's
  # runtime (its event-loop plugin included).
  tmux libjson-c5 libcap2 libwebsockets-evlib-uv
)

VELK_NO_SERVICES=1 bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"
