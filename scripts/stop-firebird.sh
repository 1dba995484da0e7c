#!/bin/bash
# Stops the Firebird server that scripts/start-firebird.sh started and waits until
# 127.0.0.1:3050 no longer accepts connections. Used by the fault tests.
# The guard writes its server's pid into the pid file; the guard is that server's parent. Only the
# guard may be asked to stop: a server that ends on its own is started again by its guard.
set -euo pipefail
pidfile=/run/firebird3.0/fbguard.pid
if [ ! -s "$pidfile" ]; then
  echo "no $pidfile: this server was not started by scripts/start-firebird.sh" >&2
  exit 1
fi
server=$(cat "$pidfile")
guard=$(awk '/^PPid:/ {print $2}' "/proc/$server/status" 2>/dev/null || true)
if [ -z "$guard" ] || [ "$(cat "/proc/$guard/comm" 2>/dev/null)" != fbguard ]; then
  echo "the server $server named in $pidfile has no guard" >&2
  exit 1
fi
gone() {  # no such process, or one that has ended and waits to be reaped
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}
kill -TERM "$guard"
for i in $(seq 1 300); do
  if gone "$guard" && gone "$server" && ! (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null; then
    rm -f "$pidfile"
    echo "Firebird stopped"
    exit 0
  fi
  # Last resort for a server that does not finish its shutdown.
  if [ "$i" = 200 ]; then kill -KILL "$guard" "$server" 2>/dev/null || true; fi
  sleep 0.1
done
echo "Firebird did not stop:" >&2
ps -eo pid,ppid,user,stat,etime,cmd | grep -E '[f]bguard|[f]irebird' >&2
exit 1
