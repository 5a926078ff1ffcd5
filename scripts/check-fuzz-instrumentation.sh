#!/usr/bin/env bash
# Checks that a fuzz build instrumented what its targets exercise: every
# object compiled from src/, sim/, pcsc/ and the command-line parsing must
# carry the fuzzer's coverage sections (__sancov_*). Without them no coverage
# guides a target through that code and no sanitizer checks it there.
#
#   scripts/check-fuzz-instrumentation.sh [BUILD_DIR]    (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
objdump=$(command -v llvm-objdump || command -v objdump)

checked=0
missing=()
while IFS= read -r -d '' obj; do
  case "$obj" in
    */divor_objects.dir/*|*/divor_sim.dir/*|*/divor_fuzz_cli.dir/*|*/divor_pcsc.dir/*|*/divor_apdu.dir/*) ;;
    *) continue ;;
  esac
  checked=$((checked + 1))
  if ! "$objdump" -h "$obj" | grep -c sancov_ >/dev/null; then
    missing+=("$obj")
  fi
done < <(find "$build" -path '*/CMakeFiles/*' -name '*.o' -print0)

if [ "$checked" -eq 0 ]; then
  echo "fuzz instrumentation: no objects of src/, sim/, pcsc/ or cli/ under $build" >&2
  exit 1
fi
# The PC/SC driver's objects are there whenever its target is.
required=(divor_objects.dir divor_sim.dir divor_fuzz_cli.dir)
[ -e "$build/pcsc_transmit_fuzz" ] && required+=(divor_pcsc.dir)
for dir in "${required[@]}"; do
  if [ -z "$(find "$build" -path "*/$dir/*" -name '*.o')" ]; then
    echo "fuzz instrumentation: no objects under $dir" >&2
    exit 1
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "fuzz instrumentation: these objects lack the coverage instrumentation:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "fuzz instrumentation: $checked objects of src/, sim/, pcsc/ and cli/ carry coverage sections"
