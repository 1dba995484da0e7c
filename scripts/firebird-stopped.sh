#!/bin/bash
# Runs the tests that stop the Firebird server (FirebirdStopped*) against a private server, so that
# no other test or user of the machine's server sees it go away: private mount, network and pid
# namespaces with their own loopback, lock and run directories and a copy of the security
# database; the machine's server keeps running untouched. Needs root.
#   scripts/firebird-stopped.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
if [ "$(id -u)" != 0 ]; then
  echo "scripts/firebird-stopped.sh needs root (namespaces, mounts)" >&2
  [ "${VELMORA_REQUIRE_SERVICES:-}" = 1 ] && exit 1
  exit 77
fi
exec unshare --mount --net --pid --fork --mount-proc --propagation private bash -c '
  set -euo pipefail
  ip link set lo up
  private=$(mktemp -d /tmp/velmora-fb-private-XXXXXX)
  trap "umount -l \"$private\" 2>/dev/null; rmdir \"$private\"" EXIT
  mount -t tmpfs -o mode=0755 tmpfs "$private"
  for d in run lock system; do
    mkdir "$private/$d"
    chown firebird:firebird "$private/$d"
    chmod 0770 "$private/$d"
  done
  cp -p /var/lib/firebird/3.0/system/security3.fdb "$private/system/"
  mkdir -p /run/firebird3.0 /tmp/firebird
  mount --bind "$private/run" /run/firebird3.0
  mount --bind "$private/lock" /tmp/firebird
  mount --bind "$private/system" /var/lib/firebird/3.0/system
  bash scripts/start-firebird.sh
  VELMORA_FIREBIRD_STOP=1 VELMORA_REQUIRE_SERVICES=1 "$0/velmora_tests" --gtest_filter="FirebirdStopped*"
' "$build"
