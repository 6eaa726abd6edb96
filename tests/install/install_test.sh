#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds the example program
# against that prefix twice, with pkg-config and with the CMake package, and
# runs both with nothing of the build or source tree on any path. The example
# runs on the SQLite driver, which the installed library must find beside
# itself.
#   install_test.sh <build dir> <source dir> <C compiler> [<toolchain file> <C flags>]
# A cross build (the 32-bit one) passes its toolchain file and its flags
# (-m32), so that the program is built for the library's word size.
set -euo pipefail
build=$1 src=$2 cc=$3 toolchain=${4:-} cflags=${5:-}
consumer_toolchain=()
[ -n "$toolchain" ] && consumer_toolchain=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
cp "$src/examples/example.c" "$work/example.c"

# Nothing of the build tree may leak in through the environment.
unset LD_LIBRARY_PATH CPATH C_INCLUDE_PATH LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

libdir=$(dirname "$(find "$prefix" -name 'libquorvane.so.1' | head -n 1)")
for f in libquorvane.so libquorvane.so.1 quorvane_sqlite.so pkgconfig/quorvane.pc cmake/quorvane/quorvaneConfig.cmake \
  cmake/quorvane/quorvaneConfigVersion.cmake; do
  [ -e "$libdir/$f" ] || { echo "missing after install: $libdir/$f"; exit 1; }
done
[ -f "$prefix/include/quorvane/base/util.h" ] || { echo "headers not installed"; exit 1; }
if find "$prefix" \( -name '*.a' -o -name '*_test' -o -name '*_bench' \) | grep -q .; then
  echo "installed files that are not for users:"; find "$prefix" \( -name '*.a' -o -name '*_test' -o -name '*_bench' \)
  exit 1
fi

check_output() {
  local out=$1
  grep -q '^Quorvane Library 1.1.0' <<<"$(head -n 1 <<<"$out")" || { echo "unexpected output:"; echo "$out"; exit 1; }
  # The database part: the driver loaded and the rows came back.
  grep -q '^loaded the SQLite driver$' <<<"$out" && grep -q '^fetched 3 rows$' <<<"$out" ||
    { echo "the example did not run on the SQLite driver:"; echo "$out"; exit 1; }
}

# pkg-config route.
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quorvane)
(cd "$work" && $cc $cflags -o example_pc example.c $flags)
out=$(cd "$work" && LD_LIBRARY_PATH="$libdir" ./example_pc 2>&1)
check_output "$out"
echo "pkg-config route: ok"

# CMake package route, with no LD_LIBRARY_PATH at all: the program finds the
# library through its RUNPATH, the library the plug-in through its own.
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  "${consumer_toolchain[@]}" -DCMAKE_PREFIX_PATH="$prefix" -DXP_EXAMPLE_SOURCE="$work/example.c" >/dev/null
cmake --build "$work/consumer" >/dev/null
out=$(cd "$work" && "$work/consumer/consumer" 2>&1)
check_output "$out"
echo "CMake package route: ok"
