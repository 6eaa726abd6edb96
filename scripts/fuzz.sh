#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/*_fuzz.cpp) with Clang, ASan and
# UBSan in build-fuzz/, and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 60]
# Each target starts from its checked-in seeds (tests/fuzz/corpus/<name>/);
# what it finds goes to build-fuzz/corpus/<name>/, crashes to build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

seconds=${1:-60}
dir=build-fuzz
cmake -S . -B "$dir" -G Ninja -DXP_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DXP_FUZZ=ON -DXP_SANITIZE=address,undefined \
  -DXP_BUILD_TESTS=OFF -DXP_BUILD_BENCH=OFF -DXP_BUILD_EXAMPLES=OFF >/dev/null

targets=()
for src in tests/fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
root=$(pwd)
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  seeds=$root/tests/fuzz/corpus/$name
  work=$root/$dir/corpus/$name
  mkdir -p "$work" "$seeds"
  extra=()
  [ -f "$root/tests/fuzz/$name.dict" ] && extra+=(-dict="$root/tests/fuzz/$name.dict")
  echo "== $t for ${seconds}s"
  # Crash files land in the build directory, not in the source tree.
  (cd "$dir" && "./tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "${extra[@]}" "$work" "$seeds")
done
