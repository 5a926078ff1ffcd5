#!/usr/bin/env bash
# Builds everything and runs every test: the Windows DLLs under Wine, the
# first README command as a newcomer types it, the suite plain and under
# AddressSanitizer and UndefinedBehaviorSanitizer, the PC/SC clients, the
# formatting and clang-tidy checks, the 32-reader stress under
# ThreadSanitizer, the Debian package and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# Warnings are errors in every build CI configures.
export DIVOR_WERROR=ON

echo "=== Windows DLLs under Wine"
bash scripts/install-windows-tools.sh
bash scripts/windows-test.sh

echo "=== the first README command, as a newcomer types it"
bash scripts/run.sh info

for preset in debug asan-ubsan; do
  echo "=== $preset: build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "=== $preset: tests"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --preset "$preset" -j"$jobs" --timeout 300
done
bash scripts/pcsc-test.sh build/debug build/asan-ubsan
bash scripts/ser2net-test.sh build/debug

echo "=== lint: formatting and clang-tidy"
bash scripts/lint.sh

echo "=== tsan: 32 readers driven from 32 threads under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j"$jobs" --target divor_tests
TSAN_OPTIONS=halt_on_error=1 timeout 120 build/tsan/divor_tests --gtest_filter='StressReaders.*'

echo "=== the Debian package: built, installed, its tools and library used"
bash scripts/package-test.sh

echo "=== fuzz targets: built with clang, 15 s each on their seed corpora"
bash scripts/fuzz.sh 15
