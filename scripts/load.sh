#!/bin/bash
# Load through a real lighttpd: REQUESTS requests (default 5000) from CLIENTS parallel clients
# (default 16), mixed across every action, every reply checked; then the backup list, the uploads
# and the capture reads are checked as a whole. Prints a LOAD line with the figures.
#   scripts/load.sh [requests] [clients]
# (The test suite runs the quick form: 500 requests from 16 clients.)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/start-firebird.sh >/dev/null
bash scripts/build.sh >/dev/null
export VELMORA_REQUIRE_SERVICES=1
VELMORA_LOAD_REQUESTS=${1:-5000} VELMORA_LOAD_CLIENTS=${2:-16} \
  "${BUILD_DIR:-build}/velmora_tests" --gtest_filter='LighttpdLoad*'
