#!/bin/bash
# Runs every benchmark in bench/ against the given build directory and prints a table of ratios.
#   bench/run.sh [build-dir] [name-filter]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
filter=${2:-}
results=()
for script in "$here"/*.sh; do
  name=$(basename "$script" .sh)
  [ "$name" = run ] && continue
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  echo "== $name" >&2
  while IFS= read -r line; do
    case "$line" in RESULT\ *) results+=("${line#RESULT }") ;; *) echo "$line" >&2 ;; esac
  done < <(bash "$script" "$build")
done
printf '\n%-28s %16s %16s %8s  %s\n' benchmark measured baseline ratio note
for r in "${results[@]}"; do
  read -r name measured baseline ratio note <<<"$r"
  printf '%-28s %16s %16s %8s  %s\n' "$name" "$measured" "$baseline" "$ratio" "$note"
done
