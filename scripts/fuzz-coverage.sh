#!/usr/bin/env bash
# Lines of src/ and pcsc/ that the committed fuzz corpora cover: builds every
# fuzz target with source-based coverage (no sanitizers) in build/fuzz-coverage,
# runs each once over its corpus in fuzz/corpus/<target>/, merges the profiles
# and prints llvm-cov's per-file report. Not part of CI: it takes minutes.
#
#   scripts/fuzz-coverage.sh              the committed corpora
#   scripts/fuzz-coverage.sh DIR          the corpora in DIR/<target>/ instead
#
# The report is also left in build/fuzz-coverage/report.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
corpora=${1:-fuzz/corpus}
build=build/fuzz-coverage
profdata=$(command -v llvm-profdata || ls /usr/bin/llvm-profdata-* | tail -n 1)
cov=$(command -v llvm-cov || ls /usr/bin/llvm-cov-* | tail -n 1)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DDIVOR_BUILD_FUZZ=ON -DDIVOR_FUZZ_COVERAGE=ON \
  -DDIVOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target fuzz

rm -rf "$build/profiles"
mkdir -p "$build/profiles"
objects=()
for src in fuzz/*.cpp; do
  target=$(basename "$src" .cpp)
  [ -x "$build/$target" ] || continue
  [ -d "$corpora/$target" ] || { echo "fuzz-coverage: no corpus $corpora/$target" >&2; exit 1; }
  echo "=== $target over $(find "$corpora/$target" -type f | wc -l) inputs"
  # -runs=0: the corpus only, no new inputs.
  LLVM_PROFILE_FILE="$build/profiles/$target-%p.profraw" \
    "$build/$target" -runs=0 -timeout=60 "$corpora/$target" >"$build/profiles/$target.log" 2>&1 ||
    { tail -n 20 "$build/profiles/$target.log" >&2; exit 1; }
  objects+=(-object "$build/$target")
done
"$profdata" merge -sparse "$build"/profiles/*.profraw -o "$build/fuzz.profdata"
# The first object is named without -object.
"$cov" report -instr-profile="$build/fuzz.profdata" "${objects[@]:1}" \
  "$PWD/src" "$PWD/pcsc" | tee "$build/report.txt"
