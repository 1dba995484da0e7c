#!/bin/bash
# One request that creates the module and answers the error page, against a minimal static program
# that writes a reply of the same size: the floor is process start alone.
set -euo pipefail
build=${1:-build}
runs=${RUNS:-2000}
env=(REQUEST_METHOD=GET PATH_INFO=/manage/none QUERY_STRING= VELMORA_CONFIG=/nonexistent/velmora.cfg)
size=$(env -i "${env[@]}" "$build/velmora.cgi" </dev/null | wc -c)
"$build/bench/spawn_bench" 200 /dev/null "$build/velmora.cgi" "${env[@]}" >/dev/null  # warm up
prog=$("$build/bench/spawn_bench" "$runs" /dev/null "$build/velmora.cgi" "${env[@]}")
floor=$("$build/bench/spawn_bench" "$runs" /dev/null "$build/bench/bench_floor" "FLOOR_SIZE=$size")
ratio=$(awk -v a="$prog" -v b="$floor" 'BEGIN { printf "%.2f", a / b }')
echo "RESULT error_page_request ${prog}us ${floor}us $ratio goal<=1.5 (reply $size bytes, $runs runs)"
