#!/bin/bash
# The page of a 200 MB log (line ends normalised, markup escaped) against sed doing the same
# escaping and CR removal: the log is passed on block by block, so peak memory must stay flat.
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"
printf '[Global]\nLogs=%s\n' "$work/logs" >"$work/velmora.cfg"
line='gbak:    writing data for table <SALES> & "ORDERS" ........................................'
(set +o pipefail; yes "$line" | head -c 200000000) | sed 's/$/\r/' >"$work/logs/big.log"
env=(REQUEST_METHOD=GET PATH_INFO=/manage/LogFile QUERY_STRING=file=big.log "VELMORA_CONFIG=$work/velmora.cfg")
measure() { /usr/bin/time -f '%e %M' "$@" >/dev/null 2>"$work/time" </dev/null; tail -n 1 "$work/time"; }
measure env -i "${env[@]}" "$build/velmora.cgi" >/dev/null  # warm the page cache
read -r prog_s prog_kb < <(measure env -i "${env[@]}" "$build/velmora.cgi")
read -r sed_s sed_kb < <(measure sed -e 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g; s/\r$//' "$work/logs/big.log")
ms() { awk -v s="$1" 'BEGIN { printf "%d", s * 1000 }'; }
ratio=$(awk -v a="$prog_s" -v b="$sed_s" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "RESULT logfile_200mb $(ms "$prog_s")ms $(ms "$sed_s")ms $ratio goal<=1.0, peak RSS flat (velmora ${prog_kb} KB, sed ${sed_kb} KB)"
