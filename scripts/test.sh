#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh             GCC, plain build in build/
#   scripts/test.sh --sanitize  Clang, AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh --thread    ThreadSanitizer over the tests that run threads, in build-tsan/
#   scripts/test.sh --release   Clang, Release, in build-clang/
# Warnings are errors in every build these scripts make.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
# Tests on explicitly: example.sh configures the same build/ without them.
common=(-G Ninja -DXP_WERROR=ON -DXP_BUILD_TESTS=ON)
labels=""
case "${1:-}" in
  --sanitize)
    # Clang here, so that CI builds and runs everything with both compilers.
    dir=build-asan
    cmake -S . -B "$dir" "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DXP_SANITIZE=address,undefined \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DXP_BUILD_BENCH=OFF -DXP_BUILD_EXAMPLES=OFF >/dev/null
    # Allocations that cannot be served return null, as the C library's do:
    # the tests check how the library handles running out of memory.
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  --thread)
    dir=build-tsan
    cmake -S . -B "$dir" "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DXP_SANITIZE=thread \
      -DXP_BUILD_BENCH=OFF -DXP_BUILD_EXAMPLES=OFF >/dev/null
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    # Only the programs that start threads are built (xp_threaded_tests);
    # the layers' labels then find just their tests.
    labels="base|io|app|dbi"
    ;;
  --release)
    dir=build-clang
    cmake -S . -B "$dir" "${common[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    ;;
  "")
    dir=build
    cmake -S . -B "$dir" "${common[@]}" >/dev/null
    ;;
  *)
    echo "usage: $0 [--sanitize|--thread|--release]" >&2
    exit 2
    ;;
esac
if [ -n "$labels" ]; then
  # Build only those tests, and the plug-ins the database ones load.
  cmake --build "$dir" -j "$jobs" --target xp_threaded_tests
else
  cmake --build "$dir" -j "$jobs"
fi
args=(--test-dir "$dir" --output-on-failure -j "$jobs")
[ -n "$labels" ] && args+=(-L "$labels")
ctest "${args[@]}" || { scripts/ctest-digest.sh "$dir"; exit 1; }
