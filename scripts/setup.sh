#!/usr/bin/env bash
# Installs what the build and the tests need, where it is missing.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v nm >/dev/null || need+=(binutils)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ -f /usr/include/openssl/evp.h ] || need+=(libssl-dev)
# The crypto bench's other rivals (headers; the libraries are opened at run time).
[ -f /usr/include/gcrypt.h ] || need+=(libgcrypt20-dev)
[ -f /usr/include/nettle/des.h ] || need+=(nettle-dev)
[ -f /usr/include/mbedtls/des.h ] || need+=(libmbedtls-dev)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)   # the Debian package
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v python3 >/dev/null || need+=(python3)            # JSON checks of the tool's tests
# The fuzz stage: clang with libFuzzer and the sanitizer runtimes.
command -v clang++ >/dev/null || need+=(clang)
# The lint stage: formatting and clang-tidy's checks.
command -v clang-format >/dev/null || need+=(clang-format)
command -v run-clang-tidy >/dev/null || need+=(clang-tidy)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  need+=(libclang-rt-dev)
[ -f /usr/include/PCSC/ifdhandler.h ] || need+=(libpcsclite-dev)
command -v pcscd >/dev/null || need+=(pcscd)
command -v pcsc_scan >/dev/null || need+=(pcsc-tools)
command -v opensc-tool >/dev/null || need+=(opensc)
[ -d /usr/lib/python3/dist-packages/smartcard ] || need+=(python3-pyscard)
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
