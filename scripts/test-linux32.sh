#!/usr/bin/env bash
# The 32-bit Linux build (i386): installs what is missing, builds the library,
# the driver plug-ins and the tests in build-linux32/ with
# cmake/toolchain-linux32.cmake, and runs every test under qemu-i386-static.
#
# The kernels this project runs on may execute no 32-bit code, so 32-bit
# programs run through qemu-i386-static, registered as the binfmt_misc
# handler of i386 ELF files (flags OPF) when no handler is registered yet;
# tests start 32-bit programs of their own, so ctest's emulator setting alone
# is not enough. A handler this script registered is removed when it ends;
# one it found is left alone. Without a handler the script fails and says so.
#
#   scripts/test-linux32.sh          build and run every test
#   scripts/test-linux32.sh --ci     CI's share: the base, I/O and database
#                                    tests (against the run's own MariaDB and
#                                    ODBC sources), and only what they need built
#   XP_JOBS=3 scripts/test-linux32.sh   fewer parallel jobs on a shared machine
#   XP_TEST_JOBS=2 ...               parallel tests (default: XP_JOBS)
#
# The 32-bit set is a build of its own, installed to a prefix of its own (a
# library only loads plug-ins of its word size):
#   cmake --install build-linux32/quorvane --prefix /opt/quorvane-i386
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
ci=0
case ${1:-} in
  "") ;;
  --ci) ci=1 ;;
  *) echo "usage: $0 [--ci]" >&2; exit 2 ;;
esac
jobs=${XP_JOBS:-$(nproc)}
test_jobs=${XP_TEST_JOBS:-$jobs}
out=$root/build-linux32

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# ---- Packages -----------------------------------------------------------------
# The host build's tools (cmake, ninja, the GoogleTest sources, python3,
# nginx) come from the common list; only the 32-bit ones are installed here.
scripts/deps.sh

apt_install() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "$@"
}
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "adding the i386 architecture"
  $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq -o DPkg::Lock::Timeout=600
fi
# gcc -m32 and its C++ library; OpenSSL for i386, which the MD5 and Base64
# tests compare against; the emulator; the client libraries of the 32-bit
# MySQL and ODBC plug-ins (unixODBC's development files install beside the
# 64-bit ones, MariaDB's do not: see the sysroot below); the SQLite ODBC
# driver of the ODBC tests' data sources, which installs beside its 64-bit
# form (the driver manager loads only drivers of its own word size).
packages=(gcc-multilib g++-multilib libssl-dev:i386 qemu-user-static libmariadb3:i386 unixodbc-dev:i386
  libsqliteodbc:i386)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  if ! apt_install "${missing[@]}"; then
    $sudo apt-get update -qq -o DPkg::Lock::Timeout=600
    apt_install "${missing[@]}"
  fi
fi
# libmariadb-dev:i386 conflicts with the host's libmariadb-dev, which the
# 64-bit build needs, and odbc-mariadb:i386 (the MariaDB ODBC driver of the
# ODBC tests) with the host's odbc-mariadb: their files are unpacked into a
# sysroot of this build, which the toolchain and tests/dbi/odbc_ini.sh search
# first. The libraries they need at run time (libmariadb3:i386, unixODBC's
# libodbcinst2:i386) are installed above.
sysroot=$out/sysroot
unpack() {
  # unpack PACKAGE FILE: FILE (relative to the sysroot) shows it is there.
  local pkg=$1 file=$2
  [ -e "$sysroot/$file" ] && return 0
  mkdir -p "$out/debs"
  rm -f "$out/debs/${pkg}"_*_i386.deb
  (cd "$out/debs" && apt-get download -qq "$pkg:i386" 2>/dev/null) || {
    $sudo apt-get update -qq -o DPkg::Lock::Timeout=600
    (cd "$out/debs" && apt-get download -qq "$pkg:i386" 2>/dev/null)
  }
  dpkg-deb -x "$out/debs/${pkg}"_*_i386.deb "$sysroot"
  [ -e "$sysroot/$file" ] || { echo "test-linux32: $pkg:i386 holds no $file" >&2; exit 1; }
}
unpack libmariadb-dev usr/include/mariadb/mysql.h
ln -sfn /usr/lib/i386-linux-gnu/libmariadb.so.3 "$sysroot/usr/lib/i386-linux-gnu/libmariadb.so"
unpack odbc-mariadb usr/lib/i386-linux-gnu/odbc/libmaodbc.so
export XP_LINUX32_SYSROOT=$sysroot

# ---- Running 32-bit programs ------------------------------------------------
. scripts/i386-binfmt.sh
trap i386_binfmt_release EXIT
i386_binfmt_ensure test-linux32

# A 32-bit program must now run as any program does.
probe=$out/probe
mkdir -p "$probe"
printf '#include <stdio.h>\nint main(void) { printf("%%u\\n", (unsigned)(sizeof(long) * 10 + sizeof(void*))); return 0; }\n' \
  >"$probe/width.c"
gcc -m32 -o "$probe/width" "$probe/width.c"
if [ "$("$probe/width" 2>/dev/null || true)" != "44" ]; then
  echo "test-linux32: a 32-bit program does not run here even with the binfmt handler" >&2
  exit 1
fi

# qemu-i386 of Debian 12 (7.2) mishandles a signal sent by one thread to
# another: the receiving thread's state is damaged and joining a thread then
# fails with EDEADLK. The tests that interrupt a blocked call from a second
# thread cannot pass under such an emulator; they are left out of the run,
# by name, only when this probe shows the fault.
cat >"$probe/thread_signal.cpp" <<'EOF'
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>
#include <thread>
static void on_usr1(int) {}
int main()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t self = pthread_self();
    std::thread kicker([self] { pthread_kill(self, SIGUSR1); });
    usleep(100000);
    kicker.join();
    return 0;
}
EOF
g++ -m32 -pthread -o "$probe/thread_signal" "$probe/thread_signal.cpp"
exclude=""
# (The braces keep the shell's own "Aborted" notice out of the output too.)
if ! { "$probe/thread_signal"; } >/dev/null 2>&1; then
  # The signal-storm tests of every layer have "SignalStorm" in their names.
  exclude='^(TimedIoTest\.SignalSafeSwitchRidesOutInterruptions|ConnectTcpTest\.InterruptedConnectCompletesWhenSignalSafe|Sleep\.SignalCutsTheWaitShort)$|SignalStorm'
  echo "this qemu-i386 damages threads that receive a signal from another thread;"
  echo "  left out of the run: $exclude"
fi

# ---- GoogleTest for i386 ------------------------------------------------------
# Debian ships GoogleTest as sources; they are built once with the toolchain.
gtest=$out/googletest-install
# Built again when the toolchain (its flags) changed since.
if [ ! -f "$gtest/lib/libgtest.a" ] || [ ! -f "$gtest/lib/libgmock.a" ] ||
  [ "$root/cmake/toolchain-linux32.cmake" -nt "$gtest/lib/libgtest.a" ]; then
  rm -rf "$out/googletest" "$gtest"
  cmake -S /usr/src/googletest -B "$out/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-linux32.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$gtest" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
  cmake --build "$out/googletest" -j "$jobs"
  cmake --install "$out/googletest" >/dev/null
fi

# ---- The build and the tests --------------------------------------------------
# Benchmarks need Google Benchmark for i386, which is not installed here.
dir=$out/quorvane
# The toolchain's flags are cached at the first configure: a changed
# toolchain starts the cache anew.
if [ -f "$dir/CMakeCache.txt" ] && [ "$root/cmake/toolchain-linux32.cmake" -nt "$dir/CMakeCache.txt" ]; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-linux32.cmake" \
  -DXP_WERROR=ON -DXP_BUILD_BENCH=OFF -DCMAKE_PREFIX_PATH="$gtest" >/dev/null
labels=""
build_start=$SECONDS
if [ "$ci" -eq 1 ]; then
  # The test programs of the base, I/O and database layers; each database
  # test depends on the plug-ins and scenario directories it needs.
  labels='^(base|io|dbi)$'
  mapfile -t targets < <(ninja -C "$dir" -t targets all | sed -n 's/^\(\(base\|io\|dbi\)_[A-Za-z0-9_]*_test\): phony$/\1/p')
  [ ${#targets[@]} -gt 0 ] || { echo "test-linux32: no test programs found in $dir" >&2; exit 1; }
  cmake --build "$dir" -j "$jobs" --target quorvane "${targets[@]}"
else
  cmake --build "$dir" -j "$jobs"
fi
for f in "$dir/libquorvane.so" "$dir"/quorvane_*.so; do
  readelf -h "$f" | grep -q 'Machine: *Intel 80386' || { echo "not an i386 object: $f" >&2; exit 1; }
done
echo "test-linux32: build took $((SECONDS - build_start)) s"
args=(--test-dir "$dir" --output-on-failure -j "$test_jobs")
[ -n "$labels" ] && args+=(-L "$labels")
[ -n "$exclude" ] && args+=(-E "$exclude")
test_start=$SECONDS
status=0
ctest "${args[@]}" || { status=$?; scripts/ctest-digest.sh "$dir"; }
echo "test-linux32: tests took $((SECONDS - test_start)) s"
exit "$status"
