#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the example program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DXP_BUILD_TESTS=OFF -DXP_BUILD_BENCH=OFF >/dev/null
cmake --build build --target xp_example
build/examples/xp_example
