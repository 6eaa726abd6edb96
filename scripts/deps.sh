#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing. Runs apt-get as root, or through sudo.
set -euo pipefail

# libclang-rt-14-dev: Clang's sanitizer and libFuzzer runtimes (only
# recommended by Debian 12's clang, and recommendations are not installed).
packages=(cmake ninja-build g++ gcc clang libclang-rt-14-dev binutils pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  python3 libpugixml-dev libxml2-dev nginx libcurl4-openssl-dev libsqlite3-dev
  mariadb-server libmariadb-dev unixodbc-dev libsqliteodbc odbc-mariadb)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
# The tests run their own database server on a port and socket of their own;
# keep the package scripts from starting the system's service meanwhile.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  made_policy=1
fi
status=0
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
[ "$made_policy" -eq 1 ] && $sudo rm -f "$policy"
exit "$status"
