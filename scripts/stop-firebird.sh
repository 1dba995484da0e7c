#!/bin/bash
# Stops the Firebird server that scripts/start-firebird.sh started (its guard's pid file names it)
# and waits until 127.0.0.1:3050 no longer accepts connections. Used by the fault tests.
set -euo pipefail
pidfile=/run/firebird3.0/fbguard.pid
if [ ! -s "$pidfile" ]; then
  echo "no $pidfile: this server was not started by scripts/start-firebird.sh" >&2
  exit 1
fi
pid=$(cat "$pidfile")
# The guard stops its server when it is terminated.
kill -TERM "$pid" 2>/dev/null || true
for _ in $(seq 1 200); do
  if ! kill -0 "$pid" 2>/dev/null && ! (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null; then
    rm -f "$pidfile"
    echo "Firebird stopped"
    exit 0
  fi
  sleep 0.1
done
echo "Firebird did not stop" >&2
exit 1
