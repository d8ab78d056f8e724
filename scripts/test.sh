#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh            host build in build/
#   scripts/test.sh --sanitize AddressSanitizer + UndefinedBehaviorSanitizer build in build-san/
#   scripts/test.sh --arm      32-bit ARM cross build in build-arm/, tests run under qemu-arm
#   scripts/test.sh --tsan     ThreadSanitizer build in build-tsan/ of the tests labelled tsan
#   scripts/test.sh --sweep    the fault-injection sweep in build-san/ with every C++ allocation
#                              failed (the test stages fail a sample past the first 500)
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-}"
pkgs=(cmake g++ libgtest-dev libbenchmark-dev)
dir=build
flags=()
case "$mode" in
  --sanitize) dir=build-san; flags=(-DNPU_SANITIZE=ON -DNPU_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  --arm)
    # GoogleTest is built for the target from the sources of the googletest package.
    pkgs=(cmake g++-arm-linux-gnueabihf qemu-user googletest)
    dir=build-arm
    flags=(-DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DNPU_BUILD_BENCH=OFF) ;;
  --tsan) dir=build-tsan; flags=(-DNPU_TSAN=ON -DNPU_BUILD_BENCH=OFF) ;;
  --sweep) dir=build-san; flags=(-DNPU_SANITIZE=ON -DNPU_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  "") ;;
  *) echo "usage: $0 [--sanitize | --arm | --tsan | --sweep]" >&2; exit 2 ;;
esac

. scripts/install_missing.sh
install_missing "${pkgs[@]}"

jobs=$(nproc)
cmake -S . -B "$dir" -DNPU_BUILD_TESTS=ON "${flags[@]}" >/dev/null
if [ "$mode" = --sweep ]; then
  cmake --build "$dir" -j "$jobs" --target test_sweep
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  NPU_SWEEP_FULL=1 exec "$dir/tests/test_sweep"
fi
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Any race report fails its test.
export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs"
