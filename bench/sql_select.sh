#!/bin/bash
# A SELECT of 200,000 rows of mixed kinds through the SQL action (velmora.cgi run as a web server
# runs it) against isql-fb running the same query with its output thrown away. Both reach the local
# server over the network protocol. Prints the best of a few runs of each, the ratio (goal: at most
# 1.5) and velmora's peak resident memory beside the size of its reply.
set -euo pipefail
build=${1:?usage: sql_select.sh BUILD_DIR}
cgi=$(cd "$build" && pwd)/velmora.cgi
rows=${SQL_BENCH_ROWS:-200000}
runs=${SQL_BENCH_RUNS:-3}
[ -x "$cgi" ] || { echo "no $cgi" >&2; exit 1; }
[ -r /etc/firebird/3.0/SYSDBA.password ] || { echo "no SYSDBA password file" >&2; exit 1; }
# shellcheck disable=SC1091
. /etc/firebird/3.0/SYSDBA.password
user=${ISC_USER:-SYSDBA}
password=$ISC_PASSWORD

work=$(mktemp -d /tmp/velmora-bench-sql.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0777 "$work"  # the server, running as firebird, creates the database file here
db=$work/bench.fdb

isql-fb -q -bail >/dev/null <<EOF
CREATE DATABASE 'localhost:$db' USER '$user' PASSWORD '$password';
CREATE TABLE MIXED (ID INTEGER NOT NULL, NAME VARCHAR(40), CODE CHAR(8), AMOUNT NUMERIC(12,2),
  RATIO DOUBLE PRECISION, BORN DATE, SEEN TIMESTAMP, NOTE VARCHAR(20));
SET TERM ^ ;
EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN
  WHILE (I < $rows) DO BEGIN
    INSERT INTO MIXED VALUES (:I, 'name "' || :I || '" of the row', 'C' || MOD(:I, 1000), :I * 1.25,
      :I / 7.0e0, DATEADD(MOD(:I, 20000) DAY TO DATE '1970-01-01'),
      DATEADD(:I SECOND TO TIMESTAMP '2020-01-01 00:00:00'), IIF(MOD(:I, 3) = 0, NULL, 'x/y'));
    I = I + 1;
  END
END^
SET TERM ; ^
COMMIT;
EOF

query="SELECT ID, NAME, CODE, AMOUNT, RATIO, BORN, SEEN, NOTE FROM MIXED"
printf '[Global]\nDatabases=%s\nDatabaseUser=%s\nDatabasePassword=%s\n' "$work" "$user" "$password" >"$work/velmora.cfg"
printf 'databasepath=bench.fdb&SQL=%s' "$(printf '%s' "$query" | sed 's/ /+/g; s/,/%2C/g')" >"$work/body"
printf '%s;\n' "$query" >"$work/query.sql"

run_velmora() {
  env -i REQUEST_METHOD=POST PATH_INFO=/manage/SQL/read CONTENT_TYPE=application/x-www-form-urlencoded \
    CONTENT_LENGTH="$(stat -c %s "$work/body")" VELMORA_CONFIG="$work/velmora.cfg" "$cgi" <"$work/body"
}
run_isql() {
  isql-fb -q -user "$user" -password "$password" -i "$work/query.sql" "localhost:$db"
}
now() { date +%s%N; }
best() {  # best wall time in seconds of $runs runs of the function $1, output thrown away
  local b="" t0 t1 t
  for _ in $(seq "$runs"); do
    t0=$(now)
    "$1" >/dev/null
    t1=$(now)
    t=$((t1 - t0))
    if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
  done
  awk -v n="$b" 'BEGIN { printf "%.3f", n / 1e9 }'
}

# Check the reply once, and measure its size and velmora's peak memory.
run_velmora >"$work/reply"
grep -q '"success" : true }$' "$work/reply" || { echo "velmora did not answer with success" >&2; head -c 500 "$work/reply" >&2; exit 1; }
reply_bytes=$(stat -c %s "$work/reply")
/usr/bin/time -f '%M' -o "$work/rss" env -i REQUEST_METHOD=POST PATH_INFO=/manage/SQL/read \
  CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH="$(stat -c %s "$work/body")" \
  VELMORA_CONFIG="$work/velmora.cfg" "$cgi" <"$work/body" >/dev/null
peak_kb=$(tail -1 "$work/rss")

run_isql >/dev/null  # warm the server's cache for both
velmora_s=$(best run_velmora)
isql_s=$(best run_isql)
ratio=$(awk -v a="$velmora_s" -v b="$isql_s" 'BEGIN { printf "%.2f", a / b }')
echo "RESULT sql_select ${velmora_s}s ${isql_s}s ${ratio} goal<=1.5; ${rows} rows; velmora peak RSS $((peak_kb / 1024)) MiB for a reply of $((reply_bytes / 1024 / 1024)) MiB"
