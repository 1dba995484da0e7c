#!/bin/bash
# A change of a 2000-entry backup list through the router (lock, re-read, write, fsync, rename)
# and a read of it, each against a request that builds the same module and answers the API
# description: the difference is what the list itself costs.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
list="$work/backuplist.txt"
printf '[Global]\nBackupFileList=%s\n' "$list" >"$work/velmora.cfg"
for i in $(seq 1 2000); do echo "dept$((i % 40))/database$i.fdb"; done | sort >"$list"
entries=$(tr '\n' '\036' <"$list" | sed 's/\x1e/\\n/g')
printf '{"action":"VelmoraModule","method":"SetBackupList","data":["%s"],"tid":1}' "$entries" >"$work/set.json"
printf '{"action":"VelmoraModule","method":"GetBackupList","data":[],"tid":1}' >"$work/get.json"
common=(QUERY_STRING= "VELMORA_CONFIG=$work/velmora.cfg")
post() { echo REQUEST_METHOD=POST PATH_INFO=/manage/RPC/router CONTENT_TYPE=application/json "CONTENT_LENGTH=$(stat -c %s "$1")"; }
"$build/bench/spawn_bench" 50 /dev/null "$build/velmora.cgi" REQUEST_METHOD=GET PATH_INFO=/manage/RPC "${common[@]}" >/dev/null
base=$("$build/bench/spawn_bench" "$runs" /dev/null "$build/velmora.cgi" REQUEST_METHOD=GET PATH_INFO=/manage/RPC "${common[@]}")
# shellcheck disable=SC2046
set_us=$("$build/bench/spawn_bench" "$runs" "$work/set.json" "$build/velmora.cgi" $(post "$work/set.json") "${common[@]}")
# shellcheck disable=SC2046
get_us=$("$build/bench/spawn_bench" "$runs" "$work/get.json" "$build/velmora.cgi" $(post "$work/get.json") "${common[@]}")
[ "$(wc -l <"$list")" -eq 2000 ] || { echo "list damaged: $(wc -l <"$list") lines" >&2; exit 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "RESULT backup_list_set_2000 ${set_us}us ${base}us $(ratio "$set_us" "$base") goal: fsync-bound, <=2.5 ($runs runs)"
echo "RESULT backup_list_get_2000 ${get_us}us ${base}us $(ratio "$get_us" "$base") goal<=2.0 ($runs runs)"
