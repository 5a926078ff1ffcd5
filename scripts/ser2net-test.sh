#!/usr/bin/env bash
# The links to serial device servers against a real one: ser2net (the Debian
# package, installed here when missing) in front of the virtual reader's
# pseudo-terminal, in RFC 2217 and raw TCP mode, on the loopback address.
# The tests start each ser2net themselves, on a free loopback port, and stop
# it (that process only) when the test ends.
#
#   bash scripts/ser2net-test.sh [BUILD_DIR]     (default build/debug)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
if ! command -v ser2net >/dev/null; then
  echo "ser2net-test: installing ser2net"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ser2net >/dev/null
fi
export DIVOR_SER2NET
DIVOR_SER2NET=$(command -v ser2net)
tests="$build/divor_tests"
[ -x "$tests" ] || { echo "ser2net-test: no $tests (build it first)" >&2; exit 1; }

echo "=== ser2net: the network links' own suite"
"$tests" --gtest_filter='*NetworkLink*:NetworkOpen.*'

# 32 remote readers at once through one ser2net (half RFC 2217, half raw
# TCP), each from its own thread. Bounded: `timeout` ends the test program
# only, and the ser2net it started goes with it.
echo "=== ser2net: 32 remote readers in parallel through one server"
timeout --kill-after=10 180 "$tests" --gtest_filter='RemoteReaders.*'

# Every memory-card family's read, write and verify, the serial link's
# framing, busy resends and timeouts, with the reader behind ser2net.
families='At1608Test.*:At1608AuthTest.*:At88Test.*:At88Sc1604Test.*:Card416Test.*'
families+=':Counter128Test.*:FlashCard.*:MemoryCardTest.*:MemSle4428Test.*:MemSle4442Test.*'
families+=':Sle4428Test.*:Sle4442Test.*:Mem/*:MemDispatchTest.*:MemDetectTest.*'
families+=':SerialLink.*:Blocks/*'
for link in ser2net-rfc2217 ser2net-socket; do
  echo "=== ser2net: memory cards and the block protocol through $link"
  DIVOR_TEST_LINK=$link "$tests" --gtest_filter="$families"
done
