#!/bin/bash
# Installs what building, serving and testing need on Debian 12.
set -euo pipefail
packages=(
  build-essential cmake g++ libgtest-dev libgmock-dev googletest libbenchmark-dev file
  firebird3.0-server firebird3.0-utils firebird-dev libfbclient2
  lighttpd curl tar gzip bzip2 zip unzip time
  clang libclang-rt-14-dev
  media-types
  apache2 apache2-utils nginx fcgiwrap
  iproute2 util-linux
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi
