#!/usr/bin/env bash
# The Windows stage: cross-builds divor.dll for 64-bit and 32-bit Windows,
# checks its export and import tables, and runs the Windows test programs
# under Wine against virtual readers served on this machine.
#
#   bash scripts/install-windows-tools.sh && bash scripts/windows-test.sh
#
# Environment: DIVOR_JOBS (default: the number of processors) limits the
# parallel build jobs; DIVOR_WIN_BUILD (default build/) is where the cross builds,
# the host build and the private Wine prefix go.
#
# The serial readers reach Wine through HKLM\Software\Wine\Ports (COMn =
# /dev/pts/N); the USB reader through the dosdevices link rudur0, so that
# \\.\rudur0 opens the virtual reader's packet pseudo-terminal; the
# network readers are the virtual reader's TCP servers on the loopback. Everything
# started here (the virtual readers, wineserver) is ended on the way out.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${DIVOR_WIN_BUILD:-$ROOT/build}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
JOBS=${DIVOR_JOBS:-$(nproc 2>/dev/null || echo 2)}
PREFIX=$BUILD/wine-prefix
HOST_BUILD=$BUILD/win-host
HOST_PID=
WINE_STARTED=0
PASSED=0
FAILED=0
SKIPPED=0
BUILD_PIDS=()

export WINEPREFIX=$PREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY

log() { echo "windows-test: $*"; }

cleanup() {
    local pid
    for pid in "${BUILD_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    BUILD_PIDS=()
    if [[ $WINE_STARTED -eq 1 ]]; then
        wineserver -k >/dev/null 2>&1 || true
        wineserver -w >/dev/null 2>&1 || true
    fi
    if [[ -n $HOST_PID ]]; then
        kill "$HOST_PID" 2>/dev/null || true
        wait "$HOST_PID" 2>/dev/null || true
        HOST_PID=
    fi
}
trap cleanup EXIT

# Stops at once with the reason; the closing line counts it as a failure.
die() {
    echo "windows-test: FAILED: $*" >&2
    echo "windows: $PASSED passed, $((FAILED + 1)) failed, $SKIPPED skipped"
    exit 1
}

check() {  # name, then the command; counts the outcome
    local name=$1
    shift
    if "$@"; then
        PASSED=$((PASSED + 1))
        log "ok   $name"
    else
        FAILED=$((FAILED + 1))
        log "FAIL $name"
    fi
}

for tool in x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump \
            i686-w64-mingw32-objdump wine wineserver cmake; do
    command -v "$tool" >/dev/null || die "$tool is not installed (run scripts/install-windows-tools.sh)"
done

# ------------------------------------------------------------- builds
build_windows() {  # bits
    local dir=$BUILD/mingw$1
    cmake -S "$ROOT" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw$1.cmake" \
          -DCMAKE_BUILD_TYPE=Release >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$JOBS" >"$dir.build.log" 2>&1 || { tail -n 60 "$dir.build.log"; return 1; }
}

log "cross-building divor.dll (64-bit and 32-bit) and the virtual readers"
mkdir -p "$BUILD/mingw64" "$BUILD/mingw32" "$HOST_BUILD"
build_windows 64 & b64=$!
build_windows 32 & b32=$!
BUILD_PIDS=("$b64" "$b32")
( cmake -S "$ROOT" -B "$HOST_BUILD" -DCMAKE_BUILD_TYPE=Debug -DDIVOR_BUILD_TESTS=OFF \
        -DDIVOR_BUILD_CLI=OFF >"$HOST_BUILD.configure.log" 2>&1 &&
  cmake --build "$HOST_BUILD" -j "$JOBS" --target divor-win-host >"$HOST_BUILD.build.log" 2>&1 ) ||
    { cat "$HOST_BUILD.configure.log"; tail -n 60 "$HOST_BUILD.build.log"; die "the virtual readers did not build"; }
wait $b64 || die "the 64-bit cross build failed"
wait $b32 || die "the 32-bit cross build failed"
BUILD_PIDS=()

# The pseudo-terminals cannot keep the parity-enable bit; this wrapper, put
# into both Wine loaders, lets Wine's SetCommState of even parity through
# (tests/win/pty_parity.c). $LIB picks the build of the loader's word size.
SHIM=$BUILD/wine-shim
SHIM_FLAGS=(-O2 -shared -fPIC -nostdlib -fno-stack-protector -Wall -Wextra -Werror)
mkdir -p "$SHIM/lib/x86_64-linux-gnu" "$SHIM/lib/i386-linux-gnu"
gcc "${SHIM_FLAGS[@]}" -o "$SHIM/lib/x86_64-linux-gnu/libptyparity.so" \
    "$ROOT/tests/win/pty_parity.c" -lc || die "the line-settings wrapper did not build"
if [[ -f /lib/i386-linux-gnu/libc.so.6 ]]; then
    gcc -m32 "${SHIM_FLAGS[@]}" -o "$SHIM/lib/i386-linux-gnu/libptyparity.so" \
        "$ROOT/tests/win/pty_parity.c" /lib/i386-linux-gnu/libc.so.6 ||
        die "the 32-bit line-settings wrapper did not build"
fi

# --------------------------------------------- export and import tables
DEF_NAMES=$(awk '/^EXPORTS/ {on = 1; next} on && NF {print $1}' "$ROOT/src/exports/divor.def" | sort)

exports_match() {  # bits
    local dll=$BUILD/mingw$1/divor.dll names
    names=$("${2}-objdump" -p "$dll" |
        awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^[ \t]*\[/ {print $NF; next} on {on = 0}' |
        sort)
    if [[ "$names" != "$DEF_NAMES" ]]; then
        echo "exports of $dll differ from src/exports/divor.def:"
        diff <(echo "$DEF_NAMES") <(echo "$names")
        return 1
    fi
}

imports_are_system() {  # bits
    local dll=$BUILD/mingw$1/divor.dll imports bad
    imports=$("${2}-objdump" -p "$dll" | awk '/DLL Name:/ {print $3}')
    log "mingw$1/divor.dll imports: $(echo $imports)"
    bad=$(echo "$imports" | grep -viE '^(kernel32|msvcrt|user32|advapi32|ntdll|ws2_32|api-ms-win-[a-z0-9-]+)\.dll$' || true)
    if [[ -n $bad ]]; then
        echo "mingw$1/divor.dll needs DLLs that do not come with Windows: $bad"
        return 1
    fi
}

check "64-bit exports = divor.def" exports_match 64 x86_64-w64-mingw32
check "32-bit exports = divor.def" exports_match 32 i686-w64-mingw32
check "64-bit imports only system DLLs" imports_are_system 64 x86_64-w64-mingw32
check "32-bit imports only system DLLs" imports_are_system 32 i686-w64-mingw32

# ------------------------------------------------------------- Wine
log "preparing the Wine prefix $PREFIX"
WINE_STARTED=1
if [[ ! -f $PREFIX/system.reg ]]; then
    rm -rf "$PREFIX"
    timeout 300 wineboot -i >"$BUILD/wineboot.log" 2>&1 ||
        { cat "$BUILD/wineboot.log"; die "Wine cannot start on this machine (wineboot -i failed)"; }
fi
timeout 120 wine cmd /c exit >/dev/null 2>&1 || die "Wine cannot start on this machine (wine cmd failed)"

# The virtual readers; their lines name the pseudo-terminals.
HOST_OUT=$BUILD/win-host.out
"$HOST_BUILD/tests/win/divor-win-host" --seconds 900 --trace "$BUILD/win-host.trace" \
    >"$HOST_OUT" 2>&1 &
HOST_PID=$!
for _ in $(seq 100); do
    grep -q '^READY$' "$HOST_OUT" && break
    kill -0 "$HOST_PID" 2>/dev/null || break
    sleep 0.1
done
grep -q '^READY$' "$HOST_OUT" || { cat "$HOST_OUT"; die "the virtual readers did not start"; }
cat "$HOST_OUT"

REG=$BUILD/win-ports.reg
{
    printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
    while read -r name tty; do
        [[ $name == COM* ]] && printf '"%s"="%s"\r\n' "$name" "$tty"
    done <"$HOST_OUT"
} >"$REG"
timeout 120 wine regedit /S "Z:${REG//\//\\}" >/dev/null 2>&1 || die "cannot write the Wine port settings"
# The serial ports are mapped when Wine's mount manager starts.
wineserver -k >/dev/null 2>&1
wineserver -w >/dev/null 2>&1
USB_TTY=$(awk '$1 == "USB0" {print $2}' "$HOST_OUT")
[[ -n $USB_TTY && -c $USB_TTY ]] || die "the USB reader's pseudo-terminal '$USB_TTY' is not there"
ln -sfn "$USB_TTY" "$PREFIX/dosdevices/rudur0"
TEST_ARGS=()
grep -q '^COM3 ' "$HOST_OUT" && TEST_ARGS=(--mem COM3)
# The readers behind the virtual reader's own TCP servers on the loopback
# address (rfc2217:// and socket://), opened through Winsock.
for url in $(awk '$1 == "NET" {print $2}' "$HOST_OUT"); do TEST_ARGS+=(--net "$url"); done

winpath() { local p=${1//\//\\}; echo "Z:$p"; }

run_windows_tests() {  # bits
    local dir=$BUILD/mingw$1 out=$BUILD/wintest$1.log rc
    log "running the $1-bit Windows tests under Wine"
    LD_PRELOAD="$SHIM/\$LIB/libptyparity.so" timeout 300 wine "$dir/tests/win/divor_wintest.exe" "$(winpath "$dir/divor.dll")" \
        "${TEST_ARGS[@]}" >"$out" 2>&1
    rc=$?
    tr -d '\r' <"$out" | sed "s/^/  [$1-bit] /"
    if [[ $rc -eq 124 ]]; then
        echo "the $1-bit Windows tests did not end within 300 s"
        return 1
    fi
    tail -n 1 "$out" | tr -d '\r' | grep -Eq '^[0-9]+ passed, 0 failed$' && [[ $rc -eq 0 ]]
}

run_import_library() {  # bits
    local dir=$BUILD/mingw$1 out rc
    out=$(cd "$dir" && WINEPATH=$(winpath "$dir") timeout 120 wine "$dir/tests/win/divor_implib.exe" 2>&1)
    rc=$?
    echo "$out" | tr -d '\r' | sed "s/^/  [$1-bit] /"
    [[ $rc -eq 0 ]]
}

# A started Wine checks the ports it was given before any test relies on them.
timeout 120 wine cmd /c exit >/dev/null 2>&1 || die "Wine cannot start on this machine"
for name in $(awk '$1 ~ /^COM/ {print $1}' "$HOST_OUT"); do
    tty=$(awk -v n="$name" '$1 == n {print $2}' "$HOST_OUT")
    link=$PREFIX/dosdevices/$(echo "$name" | tr 'A-Z' 'a-z')
    [[ $(readlink "$link") == "$tty" ]] || die "Wine did not map $name to $tty ($(ls -l "$link" 2>&1))"
done

check "64-bit Windows tests" run_windows_tests 64
check "64-bit import library" run_import_library 64

if dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
    check "32-bit Windows tests" run_windows_tests 32
    check "32-bit import library" run_import_library 32
else
    echo "windows-test: ******************************************************************"
    echo "windows-test: SKIPPED: the 32-bit DLL was not run: wine32 (i386) is not installed"
    SKIPPED=$((SKIPPED + 2))
    echo "windows-test: ******************************************************************"
fi

cleanup
echo "windows: $PASSED passed, $FAILED failed, $SKIPPED skipped"
[[ $FAILED -eq 0 ]]
