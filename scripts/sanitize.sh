#!/bin/bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan and
# runs it; every run of velmora.cgi in the tests is checked for sanitizer reports.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build-asan bash scripts/build.sh -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_BENCH=OFF
export VELMORA_REQUIRE_SERVICES=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd build-asan
ctest --output-on-failure -j "${TEST_JOBS:-2}"
