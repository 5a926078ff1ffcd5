#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer over everything the targets link) and runs each
# for a fixed time, starting from its committed seed corpus in
# fuzz/corpus/<target>/. New inputs go to a scratch copy, so the committed
# corpus only changes when someone adds to it on purpose.
#
#   scripts/fuzz.sh                 every target, 15 seconds each
#   scripts/fuzz.sh 600 4           every target, 600 seconds each, 4 workers
#   scripts/fuzz.sh 60 1 hex_text_fuzz
#
# A crash, a sanitizer report or a violated property stops with the input
# that caused it in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
workers=${2:-1}
shift $(( $# > 2 ? 2 : $# ))
build=build/fuzz

bash scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DDIVOR_BUILD_FUZZ=ON -DDIVOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz
bash scripts/check-fuzz-instrumentation.sh "$build"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

mkdir -p "$build/artifacts"
for target in "${targets[@]}"; do
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  seeds=fuzz/corpus/$target
  [ -d "$seeds" ] || { echo "fuzz: no seed corpus $seeds" >&2; exit 1; }
  echo "=== $target: ${seconds} s, $workers worker(s)"
  log=$build/artifacts/$target.log
  parallel=()
  [ "$workers" -gt 1 ] && parallel=(-fork="$workers")
  # Leaks are checked by the test suites; here they would only stop a run at
  # its end.
  if ! ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/$target" "$scratch" "$seeds" -max_total_time="$seconds" -timeout=20 \
      -rss_limit_mb=4096 -print_final_stats=1 "${parallel[@]}" \
      -artifact_prefix="$build/artifacts/$target-" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: $target failed; the input is in $build/artifacts/" >&2
    exit 1
  fi
  # The executions: the final statistics of a single run, or the last status
  # line of a run with several workers.
  runs=$( (grep -h "stat::number_of_executed_units" "$log" || true) | awk '{s += $2} END {print s + 0}')
  [ "$runs" -gt 0 ] || runs=$( (grep -o -E "^#[0-9]+" "$log" || true) | tail -n 1 | tr -d '#')
  echo "  $target: ${runs:-0} executions, no report"
  rm -rf "$scratch"
  trap - EXIT
done
