#!/usr/bin/env bash
# A private nginx on 127.0.0.1 for the HTTP client's interoperability tests
# and benchmark: its own prefix, configuration, pid, logs and temp paths
# under DIR, a free port, a few static files. Never touches a system nginx.
#   nginx.sh start DIR [OWNER_PID]   prints the port; with OWNER_PID, a
#                                    watcher stops nginx once that process
#                                    is gone, even if it never calls stop
#   nginx.sh stop DIR                stops the instance by its own pid and
#                                    removes DIR
set -euo pipefail

cmd=${1:?start|stop}
dir=${2:?directory}

stop() {
  local pidfile=$dir/nginx.pid
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile" 2>/dev/null || true)
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

# Stops the instance and removes its directory (only one that start made).
remove() {
  stop
  [ -f "$dir/nginx.conf" ] && rm -rf "$dir"
  return 0
}

# A random port of the upper range; a port in use only makes nginx fail to
# start, and start tries another.
free_port() {
  echo $((20000 + (RANDOM * 32768 + RANDOM) % 40000))
}

make_files() {
  local www=$dir/www
  mkdir -p "$www/ssi"
  printf 'hello from nginx\n' > "$www/small.txt"
  [ -f "$www/1k.bin" ] || head -c 1024 /dev/urandom > "$www/1k.bin"
  [ -f "$www/1m.bin" ] || head -c 1048576 /dev/urandom > "$www/1m.bin"
  [ -f "$www/large.bin" ] || head -c 5000000 /dev/urandom > "$www/large.bin"
  # Served through SSI, which makes nginx send it in chunks.
  seq 1 20000 > "$www/ssi/numbers.txt"
}

start() {
  command -v nginx >/dev/null || { echo "nginx is not installed (scripts/deps.sh)" >&2; exit 1; }
  mkdir -p "$dir/tmp" "$dir/logs"
  make_files
  stop
  local user=""
  [ "$(id -u)" -eq 0 ] && user="user root;"
  local port
  for _ in 1 2 3 4 5 6 7 8; do
    port=$(free_port)
    cat > "$dir/nginx.conf" <<CONF
$user
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 512; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
    location = /redirect { return 302 /small.txt; }
    location = /moved { return 301 /redirect; }
    # A Location with a blank after it, which nginx sends as written.
    location = /blank-after { return 302 "http://127.0.0.1:$port/small.txt "; }
    location /ssi/ { ssi on; ssi_types *; }
  }
}
CONF
    if nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" 2>>"$dir/logs/start.log"; then
      for _ in $(seq 1 50); do
        [ -s "$dir/nginx.pid" ] && break
        sleep 0.05
      done
      if [ -n "${3:-}" ]; then
        owner=$3
        (
          while kill -0 "$owner" 2>/dev/null; do sleep 0.5; done
          remove
        ) </dev/null >/dev/null 2>&1 &
        disown || true
      fi
      echo "$port"
      return 0
    fi
  done
  echo "nginx did not start; see $dir/logs" >&2
  exit 1
}

case "$cmd" in
  start) start "$@" ;;
  stop) remove ;;
  *) echo "usage: $0 start|stop DIR [OWNER_PID]" >&2; exit 2 ;;
esac
