#!/bin/bash
# Builds velmora and serves it behind lighttpd on 127.0.0.1:$PORT (8080 by default) with a demo
# configuration, demo repositories under demo/ in the checkout and a sample Firebird database.
# Runs in the foreground until interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
port=${PORT:-8080}
user=www-data

bash scripts/install-deps.sh
bash scripts/start-firebird.sh
bash scripts/build.sh
demo=$top/demo
cmake --install build --prefix "$demo" >/dev/null
cgi_dir=$demo/lib/cgi-bin

# The web server's user reads database files and Firebird's lock directory through the firebird
# group (fbstat opens the files itself); the server writes restored databases.
usermod -a -G firebird "$user"
mkdir -p "$demo"/{backups,databases,logs,lists,state/uploads,state/tmp}
chown "$user:firebird" "$demo/backups" "$demo/logs" "$demo/lists" "$demo/state" "$demo/state/uploads" "$demo/state/tmp"
chown firebird:firebird "$demo/databases"
# With BackupsInSubdirs=1 the backups of employee.fdb go to backups/employee/.
mkdir -p "$demo/backups/employee"
chown "$user:firebird" "$demo/backups/employee"
chmod 2775 "$demo/backups" "$demo/backups/employee" "$demo/databases" "$demo/logs"

# shellcheck disable=SC1091
. /etc/firebird/3.0/SYSDBA.password
if [ ! -e "$demo/databases/employee.fdb" ]; then
  /usr/bin/isql-fb -q <<SQL
CREATE DATABASE 'localhost:$demo/databases/employee.fdb' USER '$ISC_USER' PASSWORD '$ISC_PASSWORD';
CREATE TABLE EMPLOYEE (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), HIRED DATE, SALARY NUMERIC(10,2));
INSERT INTO EMPLOYEE VALUES (1, 'Ada', '2011-06-08', 5200.50);
INSERT INTO EMPLOYEE VALUES (2, 'Grace', '2012-01-15', 6100.00);
INSERT INTO EMPLOYEE VALUES (3, 'Linus', NULL, NULL);
COMMIT;
SQL
fi
[ -e "$demo/logs/backup.log" ] || printf 'backup of employee.fdb started\r\nbackup of employee.fdb done\r\n' >"$demo/logs/backup.log"
# The list is replaced through a temporary file beside it, so its directory belongs to the web server's user.
[ -e "$demo/lists/backuplist.txt" ] || echo "employee.fdb" >"$demo/lists/backuplist.txt"
chown "$user" "$demo/lists/backuplist.txt" "$demo/logs/backup.log"

# The configuration holds the database password: readable by root and the web server's group only.
cat >"$demo/velmora.cfg" <<CFG
; Demo configuration written by scripts/serve.sh
[Global]
Backups=$demo/backups
Databases=$demo/databases
Logs=$demo/logs
BackupFileList=$demo/lists/backuplist.txt
BackupsInSubdirs=1
DatabaseUser=$ISC_USER
DatabasePassword=$ISC_PASSWORD
CFG
chown "root:$user" "$demo/velmora.cfg"
chmod 0640 "$demo/velmora.cfg"

touch "$demo/state/error.log"
chown "$user" "$demo/state/error.log"
sed -e "s|@CGI_DIR@|$cgi_dir|" -e "s|@PORT@|$port|" -e "s|@USER@|$user|" -e "s|@GROUP@|$user|" \
    -e "s|@STATE_DIR@|$demo/state|g" -e "s|@VELMORA_CONFIG@|$demo/velmora.cfg|" \
    scripts/lighttpd.conf.in >"$demo/state/lighttpd.conf"
echo "Serving http://127.0.0.1:$port/velmora.cgi/manage/<Action> (Ctrl-C stops)"
exec /usr/sbin/lighttpd -D -f "$demo/state/lighttpd.conf"
