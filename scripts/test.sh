#!/bin/bash
# Runs every test on a fresh Debian 12 machine: installs what is missing, starts Firebird, builds
# and runs the suite, then installs and purges the Debian package. Tests that need Firebird or a
# web server fail (not skip) here when they are absent.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
bash scripts/install-deps.sh
bash scripts/start-firebird.sh
bash scripts/build.sh
export VELMORA_REQUIRE_SERVICES=1
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "${TEST_JOBS:-2}"
# The Debian package: built from the install step, installed, checked, run, removed and purged.
bash "$top/packaging/test-deb.sh" "$(pwd)"
