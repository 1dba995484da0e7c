#!/bin/bash
# One command for each robustness check (as root, on a machine set up by scripts/install-deps.sh):
#   scripts/robustness.sh fuzz [seconds-per-target] [filter]   libFuzzer targets (default 60 s each)
#   scripts/robustness.sh sanitize                             whole suite under ASan + UBSan
#   scripts/robustness.sh traversal                            hostile path forms against every input
#   scripts/robustness.sh load [requests] [clients]            through lighttpd (default 5000 from 16)
#   scripts/robustness.sh faults                               full file systems, cut-off clients,
#                                                              a stopped Firebird server
set -euo pipefail
cd "$(dirname "$0")/.."
part=${1:-}
shift || true
build=${BUILD_DIR:-build}
prepare() {
  bash scripts/start-firebird.sh >/dev/null
  bash scripts/build.sh >/dev/null
  export VELMORA_REQUIRE_SERVICES=1
}
case "$part" in
  fuzz) exec bash fuzz/run.sh "${1:-60}" "${2:-}" ;;
  sanitize) exec bash scripts/sanitize.sh ;;
  traversal)
    prepare
    exec "$build/velmora_tests" --gtest_filter='TraversalTest.*:CommandsTraversalTest.*' ;;
  load) exec bash scripts/load.sh "${1:-5000}" "${2:-16}" ;;
  faults)
    prepare
    "$build/velmora_tests" \
      --gtest_filter='FullFileSystemTest.*:FullBackupListFileSystemTest.*:CaptureDirectoryTest.*:TerminationTest.*:ClientDisconnectTest.*'
    exec bash scripts/firebird-stopped.sh "$build" ;;
  *)
    sed -n '2,8p' "$0" >&2
    exit 2 ;;
esac
