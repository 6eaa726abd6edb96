#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds the example program
# against that prefix twice, with pkg-config and with the CMake package, and
# runs both with nothing of the build or source tree on any path. The example
# runs on the SQLite driver, which the installed library must find beside
# itself; a set without that driver (the 32-bit one) runs it too, and then
# the installed library must report the driver missing and nothing else.
#   install_test.sh <build dir> <source dir> <C compiler> "<drivers>" [<toolchain file> <C flags>]
# <drivers> is the set of driver plug-ins the build made ("nulldb mysql odbc").
# A cross build (the 32-bit one) passes its toolchain file and its flags
# (-m32), so that the program is built for the library's word size.
set -euo pipefail
build=$1 src=$2 cc=$3 drivers=$4 toolchain=${5:-} cflags=${6:-}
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
files=(libquorvane.so libquorvane.so.1 pkgconfig/quorvane.pc cmake/quorvane/quorvaneConfig.cmake
  cmake/quorvane/quorvaneConfigVersion.cmake)
with_sqlite=0
for kind in $drivers; do
  files+=("quorvane_$kind.so")
  [ "$kind" = sqlite ] && with_sqlite=1
done
for f in "${files[@]}"; do
  [ -e "$libdir/$f" ] || { echo "missing after install: $libdir/$f"; exit 1; }
done
# Exactly the plug-ins of the set: a plug-in of another build would only be
# refused by the loader.
installed=$(cd "$libdir" && ls quorvane_*.so 2>/dev/null | sort | tr '\n' ' ')
expected=$(for kind in $drivers; do echo "quorvane_$kind.so"; done | sort | tr '\n' ' ')
[ "$installed" = "$expected" ] || { echo "plug-ins installed: $installed; expected: $expected"; exit 1; }
[ -f "$prefix/include/quorvane/base/util.h" ] || { echo "headers not installed"; exit 1; }
if find "$prefix" \( -name '*.a' -o -name '*_test' -o -name '*_bench' \) | grep -q .; then
  echo "installed files that are not for users:"; find "$prefix" \( -name '*.a' -o -name '*_test' -o -name '*_bench' \)
  exit 1
fi

# run_example DIR PROGRAM [ENV...]: runs it and checks what it printed.
run_example() {
  local dir=$1 prog=$2 out err rc=0
  shift 2
  # Standard output and standard error apart: a pipe buffers only the first.
  out=$(cd "$dir" && env "$@" "$prog" 2>"$work/stderr") || rc=$?
  err=$(cat "$work/stderr")
  grep -q '^Quorvane Library 1.1.0' <<<"$(head -n 1 <<<"$out")" ||
    { echo "unexpected output:"; echo "$out"; echo "$err"; exit 1; }
  if [ "$with_sqlite" -eq 1 ]; then
    # The database part: the driver loaded and the rows came back.
    [ "$rc" -eq 0 ] && grep -q '^loaded the SQLite driver$' <<<"$out" && grep -q '^fetched 3 rows$' <<<"$out" ||
      { echo "the example did not run on the SQLite driver (exit $rc):"; echo "$out"; echo "$err"; exit 1; }
  else
    # The library ran from the prefix and looked for the driver by its file
    # name; the set has none to find.
    [ "$rc" -eq 1 ] && grep -q 'Opening db module <quorvane_sqlite.so> failed: ' <<<"$err" &&
      grep -q '^the SQLite driver (quorvane_sqlite.so) could not be loaded$' <<<"$err" ||
      { echo "the example should have reported the SQLite driver missing (exit $rc):"; echo "$out"; echo "$err"; exit 1; }
  fi
}

# pkg-config route.
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quorvane)
(cd "$work" && $cc $cflags -o example_pc example.c $flags)
run_example "$work" ./example_pc LD_LIBRARY_PATH="$libdir"
echo "pkg-config route: ok"

# CMake package route, with no LD_LIBRARY_PATH at all: the program finds the
# library through its RUNPATH, the library the plug-in through its own.
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  "${consumer_toolchain[@]}" -DCMAKE_PREFIX_PATH="$prefix" -DXP_EXAMPLE_SOURCE="$work/example.c" >/dev/null
cmake --build "$work/consumer" >/dev/null
run_example "$work" "$work/consumer/consumer"
echo "CMake package route: ok"
