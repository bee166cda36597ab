#!/usr/bin/env bash
# Shared by install-deps.sh and install-test-deps.sh: installs the Debian packages named on the
# command line that are not installed yet. Idempotent; with nothing missing it needs no network.
# VELK_NO_SERVICES=1: a package this run installs is neither started nor left enabled (servers
# the tests start themselves, on loopback ports of their own).
set -euo pipefail

missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ "${#missing[@]}" -gt 0 ] || exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq

if [ "${VELK_NO_SERVICES:-0}" != 1 ]; then
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  exit 0
fi

# invoke-rc.d and deb-systemd-invoke ask policy-rc.d before starting anything: 101 is "action not
# allowed". One the machine already has (a container's, say) is kept as it is.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" > /dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  own_policy=1
fi
remove_policy() { [ "$own_policy" = 0 ] || "${sudo_cmd[@]}" rm -f "$policy"; }
trap remove_policy EXIT

# Only packages this run installs (not the ones already there, which the machine's owner set up)
# have their services disabled: their dependencies pulled in along with them included.
# (Installed ones only: a package removed earlier, its configuration kept, is still listed.)
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2> /dev/null | awk '$1 == "ii" { print $2 }' | sort; }
before=$(installed)
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
after=$(installed)
new=$(comm -13 <(echo "$before") <(echo "$after"))

units=()
for p in $new; do
  while IFS= read -r f; do
    case "$f" in
      /lib/systemd/system/*.service | /lib/systemd/system/*.socket | /lib/systemd/system/*.timer | \
        /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket | /usr/lib/systemd/system/*.timer)
        name=${f##*/}
        # Templates (name@.service) are never enabled by a package on their own.
        [[ "$name" == *@.* ]] || units+=("$name")
        ;;
      /etc/init.d/*)
        if ! command -v systemctl > /dev/null; then
          "${sudo_cmd[@]}" update-rc.d "${f##*/}" disable > /dev/null 2>&1 || true
        fi
        ;;
    esac
  done < <(dpkg -L "$p" 2>/dev/null)
done
if [ "${#units[@]}" -gt 0 ] && command -v systemctl > /dev/null; then
  # Works without a running systemd too (a container): it only removes the links.
  for u in "${units[@]}"; do
    "${sudo_cmd[@]}" systemctl disable --quiet "$u" 2> /dev/null || true
    # On a machine booted with systemd, a socket may have started one on a connection.
    "${sudo_cmd[@]}" systemctl stop "$u" 2> /dev/null || true
  done
fi
