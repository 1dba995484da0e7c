#!/bin/bash
# Builds the Debian package velmora_<version>_<arch>.deb from the install step of a build:
#   packaging/build-deb.sh [build-dir (default build)] [output-dir (default the build dir)]
# Prints the path of the package. Needs only cmake, dpkg-deb and objdump.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$top/build}")
out=$(realpath "${2:-$build}")

[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target velmora tallyrun -j "${JOBS:-2}" >/dev/null

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr --strip >/dev/null
for program in velmora.cgi tallyrun; do
  [ -x "$stage/usr/lib/cgi-bin/$program" ] || { echo "install step gave no /usr/lib/cgi-bin/$program" >&2; exit 1; }
done

install -D -m 0640 "$top/packaging/velmora.cfg" "$stage/etc/velmora.cfg"
doc="$stage/usr/share/doc/velmora"
install -D -m 0644 "$top/README.md" "$doc/README.md"
install -D -m 0644 "$top/deploy/lighttpd/50-velmora.conf" "$doc/examples/lighttpd/50-velmora.conf"
install -D -m 0644 "$top/deploy/apache/velmora.conf" "$doc/examples/apache/velmora.conf"
install -D -m 0644 "$top/deploy/apache/apache2-systemd.conf" "$doc/examples/apache/apache2-systemd.conf"
install -D -m 0644 "$top/deploy/nginx/velmora.conf" "$doc/examples/nginx/velmora.conf"

version=${VERSION:-0.1.0}
if [ -z "${VERSION:-}" ] && git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  version="$version+git$(git -C "$top" log -1 --format=%cd --date=format:%Y%m%d).$(git -C "$top" rev-parse --short HEAD)"
fi
arch=$(dpkg --print-architecture)
# The newest glibc symbol version velmora.cgi uses is the oldest libc6 that runs it (tallyrun is
# linked statically).
libc=$( (objdump -T "$stage/usr/lib/cgi-bin/velmora.cgi" || true) | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' |
  sort -V | tail -n 1)
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)

mkdir -p "$stage/DEBIAN"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" \
    -e "s/@LIBC_VERSION@/${libc:-2.17}/" "$top/packaging/debian/control.in" >"$stage/DEBIAN/control"
install -m 0644 "$top/packaging/debian/conffiles" "$stage/DEBIAN/conffiles"
install -m 0755 "$top/packaging/debian/postinst" "$top/packaging/debian/postrm" "$stage/DEBIAN/"

mkdir -p "$out"
deb="$out/velmora_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
