#!/bin/bash
# Upload of a 1 GiB backup through the Upload action (multipart parsing into the CGI temporary
# directory, then the move into the backup directory on the same file system), against cp of the
# same file. Best of RUNS; peak RSS of velmora from /usr/bin/time.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}
work=$(mktemp -d /tmp/velmora-bench-upload-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/backups" "$work/tmp"
printf '[Global]\nBackups=%s\n' "$work/backups" >"$work/velmora.cfg"
head -c $((size_mib << 20)) /dev/urandom >"$work/big.fbk"
boundary=VelmoraBenchBoundary
{
  printf -- '--%s\r\nContent-Disposition: form-data; name="dir"\r\n\r\n.\r\n' "$boundary"
  printf -- '--%s\r\nContent-Disposition: form-data; name="u"; filename="big.fbk"\r\n' "$boundary"
  printf 'Content-Type: application/octet-stream\r\n\r\n'
  cat "$work/big.fbk"
  printf '\r\n--%s--\r\n' "$boundary"
} >"$work/body"
length=$(stat -c %s "$work/body")
env=(REQUEST_METHOD=POST PATH_INFO=/manage/Upload QUERY_STRING= VELMORA_CONFIG="$work/velmora.cfg"
     CONTENT_TYPE="multipart/form-data; boundary=$boundary" CONTENT_LENGTH="$length" TEMP="$work/tmp")

now() { date +%s%N; }
best_prog=0 best_cp=0 rss=0
cat "$work/body" "$work/big.fbk" >/dev/null  # warm the page cache for both
for _ in $(seq "$runs"); do
  rm -f "$work/backups/big.fbk" "$work/copy.fbk"
  sync
  t0=$(now)
  /usr/bin/time -f %M -o "$work/rss" env -i "${env[@]}" "$build/velmora.cgi" <"$work/body" >"$work/reply"
  t1=$(now)
  sync
  t2=$(now)
  cp "$work/big.fbk" "$work/copy.fbk"
  t3=$(now)
  sync
  grep -q '"success" : true' "$work/reply" || { echo "upload failed: $(cat "$work/reply")" >&2; exit 1; }
  cmp -s "$work/big.fbk" "$work/backups/big.fbk" || { echo "uploaded file differs" >&2; exit 1; }
  p=$((t1 - t0)) c=$((t3 - t2))
  [ "$best_prog" -eq 0 ] || [ "$p" -lt "$best_prog" ] && best_prog=$p
  [ "$best_cp" -eq 0 ] || [ "$c" -lt "$best_cp" ] && best_cp=$c
  r=$(cat "$work/rss")
  [ "$r" -gt "$rss" ] && rss=$r
done
read -r prog_mbs cp_mbs ratio < <(awk -v s="$size_mib" -v p="$best_prog" -v c="$best_cp" \
  'BEGIN { a = s / (p / 1e9); b = s / (c / 1e9); printf "%.0f %.0f %.2f\n", a, b, a / b }')
echo "RESULT upload_1GiB ${prog_mbs}MiB/s ${cp_mbs}MiB/s $ratio goal>=0.7,rss<=16MiB peak_rss=$(awk -v r="$rss" 'BEGIN { printf "%.1f", r / 1024 }')MiB (${size_mib}MiB, best of $runs)"
