#!/bin/bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and
# runs each for a bounded time on a copy of its seed corpus.
#   fuzz/run.sh [seconds-per-target] [target-name-filter]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
filter=${2:-}
build=${FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DVELMORA_FUZZ=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-2}" >/dev/null
work=$(mktemp -d /tmp/velmora-fuzz-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
for source in fuzz/*_fuzz.cc; do
  name=$(basename "$source" .cc)
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  corpus=fuzz/corpus/${name%_fuzz}
  mkdir -p "$work/$name"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work/$name/"
  if "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/$name-" "$work/$name" >"$work/$name.log" 2>&1; then
    runs=$(grep -m1 'stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}')
    echo "$name: ${runs:-?} executions in ${seconds}s, no failure"
  else
    status=1
    echo "$name: FAILED"
    tail -40 "$work/$name.log"
    mkdir -p fuzz/findings && cp "$work/$name"-* fuzz/findings/ 2>/dev/null || true
  fi
done
exit $status
