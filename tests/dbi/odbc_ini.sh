#!/usr/bin/env bash
# Writes the ODBC configuration of the database tests into DIR, so that the
# driver manager never reads the system's files (the tests point ODBCSYSINI
# at DIR, where no odbc.ini lies, and ODBCINI at a file of their own):
#   odbc_ini.sh DIR
#   DIR/odbcinst.ini  the SQLite and MariaDB ODBC drivers
#   DIR/odbc.ini.in   a template: the source xpsqlite (Database=@SQLITE_DB@),
#                     and xpmariadb (Database=@MARIADB_DB@) and
#                     xpmariadb_admin on the server that mariadb.sh starts
#                     (Port=@MARIADB_PORT@, known only once it runs). Each test process fills in the placeholders
#                     with a file and a database of its own.
set -euo pipefail

dir=${1:-}
if [ -z "$dir" ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
mkdir -p "$dir"

find_driver() {
  local f
  for f in /usr/lib/*/odbc/"$1" /usr/lib/odbc/"$1" /usr/lib64/"$1" /usr/lib/"$1" /usr/local/lib/"$1"; do
    if [ -f "$f" ]; then
      echo "$f"
      return 0
    fi
  done
  echo "odbc_ini.sh: ODBC driver $1 not found (scripts/deps.sh installs it)" >&2
  exit 1
}

sqlite_driver=$(find_driver libsqlite3odbc.so)
mariadb_driver=$(find_driver libmaodbc.so)

cat >"$dir/odbcinst.ini" <<EOF
[xpsqlite]
Description=SQLite 3 ODBC driver
Driver=$sqlite_driver
# Kept loaded after disconnect, so LeakSanitizer can name it in the
# suppression of its own connect-time leaks.
DontDLClose=1

[xpmariadb]
Description=MariaDB ODBC driver
Driver=$mariadb_driver
EOF

cat >"$dir/odbc.ini.in" <<EOF
[xpsqlite]
Driver=xpsqlite
Database=@SQLITE_DB@
Timeout=10000
EOF

# The credentials travel with the connect call, never in this file.
cat >>"$dir/odbc.ini.in" <<EOF

[xpmariadb]
Driver=xpmariadb
Server=127.0.0.1
Port=@MARIADB_PORT@
Database=@MARIADB_DB@

[xpmariadb_admin]
Driver=xpmariadb
Server=127.0.0.1
Port=@MARIADB_PORT@
EOF
