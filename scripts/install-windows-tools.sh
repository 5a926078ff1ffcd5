#!/usr/bin/env bash
# Installs what the Windows stage needs: the MinGW-w64 cross compilers for
# 64-bit and 32-bit Windows (posix thread model) and Wine, 64-bit and, where
# the i386 packages can be had, 32-bit. Safe to run again: installed packages
# are skipped, and the package lists are refreshed only when needed.
set -euo pipefail

SUDO=
[[ $(id -u) -ne 0 ]] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
APT_INSTALL=(apt-get install -y -q -o Dpkg::Use-Pty=0 --no-install-recommends)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
known() { apt-cache show "$1" >/dev/null 2>&1; }

BASE=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64
      binutils-mingw-w64-i686 wine wine64)
missing=()
for p in "${BASE[@]}"; do installed "$p" || missing+=("$p"); done
want32=0
installed wine32:i386 || want32=1

if [[ ${#missing[@]} -eq 0 && $want32 -eq 0 ]]; then
    echo "install-windows-tools: everything is installed"
    exit 0
fi

refresh=0
if [[ $want32 -eq 1 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "install-windows-tools: adding the i386 architecture"
    $SUDO dpkg --add-architecture i386
    refresh=1
fi
for p in "${missing[@]}"; do known "$p" || refresh=1; done
[[ $want32 -eq 1 ]] && ! known wine32:i386 && refresh=1
if [[ $refresh -eq 1 ]]; then
    echo "install-windows-tools: refreshing the package lists"
    $SUDO apt-get update -qq
fi

echo "install-windows-tools: installing ${missing[*]} $([[ $want32 -eq 1 ]] && echo wine32:i386)"
if [[ $want32 -eq 1 ]] && $SUDO "${APT_INSTALL[@]}" "${missing[@]}" wine32:i386 >/dev/null; then
    :
else
    [[ ${#missing[@]} -gt 0 ]] && $SUDO "${APT_INSTALL[@]}" "${missing[@]}" >/dev/null
    if [[ $want32 -eq 1 ]]; then
        echo "install-windows-tools: WARNING: wine32:i386 could not be installed;" \
             "the 32-bit DLL will not be run under Wine" >&2
    fi
fi
echo "install-windows-tools: ready"
