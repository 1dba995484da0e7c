#!/bin/bash
# Builds the Debian package, installs it on this machine, checks what it put where (files,
# owners, modes), runs the installed program as www-data, then removes and purges it and checks
# that it is gone. Needs root. Usage: packaging/test-deb.sh [build-dir (default build)]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$top/build}")
export DEBIAN_FRONTEND=noninteractive

passed=0
failed=0
check() {  # description, command...
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}
stat_is() {  # path "owner:group mode"
  [ "$(stat -c '%U:%G %a' "$1")" = "$2" ]
}
is_member() {  # user group
  id -nG "$1" | tr ' ' '\n' | grep -qx "$2"
}
installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' velmora 2>/dev/null)" = installed ]
}
known() {  # installed, or removed with its conffile left
  dpkg-query -W -f='${db:Status-Status}' velmora 2>/dev/null | grep -qE 'installed|config-files'
}

[ "$(id -u)" = 0 ] || { echo "test-deb.sh installs a package: run it as root" >&2; exit 1; }
if known; then
  echo "velmora is already installed on this machine; this test installs and purges it" >&2
  exit 1
fi

work=$(mktemp -d)
saved_cfg=""
cleanup() {
  if known; then dpkg --purge velmora >/dev/null 2>&1 || true; fi
  if [ -n "$saved_cfg" ]; then mv "$saved_cfg" /etc/velmora.cfg; fi
  rm -rf "$work"
}
trap cleanup EXIT
# A configuration left here by hand would turn into a conffile question: keep it aside meanwhile.
if [ -e /etc/velmora.cfg ]; then
  saved_cfg="$work/velmora.cfg.saved"
  mv /etc/velmora.cfg "$saved_cfg"
fi
# Default directories that exist already are left as they are, and stay after the purge.
created=()
for dir in /home/backup/backups /home/backup/logs /home/firebird/data; do
  [ -e "$dir" ] || created+=("$dir")
done

deb=$(bash "$top/packaging/build-deb.sh" "$build" "$work")
echo "Installing $deb"
apt-get install -y -q --no-install-recommends "$deb" >"$work/install.log" 2>&1 || {
  cat "$work/install.log" >&2
  exit 1
}

check "the package is installed" installed
check "velmora.cgi in /usr/lib/cgi-bin, root 0755" stat_is /usr/lib/cgi-bin/velmora.cgi "root:root 755"
check "tallyrun beside it, root 0755" stat_is /usr/lib/cgi-bin/tallyrun "root:root 755"
check "tallyrun needs no shared library" bash -c "file -L /usr/lib/cgi-bin/tallyrun | grep -q 'statically linked'"
check "/etc/velmora.cfg is root:www-data 0640" stat_is /etc/velmora.cfg "root:www-data 640"
check "/etc/velmora.cfg is a conffile" bash -c "dpkg-query -W -f='\${Conffiles}' velmora | grep -q ' /etc/velmora.cfg '"
check "the sample keeps the backup list out of /etc" grep -qx 'BackupFileList=/var/lib/velmora/backuplist.txt' /etc/velmora.cfg
check "/var/lib/velmora belongs to www-data" stat_is /var/lib/velmora "www-data:www-data 750"
check "/var/lib/velmora/tmp is private to www-data" stat_is /var/lib/velmora/tmp "www-data:www-data 700"
check "other users cannot read the configuration" bash -c "! setpriv --reuid=nobody --regid=nogroup --clear-groups cat /etc/velmora.cfg"
for dir in "${created[@]}"; do
  case $dir in
    /home/firebird/data) check "$dir belongs to firebird" stat_is "$dir" "firebird:firebird 2770" ;;
    *) check "$dir belongs to www-data" stat_is "$dir" "www-data:www-data 750" ;;
  esac
done
check "www-data is in the group firebird" is_member www-data firebird
check "the examples are installed" test -f /usr/share/doc/velmora/examples/nginx/velmora.conf

# The installed program, run as the web server runs it: as www-data, with a CGI environment and
# the installed /etc/velmora.cfg. It lists the backups repository of the sample configuration.
run_listing() {  # user group
  local body='cmd=get&repository=backups&path='
  printf '%s' "$body" |
    env -i GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST PATH_INFO=/manage/Files QUERY_STRING= \
      SERVER_PROTOCOL=HTTP/1.1 CONTENT_TYPE=application/x-www-form-urlencoded "CONTENT_LENGTH=${#body}" \
      setpriv --reuid="$1" --regid="$2" --init-groups /usr/lib/cgi-bin/velmora.cgi
}
run_listing www-data www-data >"$work/reply.txt" 2>&1 || true
check "the installed program lists the backups as www-data" grep -q '^Status: 200' "$work/reply.txt"
check "the listing is a JSON array" grep -q '^\[.*\]$' "$work/reply.txt"
run_listing nobody nogroup >"$work/reply-nobody.txt" 2>&1 || true
check "a user outside www-data cannot read the configuration" \
  grep -q 'Unable to open file &quot;/etc/velmora.cfg&quot;\|Unable to open file "/etc/velmora.cfg"' "$work/reply-nobody.txt"

apt-get remove -y -q velmora >"$work/remove.log" 2>&1 || cat "$work/remove.log" >&2
check "remove takes the programs" test ! -e /usr/lib/cgi-bin/velmora.cgi -a ! -e /usr/lib/cgi-bin/tallyrun
check "remove keeps the configuration" test -f /etc/velmora.cfg
apt-get purge -y -q velmora >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
check "purge forgets the package" bash -c "! dpkg-query -W -f='\${db:Status-Status}' velmora 2>/dev/null | grep -q ."
check "purge takes the configuration" test ! -e /etc/velmora.cfg
check "purge takes the backup list directory" test ! -e /var/lib/velmora
for dir in "${created[@]}"; do
  check "purge takes the empty $dir it made" test ! -e "$dir"
done

echo "deb: $passed passed, $failed failed"
[ "$failed" = 0 ]
