#!/usr/bin/env bash
# Builds everything and runs every test: the Windows DLLs under Wine, the
# first README command as a newcomer types it, README's build, test, install
# and package lines exactly as printed (the suite plain and under
# AddressSanitizer and UndefinedBehaviorSanitizer among them), the PC/SC
# clients, the formatting and clang-tidy checks, the 32-reader stress under
# ThreadSanitizer, the Debian package and the fuzz targets. Every stage runs;
# the last line sums them up ("N passed, N failed") and the exit status is
# 1 when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# Warnings are errors in every build CI configures.
export DIVOR_WERROR=ON

passed=0
failed=0
failures=()
# stage NAME COMMAND...: runs one stage and counts it.
stage() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "=== FAILED: $name" >&2
  fi
}

windows() {
  bash scripts/install-windows-tools.sh && bash scripts/windows-test.sh
}
stage "Windows DLLs under Wine" windows

stage "the first README command, as a newcomer types it" bash scripts/run.sh info

# README's build lines give -j without a number (no limit); built first with
# one job per processor, they find their trees up to date.
bounded_builds() {
  local preset
  for preset in debug asan-ubsan release; do
    cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j"$jobs" || return 1
  done
}
readme_lines() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    bash scripts/readme-lines.sh "Building by hand" "Installing" \
    "Use the reader from PC/SC applications"
}
stage "debug, asan-ubsan and release builds" bounded_builds
stage "README's build, test, install and package lines, as printed" readme_lines
stage "PC/SC clients against the driver" bash scripts/pcsc-test.sh build/debug build/asan-ubsan
stage "serial device servers: the network links through ser2net" bash scripts/ser2net-test.sh build/debug

stage "lint: formatting and clang-tidy" bash scripts/lint.sh

tsan() {
  cmake --preset tsan >/dev/null &&
    cmake --build --preset tsan -j"$jobs" --target divor_tests &&
    TSAN_OPTIONS=halt_on_error=1 timeout 120 build/tsan/divor_tests --gtest_filter='StressReaders.*:OneHandleThreads.*'
}
stage "tsan: 32 readers from 32 threads, and 8 threads on one handle, under ThreadSanitizer" tsan

stage "the Debian package: built, installed, its tools and library used" bash scripts/package-test.sh

stage "fuzz targets: built with clang, 15 s each on their seed corpora" bash scripts/fuzz.sh 15

for name in "${failures[@]+"${failures[@]}"}"; do echo "test.sh: failed: $name"; done
echo "test.sh: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
