#!/usr/bin/env bash
# Writes the ODBC configuration of the database tests into DIR, so that the
# driver manager never reads the system's files (the tests point ODBCSYSINI
# at DIR, where no odbc.ini lies, and ODBCINI at a file of their own):
#   odbc_ini.sh DIR [BITS [ROOT...]]
# BITS (32 or 64, default 64) is the word size of the build: the driver
# manager loads only ODBC drivers of its own, so each is taken from the first
# candidate of that ELF class. Each ROOT (an unpacked package tree, such as
# the 32-bit build's sysroot) is searched before the system's directories.
#   DIR/odbcinst.ini  the SQLite and MariaDB ODBC drivers
#   DIR/odbc.ini.in   a template: the source xpsqlite (Database=@SQLITE_DB@),
#                     and xpmariadb (Database=@MARIADB_DB@) and
#                     xpmariadb_admin on the server that mariadb.sh starts
#                     (Port=@MARIADB_PORT@, known only once it runs). Each test process fills in the placeholders
#                     with a file and a database of its own.
set -euo pipefail

dir=${1:-}
bits=${2:-64}
if [ -z "$dir" ] || { [ "$bits" != 32 ] && [ "$bits" != 64 ]; }; then
  echo "usage: $0 DIR [32|64 [ROOT...]]" >&2
  exit 2
fi
shift $(($# < 2 ? $# : 2))
roots=("$@" "")
mkdir -p "$dir"

# The ELF class byte of a file: 1 for 32-bit objects, 2 for 64-bit ones.
elf_class() {
  od -An -tu1 -j4 -N1 "$1" 2>/dev/null | tr -d ' '
}
want_class=$((bits == 32 ? 1 : 2))

find_driver() {
  local f root
  for root in "${roots[@]}"; do
    for f in "$root"/usr/lib/*/odbc/"$1" "$root"/usr/lib/odbc/"$1" "$root"/usr/lib64/"$1" "$root"/usr/lib/"$1" \
      "$root"/usr/local/lib/"$1"; do
      if [ -f "$f" ] && [ "$(elf_class "$(readlink -f "$f")")" = "$want_class" ]; then
        echo "$f"
        return 0
      fi
    done
  done
  echo "odbc_ini.sh: no $bits-bit ODBC driver $1 found (scripts/deps.sh installs the 64-bit ones," >&2
  echo "  scripts/test-linux32.sh the 32-bit ones)" >&2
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
