#!/usr/bin/env bash
# Builds the 32-bit Windows DLLs (libquorvane.dll, quorvane_nulldb.dll,
# quorvane_odbc.dll) with mingw-w64 in build-win/, checks their exports and
# imports, and runs the Windows test programs under Wine. Installs what is
# missing first.
#   scripts/test-windows.sh            build, checks, the io and dbi programs
#                                      under Wine (what CI runs)
#   scripts/test-windows.sh --full     the same with every program (base and
#                                      app too)
#   scripts/test-windows.sh --build    build and checks only
# Wine runs i686 code through qemu-i386 where the kernel runs no 32-bit code
# itself: the script registers qemu-i386 as binfmt handler when absent (and
# removes only the handler it registered) and keeps the Wine prefix in
# XP_WINEPREFIX (default ~/.cache/quorvane/wine32), outside the clone, since
# creating one takes minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-}
case "$mode" in
  ""|--full|--build) ;;
  *) echo "usage: $0 [--full|--build]" >&2; exit 2 ;;
esac

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
install_missing() {
  local missing=()
  for p in "$@"; do have "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The Linux build's own packages; its library is the reference of the export
# check.
scripts/deps.sh
install_missing g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev
if [ "$mode" != "--build" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
    $sudo apt-get update -qq
  fi
  # Wine's ODBC32 hands its calls to the host's 32-bit driver manager; the
  # dbi test reaches SQLite through it.
  install_missing wine wine64 wine32:i386 qemu-user-static libodbc2:i386 libsqliteodbc:i386
fi

jobs=$(nproc)
tests=ON
[ "$mode" = "--build" ] && tests=OFF
cmake -S . -B build -G Ninja -DXP_WERROR=ON >/dev/null
cmake --build build -j "$jobs" --target quorvane
cmake -S . -B build-win -G Ninja -DXP_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw32.cmake" \
  -DXP_BUILD_BENCH=OFF -DXP_BUILD_EXAMPLES=OFF -DXP_BUILD_TESTS=$tests >/dev/null
start=$SECONDS
cmake --build build-win -j "$jobs"
echo "build-win: built in $((SECONDS - start)) s"

drivers=()
for d in build-win/quorvane_*.dll; do
  kind=$(basename "$d" .dll); kind=${kind#quorvane_}
  drivers+=("$kind=$d")
done
cmake -DOBJDUMP=i686-w64-mingw32-objdump -DNM=nm -DDLL=build-win/libquorvane.dll \
  -DSO=build/libquorvane.so "-DDRIVERS=$(IFS=';'; echo "${drivers[*]}")" \
  -P cmake/windows_exports_check.cmake
[ "$mode" = "--build" ] && exit 0

# ---- Wine ----------------------------------------------------------------
# Wine's 32-bit loader is an i386 program.
. scripts/i386-binfmt.sh
trap i386_binfmt_release EXIT
i386_binfmt_ensure test-windows

export WINEPREFIX=${XP_WINEPREFIX:-$HOME/.cache/quorvane/wine32}
export WINEDEBUG=${WINEDEBUG:--all}
# qemu-i386 keeps the lower 3 GiB for the program, as a 32-bit kernel would.
export QEMU_RESERVED_VA=0xc0000000
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  echo "creating the Wine prefix $WINEPREFIX (a few minutes)"
  start=$SECONDS
  # Debian keeps wine64 out of PATH. A 64-bit prefix: its wineserver runs
  # natively, and 32-bit programs run in it through the 32-bit loader.
  /usr/lib/wine/wine64 wineboot --init
  wineserver -w
  echo "Wine prefix made in $((SECONDS - start)) s"
fi

labels="io|dbi"
[ "$mode" = "--full" ] && labels="."
ctest --test-dir build-win --output-on-failure -j 2 -L "$labels" || { scripts/ctest-digest.sh build-win; exit 1; }
