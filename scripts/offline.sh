#!/usr/bin/env bash
# Runs a command so that nothing it starts can reach another host: in a network namespace of its
# own, where the machine lets this user make one (root with the capability to), and as it is where
# it does not. Which of the two is said on standard error.
#
# The namespace looks like an ordinary host's network, not a bare loopback: beside lo it has an
# interface with documentation addresses (192.0.2.2/24, 2001:db8::2/64) and default routes through
# it, so what a daemon picks as its own address on a real machine it picks here too. The interface
# is a dummy one, or where the kernel has none a veth pair whose both ends stay in the namespace:
# nothing sent there leaves it.
set -euo pipefail
if command -v unshare > /dev/null && command -v ip > /dev/null && unshare --net true 2> /dev/null; then
  echo "network: a namespace of its own, loopback and a LAN address (192.0.2.2, 2001:db8::2)" >&2
  exec unshare --net -- bash -c '
    set -e
    ip link set lo up
    if ! ip link add velk0 type dummy 2> /dev/null; then
      ip link add velk0 type veth peer name velk1
      ip link set velk1 up
    fi
    ip addr add 192.0.2.2/24 dev velk0
    ip -6 addr add 2001:db8::2/64 dev velk0 nodad
    ip link set velk0 up
    ip route add default via 192.0.2.1 dev velk0
    ip -6 route add default via 2001:db8::1 dev velk0
    exec "$@"' bash "$@"
fi
echo "network: the machine's (no network namespace can be made here)" >&2
exec "$@"
