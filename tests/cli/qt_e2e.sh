#!/usr/bin/env bash
# solmara-cli end to end through the qt backend: Qt Bluetooth against slm-bluez-peer (a BlueZ
# look-alike serving the simulated band) on a private bus, run by contract/private_bus.sh.
#   qt_e2e.sh CLI PEER PACKAGE WORK_DIR
# `scan` finds the band by its late name; `flash` writes the package (buttonless entry and
# bootloader search included), to one band and to two bands at once; every missing piece of
# the stack is one line and exit 1.
set -euo pipefail
CLI=$1 PEER=$2 PKG=$3 WORK=$4
mkdir -p "$WORK"
PEER_ARGS=()
source "$(dirname "$0")/peer.sh"

# expect_error NAME EXPECTED-TEXT [env...] : `scan --seconds 2` fails with exit 1, its reason and
# the hint to run doctor (with --json: one object).
# A hang is caught by the 20 s bound; how fast it fails is a benchmark's business, not a test's
# (a loaded machine starts Qt slowly).
expect_error() {
    local name=$1 text=$2; shift 2
    local rc=0
    timeout 20 env "$@" "$CLI" scan --seconds 2 > "$WORK/out" 2> "$WORK/err" || rc=$?
    [ "$rc" -ne 124 ] || fail "$name: still running after 20 s"
    [ "$rc" -eq 1 ] || fail "$name: exit $rc, expected 1: $(cat "$WORK/out" "$WORK/err")"
    grep -q -- "$text" "$WORK/err" || fail "$name: no '$text' in: $(cat "$WORK/err")"
    # The reason, then the station's hint: doctor tells what is wrong with it.
    [ "$(grep -vc '^$' "$WORK/err")" -eq 2 ] || fail "$name: not two lines: $(cat "$WORK/err")"
    head -1 "$WORK/err" | grep -q -- "^❌ .*$text" || fail "$name: reason: $(cat "$WORK/err")"
    tail -1 "$WORK/err" | grep -q -- "solmara-cli doctor" || fail "$name: hint: $(cat "$WORK/err")"
    rc=0
    timeout 20 env "$@" "$CLI" scan --seconds 2 --json > "$WORK/out" 2> "$WORK/err" || rc=$?
    [ "$rc" -eq 1 ] && [ "$(wc -l < "$WORK/out")" -eq 1 ] &&
        grep -q '"hint":"[^"]*solmara-cli doctor' "$WORK/out" && grep -q '"ok":false' "$WORK/out" &&
        grep -q '"type":"scan"' "$WORK/out" || fail "$name --json: exit $rc: $(cat "$WORK/out")"
    echo "ok: $name"
}

# ---- scan and flash --------------------------------------------------------------------
start_peer
"$CLI" scan --seconds 2 --json > "$WORK/scan.json" || fail "scan: $(cat "$WORK/scan.json")"
grep -q '"address":"C4:7A:1E:05:22:0A".*"name":"Q7K-05-M220"\|"name":"Q7K-05-M220".*"address":"C4:7A:1E:05:22:0A"' \
    "$WORK/scan.json" || fail "scan: band missing or unnamed: $(cat "$WORK/scan.json")"
grep -q '"address":"7A:0C:52:E1:94:02"' "$WORK/scan.json" || fail "scan: unnamed device missing"
# BlueZ's alias of an unnamed device (its address with dashes) is no name.
if grep -q '7A-0C-52-E1-94-02' "$WORK/scan.json"; then
    fail "scan: an unnamed device is named by its alias: $(cat "$WORK/scan.json")"
fi
echo "ok: scan"

"$CLI" flash "$PKG" --json > "$WORK/flash.json" 2> "$WORK/flash.err" ||
    fail "flash: $(tail -5 "$WORK/flash.json") $(cat "$WORK/flash.err")"
tail -1 "$WORK/flash.json" | grep -q '"event":"result","ok":true' || fail "flash: $(tail -3 "$WORK/flash.json")"
grep -Eq '候補: DFU[0-9A-F]+-1 ' "$WORK/flash.json" || fail "flash: no bootloader search: $(cat "$WORK/flash.json")"
echo "ok: flash"
stop_peer

# ---- two bands at once -----------------------------------------------------------------
# Each band is a device of its own (and so is its bootloader, at address + 1); both are
# written at the same time, over links open side by side, and run the package's firmware
# afterwards, as the look-alike tells when it stops.
A=C4:7A:1E:05:22:10 B=C4:7A:1E:05:22:20
echo "{\"bands\": [{\"name\": \"Q7K-05-M221\", \"address\": \"$A\"},
           {\"name\": \"Q7K-05-M222\", \"address\": \"$B\"}]}" > "$WORK/two.json"
version=$("$CLI" check "$PKG" --json | grep -o '"firmware_version":"[^"]*"' | cut -d'"' -f4)
[ -n "$version" ] || fail "check: no firmware version in $PKG"
start_peer --sim-config "$WORK/two.json"
"$CLI" flash "$PKG" --device "$A" --device "$B" --seconds 2 --json > "$WORK/two.jsonl" 2> "$WORK/two.err" ||
    fail "two bands: $(grep -v progress "$WORK/two.jsonl" | tail -5) $(cat "$WORK/two.err")"
tail -1 "$WORK/two.jsonl" | grep -q '"event":"summary","failed":0,"ok":true,"written":2' ||
    fail "two bands: $(tail -1 "$WORK/two.jsonl")"
first_result=$(grep -m1 -n '"event":"result"' "$WORK/two.jsonl" | cut -d: -f1)
for band in "$A" "$B"; do
    grep -q "\"address\":\"$band\",\"event\":\"result\",\"ok\":true" "$WORK/two.jsonl" ||
        fail "two bands: no ok result for $band"
    # Each band is written in its own bootloader, the device at its address + 1 (under the
    # name the line gave it).
    bootloader=${band%?}1
    grep -q "\"address\":\"$band\",\"event\":\"log\",\"text\":\"[^\"]*DFU[0-9A-F]*-[12] \[$bootloader\]" \
        "$WORK/two.jsonl" || fail "two bands: $band not written in its bootloader $bootloader"
    # Both transfers were under way before either ended.
    image=$(grep -m1 -n "\"address\":\"$band\",\"event\":\"phase\",\"phase\":\"image\"" \
        "$WORK/two.jsonl" | cut -d: -f1)
    [ -n "$image" ] && [ "$image" -lt "$first_result" ] || fail "two bands: $band was written alone"
done
stop_peer
for band in "$A" "$B"; do
    grep -qx "band $band firmware $version updates 1" "$WORK/peer.out" ||
        fail "two bands: $band does not run $version: $(cat "$WORK/peer.out")"
done
echo "ok: two bands at once"

# ---- a stack that is not there ---------------------------------------------------------
expect_error "BlueZ not running" "BlueZ is not running"
start_peer --no-adapter
expect_error "no adapter" "no Bluetooth adapter"
stop_peer
echo '{"adapter":{"adapter_off":true}}' > "$WORK/off.json"
start_peer --sim-config "$WORK/off.json"
expect_error "adapter powered off" "adapter is powered off"
stop_peer
expect_error "no system bus" "no D-Bus system bus" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/no-such-bus"

# Permission refused: a bus whose policy (like BlueZ's own bluetooth.conf for a user outside
# its groups) denies messages to org.bluez.
start_deny_bus
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/deny-bus" start_peer
expect_error "permission refused" "permission refused" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/deny-bus"
stop_peer
stop_deny_bus
echo "ALL QT E2E OK"
