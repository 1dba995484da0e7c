#!/bin/bash
# "get" at the end of a 500 MB log against "get" at the end of a 1 KB log: only the bytes added
# since the offset are read, so the size of what came before must not matter.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/proc-output"
big=0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0
small=0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1
big_size=$((500 * 1024 * 1024))
small_size=1024
# Real blocks, not a hole: the log is as a long backup would leave it.
fallocate -l "$big_size" "$work/proc-output/$big.log" 2>/dev/null || head -c "$big_size" /dev/zero >"$work/proc-output/$big.log"
head -c "$small_size" /dev/zero | tr '\0' x >"$work/proc-output/$small.log"
for id in $big $small; do
  printf '123' >"$work/proc-output/$id.pid"
  printf 'Status : 0' >"$work/proc-output/$id.status"
done
env_for() {  # id offset
  echo REQUEST_METHOD=GET PATH_INFO=/manage/Commands "QUERY_STRING=ProcessID=$1&Offset=$2" \
    VELMORA_CONFIG=/nonexistent/velmora.cfg "TEMP=$work"
}
reply=$(env -i $(env_for $big $big_size) "$build/velmora.cgi" </dev/null)
case "$reply" in
  *'"newOffset" : '"$big_size"', "output" : "" }') ;;
  *) echo "unexpected reply: $reply" >&2; exit 1 ;;
esac
"$build/bench/spawn_bench" 200 /dev/null "$build/velmora.cgi" $(env_for $small $small_size) >/dev/null  # warm up
# Alternating rounds, so that a machine busy with other work weighs on both sides alike.
rounds=10
per_round=$((runs / rounds))
big_total=0
small_total=0
for ((i = 0; i < rounds; i++)); do
  b=$("$build/bench/spawn_bench" "$per_round" /dev/null "$build/velmora.cgi" $(env_for $big $big_size))
  s=$("$build/bench/spawn_bench" "$per_round" /dev/null "$build/velmora.cgi" $(env_for $small $small_size))
  big_total=$(awk -v t="$big_total" -v x="$b" 'BEGIN { print t + x }')
  small_total=$(awk -v t="$small_total" -v x="$s" 'BEGIN { print t + x }')
done
big_us=$(awk -v t="$big_total" -v n="$rounds" 'BEGIN { printf "%.1f", t / n }')
small_us=$(awk -v t="$small_total" -v n="$rounds" 'BEGIN { printf "%.1f", t / n }')
ratio=$(awk -v a="$big_us" -v b="$small_us" 'BEGIN { printf "%.2f", a / b }')
rss=$( { /usr/bin/time -f '%M' env -i $(env_for $big $big_size) "$build/velmora.cgi" </dev/null >/dev/null; } 2>&1 | tail -1)
echo "RESULT command_get_offset ${big_us}us ${small_us}us $ratio goal<=1.2 (500 MB vs 1 KB log, $runs runs, peak RSS ${rss} KB)"
