#!/usr/bin/env bash
# Runs a command so that nothing it starts can reach another host: in a network namespace of its
# own with only loopback up, where the machine lets this user make one (root with the capability
# to), and as it is where it does not. Which of the two is said on standard error.
set -euo pipefail
if command -v unshare > /dev/null && command -v ip > /dev/null && unshare --net true 2> /dev/null; then
  echo "network: a namespace of its own, loopback only" >&2
  exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' bash "$@"
fi
echo "network: the machine's (no network namespace can be made here)" >&2
exec "$@"
