#!/usr/bin/env bash
# Installs what is missing, builds everything with ASan and UBSan, runs every
# test, runs them again on a Release build, runs the console's load test on a
# ThreadSanitizer build, cross-builds everything for the box and runs the unit
# tests again under qemu-mipsel, then builds the fuzz targets with clang and
# runs each briefly.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh test
jobs=$(nproc)
build=${ZM_BUILD_DIR:-build/test}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZM_SANITIZE=ON -DZM_BUILD_TESTS=ON \
  -DZM_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

# Every test again on the build that users run (Release, the programs
# linked as the demo script links them): the optimiser has shown faults that
# the sanitized Debug build never meets.
release=${ZM_RELEASE_BUILD_DIR:-build/release-test}
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM_BUILD_TESTS=ON
cmake --build "$release" -j "$jobs"
ctest --test-dir "$release" --output-on-failure -j "$jobs" --timeout 300

# The console under six clients and a SIGTERM once more, built with
# ThreadSanitizer: a data race or a lock-order inversion fails the run
# (suppressions, each with its reason, in tests/console/tsan.supp). Only
# the program and its test are built.
tsan=${ZM_TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZM_SANITIZE_THREAD=ON -DZM_BUILD_TESTS=ON
cmake --build "$tsan" -j "$jobs" --target lcx_console test_console_load
ctest --test-dir "$tsan" -R LcxConsoleLoad --output-on-failure --timeout 600

bash scripts/cross.sh
bash scripts/fuzz.sh
