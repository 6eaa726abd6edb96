#!/usr/bin/env bash
# A private MariaDB server for the database tests and benchmarks.
#   mariadb.sh start DIR   initialise a data directory under DIR, start the
#                          server on 127.0.0.1 at a free port with a short
#                          socket path, wait until it answers and write
#                          DIR/server.env (PORT, SOCKET, USER, PASSWORD, PID)
#   mariadb.sh stop DIR    stop the server started in DIR by its pid and
#                          remove its files
# The system's own service is never touched. Exits non-zero when the server
# cannot be started, so a test run that needs it fails.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
info="$dir/server.env"
user=xptest
password=xptest

# Running and not merely a zombie waiting for its parent to reap it.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "${state#Z}" = "$state" ]
}

stop() {
  [ -f "$info" ] || return 0
  # shellcheck disable=SC1090
  . "$info"
  if [ -n "${PID:-}" ] && kill -0 "$PID" 2>/dev/null; then
    kill "$PID" 2>/dev/null || true
    for _ in $(seq 1 300); do
      alive "$PID" || break
      sleep 0.1
    done
    kill -9 "$PID" 2>/dev/null || true
  fi
  [ -n "${SOCKET:-}" ] && rm -rf "$(dirname "$SOCKET")"
  rm -rf "$dir/data" "$dir/tmp" "$info"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start() {
  stop
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  local data="$dir/data"
  # A socket path must fit in 108 bytes; the build tree may be deeper.
  local sockdir
  sockdir=$(mktemp -d /tmp/xpmdb.XXXXXX)
  local socket="$sockdir/s"
  local me
  me=$(id -un)
  rm -rf "$data"
  # A temporary directory of its own, also for the set-up: a server deletes
  # every "#sql" file in its tmpdir as it starts, and a test that starts a
  # second server would otherwise pull the temporary tables from under this
  # one's queries.
  mkdir -p "$dir/tmp"
  mariadb-install-db --no-defaults --user="$me" --datadir="$data" --auth-root-authentication-method=normal \
    --skip-test-db --tmpdir="$dir/tmp" >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; exit 1; }

  local port pid=""
  for _ in 1 2 3; do
    port=$(free_port)
    mariadbd --no-defaults --user="$me" --datadir="$data" --socket="$socket" --port="$port" \
      --bind-address=127.0.0.1 --pid-file="$dir/mariadbd.pid" --log-error="$dir/error.log" --tmpdir="$dir/tmp" \
      --max-allowed-packet=256M --skip-log-bin --innodb-buffer-pool-size=64M \
      --innodb-log-file-size=32M --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 \
      --skip-name-resolve --max-connections=200 </dev/null >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 600); do
      if mariadb-admin --no-defaults --socket="$socket" -uroot ping >/dev/null 2>&1; then
        break
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null && mariadb-admin --no-defaults --socket="$socket" -uroot ping >/dev/null 2>&1; then
      break
    fi
    kill -9 "$pid" 2>/dev/null || true
    pid=""
  done
  if [ -z "$pid" ]; then
    echo "mariadb.sh: the server did not start" >&2
    cat "$dir/error.log" >&2 2>/dev/null || true
    rm -rf "$sockdir"
    exit 1
  fi
  mariadb --no-defaults --socket="$socket" -uroot <<SQL
CREATE USER '$user'@'%' IDENTIFIED BY '$password';
CREATE USER '$user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL ON *.* TO '$user'@'%' WITH GRANT OPTION;
GRANT ALL ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
SQL
  cat >"$info" <<EOF
PORT=$port
SOCKET=$socket
USER=$user
PASSWORD=$password
PID=$pid
EOF
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop DIR" >&2
    exit 2
    ;;
esac
