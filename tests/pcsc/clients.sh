#!/usr/bin/env bash
# Drives the PC/SC reader driver with standard clients. pcscd, on a private
# socket and configuration, loads the driver for twelve virtual readers: a
# T=0 card, an SLE4442-class card and AT88SC102- and AT88SC1604-class cards on
# serial pseudo-terminals, an SLE4428-class card on a USB packet socket, and
# one serial reader for each of the other memory-card families (and a second
# AT88SC1604-class card), which families.py takes through their commands.
# pcsc_scan, opensc-tool, scriptor and pyscard programs then use them. Everything started here is
# stopped at the end. usage: clients.sh BUILD_DIR (PCSC_TEST_LOG=FILE keeps
# pcscd's log, with every APDU, in FILE)
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: clients.sh BUILD_DIR}" && pwd)
driver=$build/pcsc/libifd-divor.so
sim=$build/divor-sim
# Debian's python3-pyscard belongs to the system's interpreter.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
passed=0
failed=0
pids=()

fail_setup() {
    echo "pcsc: cannot run: $*" >&2
    [ -f "${work:-}/pcscd.log" ] && tail -n 40 "$work/pcscd.log" >&2
    exit 1
}

cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    exec 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- 2>/dev/null
    [ -z "${PCSC_TEST_LOG:-}" ] || cp "$work/pcscd.log" "$PCSC_TEST_LOG"
    rm -rf "$work"
}

check() {  # check NAME COMMAND...: one test, its output kept in the log
    local name=$1
    shift
    if "$@" >"$work/check.log" 2>&1; then
        echo "ok   $name"
        passed=$((passed + 1))
    else
        echo "FAIL $name"
        sed 's/^/     | /' "$work/check.log"
        failed=$((failed + 1))
    fi
}

for tool in pcscd pcsc_scan opensc-tool scriptor "$py"; do
    command -v "$tool" >/dev/null || fail_setup "$tool is not installed (scripts/setup.sh installs it)"
done
"$py" -c 'import smartcard' 2>/dev/null || fail_setup "python3-pyscard is not installed"
[ -f "$driver" ] || fail_setup "the driver was not built: $driver (is libpcsclite-dev installed?)"
[ -x "$sim" ] || fail_setup "the virtual reader was not built: $sim"

work=$(mktemp -d /tmp/divor-pcsc-XXXXXX)
# pcsc_scan's ATR analysis fetches a newer card list from the network when
# an ATR is not in its cache and the cache is older than ten hours; this
# machine has no network, and the families' own ATRs are in no list. A fresh
# copy of the installed list as the cache keeps it from trying, and keeps
# the user's own cache untouched.
export XDG_CACHE_HOME=$work/cache
mkdir -p "$XDG_CACHE_HOME"
for list in /usr/share/pcsc/smartcard_list.txt /usr/local/share/pcsc/smartcard_list.txt; do
    if [ -f "$list" ]; then
        cp "$list" "$XDG_CACHE_HOME/smartcard_list.txt"
        break
    fi
done
touch "$XDG_CACHE_HOME/smartcard_list.txt"
trap cleanup EXIT
mkdir -p "$work/conf" "$work/usb"

# ------------------------------------------------------ the virtual readers
# Each reader takes insert/remove on a pipe held open here (descriptors 5-9).
start_sim() {  # start_sim NAME FD ARGS...
    local name=$1 fd=$2
    shift 2
    mkfifo "$work/$name.in"
    eval "exec $fd<>\"\$work/\$name.in\""
    "$sim" "$@" <"$work/$name.in" >"$work/$name.out" 2>&1 &
    pids+=($!)
}
start_sim t0 7 --card iso7816
t0_pid=$!
start_sim sle4442 8 --card sle4442
start_sim sle4428 9 --card sle4428 --usb 0 --dir "$work/usb"
start_sim at88sc102 6 --card at88sc102
start_sim at88sc1604 5 --card at88sc1604
# The families' readers take no commands on their input.
families=(eeprom24c16 eeprom24c64 flash45db041 card416 counter128 at88sc1604 at88sc1608)
for family in "${families[@]}"; do
    "$sim" --card "$family" </dev/null >"$work/family-$family.out" 2>&1 &
    pids+=($!)
done

serial_of() {  # the pseudo-terminal a virtual reader printed
    local i
    for i in $(seq 50); do
        if grep -q '^serial ' "$work/$1.out" 2>/dev/null; then
            awk '/^serial /{print $2; exit}' "$work/$1.out"
            return 0
        fi
        sleep 0.1
    done
    return 1
}
t0_tty=$(serial_of t0) || fail_setup "divor-sim did not start: $(cat "$work/t0.out")"
sle4442_tty=$(serial_of sle4442) || fail_setup "divor-sim did not start: $(cat "$work/sle4442.out")"
serial_of sle4428 >/dev/null || fail_setup "divor-sim did not start: $(cat "$work/sle4428.out")"
at88sc102_tty=$(serial_of at88sc102) ||
    fail_setup "divor-sim did not start: $(cat "$work/at88sc102.out")"
at88sc1604_tty=$(serial_of at88sc1604) ||
    fail_setup "divor-sim did not start: $(cat "$work/at88sc1604.out")"
family_conf=
for family in "${families[@]}"; do
    tty=$(serial_of "family-$family") ||
        fail_setup "divor-sim did not start: $(cat "$work/family-$family.out")"
    family_conf+="
FRIENDLYNAME \"divor family $family\"
DEVICENAME   $tty:9600
LIBPATH      $driver
"
done
readers=$((5 + ${#families[@]}))
for i in $(seq 50); do [ -S "$work/usb/rudur0" ] && break; sleep 0.1; done
# The T=0 reader's entry names a link to its pseudo-terminal, as a device's
# by-id link names it and goes with it: the test that takes the reader away
# and brings another one back moves the link.
ln -s "$t0_tty" "$work/t0-reader"

cat >"$work/conf/divor" <<CONF
FRIENDLYNAME "divor T0"
DEVICENAME   $work/t0-reader:9600
LIBPATH      $driver

FRIENDLYNAME "divor reader"
DEVICENAME   $sle4442_tty:9600
LIBPATH      $driver

FRIENDLYNAME "divor sle4428"
DEVICENAME   usb0:1
LIBPATH      $driver

FRIENDLYNAME "divor at88sc102"
DEVICENAME   $at88sc102_tty:9600
LIBPATH      $driver

FRIENDLYNAME "divor at88sc1604"
DEVICENAME   $at88sc1604_tty:9600
LIBPATH      $driver
$family_conf
CONF

# --------------------------------------------------------------- pcscd
# A driver built with the sanitizers needs their runtimes in pcscd.
preload=$(ldd "$driver" | awk '/lib(asan|ubsan)\.so/ {print $3}' | paste -sd: -)
DIVOR_TRACE=$work/trace.txt DIVOR_DEVICE_DIR=$work/usb LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 \
    "$py" "$here/start_pcscd.py" "$work/pcscd.comm" "$work/conf" --debug --apdu \
    >"$work/pcscd.log" 2>&1 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- &
pids+=($!)
pcscd_pid=$!
export PCSCLITE_CSOCK_NAME=$work/pcscd.comm

ready=0
for i in $(seq 100); do
    kill -0 "$pcscd_pid" 2>/dev/null || fail_setup "pcscd exited at start"
    if [ "$(timeout 5 pcsc_scan -r 2>/dev/null | grep -c 'divor ')" = "$readers" ]; then
        ready=1
        break
    fi
    sleep 0.2
done
[ "$ready" = 1 ] || fail_setup "pcscd did not list the $readers readers: $(timeout 5 pcsc_scan -r 2>&1)"
sleep 1  # pcscd powers up each card once it sees it

reader_named() {  # the full reader name pcscd gave a friendly name
    timeout 5 pcsc_scan -r 2>/dev/null | sed -n "s/^[0-9]*: \($1 [0-9A-F]\{2\} [0-9A-F]\{2\}\)$/\1/p"
}
t0_reader=$(reader_named "divor T0")

# ---------------------------------------------------------------- tests
scan_lists_readers_and_cards() {
    timeout 20 pcsc_scan -t 2 >"$work/scan.txt" 2>&1
    cat "$work/scan.txt"
    grep -q 'divor T0' "$work/scan.txt" &&
        grep -q 'divor reader' "$work/scan.txt" &&
        grep -q 'divor sle4428' "$work/scan.txt" &&
        grep -q 'ATR: 3B 02 14 50' "$work/scan.txt" &&
        grep -q 'ATR: 3B 8F 80 01 80 4F 0C A0 00 00 03 06 0F 00 00 00 00 00 00 67' "$work/scan.txt" &&
        grep -q 'ATR: 3B 8F 80 01 80 4F 0C A0 00 00 03 06 10 00 00 00 00 00 00 78' "$work/scan.txt" &&
        grep -q 'Contact (7816-10) 2WBP' "$work/scan.txt" &&
        grep -q 'Contact (7816-10) 3WBP' "$work/scan.txt"
}

opensc_reader_index() {
    opensc-tool -l 2>/dev/null | awk -v name="$t0_reader" 'index($0, name) {print $1; exit}'
}

opensc_atr() {
    local n
    n=$(opensc_reader_index) || return 1
    opensc-tool -r "$n" -a | tee /dev/stderr | grep -qi '^3b:02:14:50$'
}

# A case 4 SELECT (opensc sends it as T=0 wants it), then a READ BINARY
# answered with 256 bytes, longer than one reader block.
opensc_apdus() {
    local n out
    n=$(opensc_reader_index) || return 1
    out=$(opensc-tool -r "$n" -c default -s 00:A4:00:00:02:00:01:00 -s 00:B0:00:00:00 2>&1)
    echo "$out"
    [ "$(grep -c 'SW1=0x90, SW2=0x00' <<<"$out")" = 2 ] &&
        grep -q '^F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF' <<<"$out"
}

scriptor_with_reset() {
    local out
    out=$(timeout 20 scriptor -r "$t0_reader" "$here/t0_card.script" 2>&1)
    echo "$out"
    grep -q '3B 02 14 50' <<<"$out" &&
        [ "$(grep -c ': Normal processing' <<<"$out")" = 2 ] &&
        grep -q '^< 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 *$' <<<"$out"
}

pyscard_storage() {  # pyscard_storage READER KIND
    "$py" "$here/storage_cards.py" "$1" "$2"
}

pyscard_at88() {  # pyscard_at88 READER KIND
    "$py" "$here/at88_cards.py" "$1" "$2"
}

pyscard_families() {
    "$py" "$here/families.py" "divor family" "${families[@]}"
}

pyscard_routes() {
    "$py" "$here/routes.py" "divor at88sc102" "divor reader" "divor T0"
}

# The library's trace file (DIVOR_TRACE in pcscd's environment): the
# readers' commands, the scripts carrying a code redacted.
library_trace_file() {
    [ -s "$work/trace.txt" ] || return 1
    grep -c ' > ' "$work/trace.txt"
    grep -Eq '> ([0-9A-F]{2} ){5}2A( 2A)*$' "$work/trace.txt"
}

# The pyscard example of README.md, as it stands there.
readme_example() {
    sed -n '/^## Use the reader from PC\/SC applications/,/^## /p' "$here/../../README.md" |
        sed -n '/^```python$/,/^```$/p' | sed '1d;$d' >"$work/example.py"
    cat "$work/example.py"
    [ -s "$work/example.py" ] || return 1
    "$py" "$work/example.py" | tee "$work/example.out"
    grep -q "^3B 8F 80 01 80 4F 0C A0 00 00 03 06 0F 00 00 00 00 00 00 67$" "$work/example.out" &&
        grep -q "^48 65 6C 6C 6F 90 00$" "$work/example.out"
}

# pcsc_scan follows the events while the card leaves and comes back.
removal_and_insertion() {
    timeout 30 pcsc_scan -t 5 >"$work/events.txt" 2>&1 &
    local scan=$!
    sleep 1.5
    echo remove >&8
    sleep 1.5
    echo "insert sle4442" >&8
    wait "$scan"
    cat "$work/events.txt"
    local removed inserted
    removed=$(grep -n 'Card removed' "$work/events.txt" | head -n1 | cut -d: -f1)
    inserted=$(grep -n 'Card inserted' "$work/events.txt" | tail -n1 | cut -d: -f1)
    [ -n "$removed" ] && [ -n "$inserted" ] && [ "$inserted" -gt "$removed" ]
}

# The T=0 reader goes away (its process ends, its terminal and link with
# it) while pcscd holds it: pcscd reports no card within a few seconds. A
# new reader on the same device name then serves again, without a restart
# of pcscd.
reader_away_and_back() {
    kill "$t0_pid"
    wait "$t0_pid" 2>/dev/null
    rm -f "$work/t0-reader"
    "$py" "$here/reader_state.py" "divor T0" no-card 6 || return 1
    mkfifo "$work/t0-back.in"
    exec 4<>"$work/t0-back.in"
    "$sim" --card iso7816 <"$work/t0-back.in" >"$work/t0-back.out" 2>&1 &
    pids+=($!)
    local tty out
    tty=$(serial_of t0-back) || return 1
    ln -s "$tty" "$work/t0-reader"
    "$py" "$here/reader_state.py" "divor T0" present 3B021450 10 || return 1
    out=$(timeout 20 scriptor -r "$t0_reader" "$here/t0_card.script" 2>&1)
    echo "$out"
    [ "$(grep -c ': Normal processing' <<<"$out")" = 2 ]
}

# cmake --install puts the driver where pcscd looks for drivers and its
# entry where pcscd reads its configuration, the entry naming the driver.
# The entry is installed disabled (pcscd opens no port until the user names
# one): every directive is commented out, and uncommenting them gives a
# complete entry.
install_where_pcscd_looks() {
    local dropdir entry
    DESTDIR=$work/inst cmake --install "$build" --component pcsc || return 1
    dropdir=$(pkg-config --variable=usbdropdir libpcsclite 2>/dev/null || echo /usr/lib/pcsc/drivers)
    entry=$work/inst/etc/reader.conf.d/divor
    cat "$entry"
    [ -f "$work/inst$dropdir/serial/libifd-divor.so" ] || return 1
    if grep -Eq '^[[:space:]]*(FRIENDLYNAME|DEVICENAME|LIBPATH|CHANNELID)' "$entry"; then
        echo "the installed entry is active"
        return 1
    fi
    sed -n 's/^#\(FRIENDLYNAME\|DEVICENAME\|LIBPATH\)/\1/p' "$entry" >"$work/enabled"
    grep -q "^LIBPATH *$dropdir/serial/libifd-divor.so\$" "$work/enabled" &&
        grep -q '^DEVICENAME *[^ ]*:[0-9]*$' "$work/enabled" &&
        grep -q '^FRIENDLYNAME *"[^"]*"$' "$work/enabled"
}

check "cmake --install puts the driver and its reader.conf.d entry where pcscd looks" \
    install_where_pcscd_looks
check "pcsc_scan lists the readers, their cards and the memory cards' families" \
    scan_lists_readers_and_cards
check "opensc-tool prints the T=0 card's ATR" opensc_atr
check "opensc-tool exchanges a case 4 SELECT and a 256-byte READ BINARY" opensc_apdus
check "scriptor runs a script with reset" scriptor_with_reset
check "pyscard: SLE4442-class card on a serial reader" pyscard_storage "divor reader" sle4442
check "pyscard: SLE4428-class card on a USB reader" pyscard_storage "divor sle4428" sle4428
check "pyscard: AT88SC102-class zone rewritten after the code and the erase key" \
    pyscard_at88 "divor at88sc102" at88sc102
check "pyscard: AT88SC1604-class zone rewritten after its codes" \
    pyscard_at88 "divor at88sc1604" at88sc1604
check "pyscard: every memory-card family's answer to reset and main commands, right and wrong" \
    pyscard_families
check "pyscard: the driver's other routes (select type, raised write, fuse contact, error counter, extended APDU)" \
    pyscard_routes
check "the library's trace file redacts the codes" library_trace_file
check "the pyscard example of README.md" readme_example
check "pcsc_scan sees the card removed and inserted" removal_and_insertion
check "a T=0 reader that goes away reports no card soon and serves again when back" \
    reader_away_and_back

if grep -qE 'AddressSanitizer|runtime error:' "$work/pcscd.log"; then
    echo "FAIL the sanitizers reported inside pcscd:"
    grep -E -A20 'AddressSanitizer|runtime error:' "$work/pcscd.log" | head -n 60
    failed=$((failed + 1))
fi
kill -0 "$pcscd_pid" 2>/dev/null || {
    echo "FAIL pcscd is no longer running"
    tail -n 40 "$work/pcscd.log"
    failed=$((failed + 1))
}
[ "$failed" = 0 ] || { echo "--- pcscd log (tail)"; tail -n 60 "$work/pcscd.log"; }
echo "pcsc: $passed passed, $failed failed"
[ "$failed" = 0 ]
