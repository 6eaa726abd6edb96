#!/usr/bin/env bash
# Installs what is missing, builds the library, the SQLite driver plug-in and
# the example program, and runs the example against a new SQLite database.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DXP_BUILD_TESTS=OFF -DXP_BUILD_BENCH=OFF >/dev/null
# xp_example depends on the plug-in quorvane_sqlite, so both are built.
cmake --build build --target xp_example
# In the build tree the plug-in sits beside libquorvane in build/; the
# library opens it by its bare file name, so the loader's search path must
# name that directory (an installed library finds its plug-ins beside itself).
LD_LIBRARY_PATH="$PWD/build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" build/examples/xp_example
