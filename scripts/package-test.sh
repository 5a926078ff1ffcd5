#!/usr/bin/env bash
# Builds the Debian package, installs it, runs the installed tools, and builds
# and runs a small program against the installed library twice: through
# find_package(divor) and through pkg-config. The package is removed again at
# the end unless KEEP_PACKAGE=1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
for tool in dpkg-deb dpkg-shlibdeps pkg-config; do
  command -v "$tool" >/dev/null || { echo "package-test: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done

build=$root/build/package
work=$(mktemp -d /tmp/divor-package.XXXXXX)
installed=0
cleanup() {
  if [ "$installed" -eq 1 ] && [ "${KEEP_PACKAGE:-0}" != 1 ]; then
    $SUDO dpkg --purge divor >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "package-test: building the package"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DDIVOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
(cd "$build" && rm -f divor_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build"/divor_*.deb)
echo "package-test: $(basename "$deb")"
dpkg-deb --contents "$deb" | awk '{print $6}' >"$work/contents"
for f in include/divor.h libdivor.so.1.0.0 libdivor.so.1 libdivor.a divorConfig.cmake \
         divorConfigVersion.cmake divorTargets.cmake pkgconfig/divor.pc bin/divor bin/divor-sim \
         man1/divor.1 man1/divor-sim.1 completions/divor doc/divor/README.md \
         doc/divor/sim/README.md; do
  grep -q "$f\$" "$work/contents" || { echo "package-test: $f is not in the package" >&2; exit 1; }
done

echo "package-test: installing it"
$SUDO dpkg -i "$deb" >/dev/null
installed=1

# The PC/SC driver's reader.conf.d entry, packaged with the driver (built when
# libpcsclite-dev is installed):
# a conffile, installed disabled so that a fresh pcscd opens no port, and an
# edit of it survives reinstalling the same package.
entry=/etc/reader.conf.d/divor
if grep -q 'libifd-divor.so$' "$work/contents"; then
  echo "package-test: the PC/SC driver's reader.conf.d entry"
  grep -q 'etc/reader.conf.d/divor$' "$work/contents" ||
    { echo "package-test: the driver is packaged without its entry" >&2; exit 1; }
  dpkg-query -W -f='${Conffiles}\n' divor | grep -q "^ $entry " ||
    { echo "package-test: $entry is not a conffile" >&2; exit 1; }
  if grep -Eq '^[[:space:]]*(FRIENDLYNAME|DEVICENAME|LIBPATH|CHANNELID)' "$entry"; then
    echo "package-test: the installed $entry is active:" >&2; cat "$entry" >&2; exit 1
  fi
  grep -Eq '^#[[:space:]]*DEVICENAME[[:space:]]' "$entry" ||
    { echo "package-test: $entry has no DEVICENAME to enable" >&2; exit 1; }
  cp "$entry" "$work/entry.default"
  # The user enables it, naming a port (one that does not exist here).
  sed -e 's/^#\([A-Z]*NAME\|LIBPATH\)/\1/' \
      -e 's|^DEVICENAME .*|DEVICENAME   /dev/divor-package-test:19200|' \
      "$work/entry.default" >"$work/entry.edited"
  $SUDO cp "$work/entry.edited" "$entry"
  grep -q '^DEVICENAME   /dev/divor-package-test:19200$' "$entry"
  $SUDO dpkg -i "$deb" >/dev/null </dev/null
  cmp -s "$work/entry.edited" "$entry" ||
    { echo "package-test: reinstalling replaced the edited $entry:" >&2; cat "$entry" >&2; exit 1; }
  # Back to the packaged default, so that KEEP_PACKAGE=1 leaves no active entry.
  $SUDO cp "$work/entry.default" "$entry"
fi
soname=$(objdump -p "$(ls /usr/lib/*/libdivor.so.1.0.0 /usr/lib/libdivor.so.1.0.0 2>/dev/null | head -1)" \
         | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libdivor.so.1 ] || { echo "package-test: SONAME is '$soname'" >&2; exit 1; }

echo "package-test: the installed tools"
cd "$work"
/usr/bin/divor --version
/usr/bin/divor info
/usr/bin/divor --sim sle4442:card.img mem verify FFFFFF + mem write 0x40 CAFE >/dev/null
/usr/bin/divor --sim sle4442:card.img mem read 0x40 2 | grep -q "cafe"
/usr/bin/divor-sim --list | grep -q sle4442
printf 'quit\n' | /usr/bin/divor-sim --card iso7816 | grep -q '^serial /dev/pts/'
man -l /usr/share/man/man1/divor.1 2>/dev/null | grep -q "mem verify" ||
  zcat -f /usr/share/man/man1/divor.1* | grep -q "mem verify"
bash -c 'source /usr/share/bash-completion/completions/divor
         COMP_WORDS=(divor mem re); COMP_CWORD=2; _divor
         printf "%s\n" "${COMPREPLY[@]}"' | grep -qx read
bash -c 'source /usr/share/bash-completion/completions/divor
         COMP_WORDS=(divor fuse ""); COMP_CWORD=2; _divor
         printf "%s\n" "${COMPREPLY[@]}"' | grep -qx off
bash -c 'source /usr/share/bash-completion/completions/divor
         COMP_WORDS=(divor --sim = sle); COMP_CWORD=3; _divor
         printf "%s\n" "${COMPREPLY[@]}"' | grep -qx sle4442

cat >consumer.c <<'C'
#include <divor.h>
#include <stdio.h>
#include <string.h>

/* Built against the installed library: the version macros and one export. */
int main(void) {
    unsigned char digest[20];
    const unsigned char abc[] = "abc";
    SHA1M(abc, 3, digest);
    printf("divor %s %02X%02X\n", DIVOR_VERSION_STRING, digest[0], digest[1]);
    return DIVOR_VERSION_MAJOR == 1 && digest[0] == 0xA9 && digest[1] == 0x99 ? 0 : 1;
}
C
cat >CMakeLists.txt <<'CM'
cmake_minimum_required(VERSION 3.20)
# C alone, as a C application is: the static target must bring the C++
# runtime its insides need.
project(consumer C)
find_package(divor 1.0 REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE divor::divor)
add_executable(consumer_static consumer.c)
target_link_libraries(consumer_static PRIVATE divor::divor_static)
CM
echo "package-test: a program through find_package(divor)"
cmake -S . -B cmake-build >/dev/null
cmake --build cmake-build >/dev/null
./cmake-build/consumer
./cmake-build/consumer_static
echo "package-test: a program through pkg-config"
# shellcheck disable=SC2046
cc consumer.c -o pc-consumer $(pkg-config --cflags --libs divor)
./pc-consumer
echo "package-test: a static program through pkg-config --static"
# shellcheck disable=SC2046
cc consumer.c -o pc-static $(pkg-config --cflags divor) "$(pkg-config --variable=libdir divor)/libdivor.a" \
  $(pkg-config --static --libs divor)
./pc-static
if ldd pc-static | grep -q libdivor; then
  echo "package-test: pc-static loads the shared library" >&2; exit 1
fi
dpkg-deb --field "$deb" Description | grep -q '^ *;' &&
  { echo "package-test: the package description has stray ';' lines" >&2; exit 1; }
echo "package-test: ok"
