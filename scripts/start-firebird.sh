#!/bin/bash
# Starts the Firebird 3 server (Debian's package does not start it without systemd) and waits
# until it accepts connections on 127.0.0.1:3050.
set -euo pipefail
if ! (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null; then
  mkdir -p /run/firebird3.0
  chown firebird:firebird /run/firebird3.0
  # The guard's pid file lets scripts/stop-firebird.sh stop exactly this server.
  su -s /bin/sh firebird -c '/usr/sbin/fbguard -daemon -forever -pidfile /run/firebird3.0/fbguard.pid'
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null && break
    sleep 0.1
  done
fi
(exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null || { echo "Firebird did not start" >&2; exit 1; }
echo "Firebird is listening on 127.0.0.1:3050"
