#!/bin/bash
# Download of a 1 GiB backup through the Download action, against cat of the same file. Both write
# into a pipe that a reader drains, as a web server reads a CGI program. Best of RUNS; peak RSS of
# velmora from /usr/bin/time.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}
work=$(mktemp -d /tmp/velmora-bench-download-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/backups"
printf '[Global]\nBackups=%s\n' "$work/backups" >"$work/velmora.cfg"
head -c $((size_mib << 20)) /dev/urandom >"$work/backups/big.fbk"
env=(REQUEST_METHOD=GET PATH_INFO=/manage/Download/big.fbk QUERY_STRING= VELMORA_CONFIG="$work/velmora.cfg")

now() { date +%s%N; }
best_prog=0 best_cat=0 rss=0
cat "$work/backups/big.fbk" >/dev/null  # warm the page cache for both
for _ in $(seq "$runs"); do
  t0=$(now)
  /usr/bin/time -f %M -o "$work/rss" env -i "${env[@]}" "$build/velmora.cgi" </dev/null | cat >/dev/null
  t1=$(now)
  cat "$work/backups/big.fbk" | cat >/dev/null
  t2=$(now)
  p=$((t1 - t0)) c=$((t2 - t1))
  [ "$best_prog" -eq 0 ] || [ "$p" -lt "$best_prog" ] && best_prog=$p
  [ "$best_cat" -eq 0 ] || [ "$c" -lt "$best_cat" ] && best_cat=$c
  r=$(cat "$work/rss")
  [ "$r" -gt "$rss" ] && rss=$r
done
read -r prog_mbs cat_mbs ratio < <(awk -v s="$size_mib" -v p="$best_prog" -v c="$best_cat" \
  'BEGIN { a = s / (p / 1e9); b = s / (c / 1e9); printf "%.0f %.0f %.2f\n", a, b, a / b }')
echo "RESULT download_1GiB ${prog_mbs}MiB/s ${cat_mbs}MiB/s $ratio goal>=0.8,rss<=16MiB peak_rss=$(awk -v r="$rss" 'BEGIN { printf "%.1f", r / 1024 }')MiB (${size_mib}MiB, best of $runs)"
