#!/bin/bash
# "get" of a directory of 10,000 files through the Files action, against ls -l of it.
# Best of RUNS each; the ratio is velmora's time over ls's.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-10}
count=${FILES:-10000}
work=$(mktemp -d /tmp/velmora-bench-get-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/backups"
printf '[Global]\nBackups=%s\n' "$work/backups" >"$work/velmora.cfg"
(cd "$work/backups" && seq -f 'emp_%05g.fbk' 1 "$count" | xargs touch)
body='cmd=get&repository=backups'
env=(REQUEST_METHOD=POST PATH_INFO=/manage/Files QUERY_STRING= VELMORA_CONFIG="$work/velmora.cfg"
     CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=${#body})

now() { date +%s%N; }
nodes=$(printf %s "$body" | env -i "${env[@]}" "$build/velmora.cgi" | grep -o '"leaf"' | wc -l)
[ "$nodes" -eq "$count" ] || { echo "listed $nodes of $count files" >&2; exit 1; }
best_prog=0 best_ls=0
for _ in $(seq "$runs"); do
  t0=$(now)
  printf %s "$body" | env -i "${env[@]}" "$build/velmora.cgi" >/dev/null
  t1=$(now)
  ls -l "$work/backups" >/dev/null
  t2=$(now)
  p=$((t1 - t0)) l=$((t2 - t1))
  [ "$best_prog" -eq 0 ] || [ "$p" -lt "$best_prog" ] && best_prog=$p
  [ "$best_ls" -eq 0 ] || [ "$l" -lt "$best_ls" ] && best_ls=$l
done
read -r prog_ms ls_ms ratio < <(awk -v p="$best_prog" -v l="$best_ls" \
  'BEGIN { printf "%.1f %.1f %.2f\n", p / 1e6, l / 1e6, p / l }')
echo "RESULT files_get_10000 ${prog_ms}ms ${ls_ms}ms $ratio goal<=2 ($count files, best of $runs)"
