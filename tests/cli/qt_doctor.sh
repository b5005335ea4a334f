#!/usr/bin/env bash
# solmara-cli doctor through the qt backend against slm-bluez-peer (a BlueZ look-alike) on a
# private bus, run by contract/private_bus.sh:
#   qt_doctor.sh CLI PEER WORK_DIR
# Each station is judged as a flash would meet it: exit 0 only when a flash could start, and
# each finding that stops it names what to do.
set -euo pipefail
CLI=$1 PEER=$2 WORK=$3
mkdir -p "$WORK"
PEER_ARGS=()
source "$(dirname "$0")/peer.sh"

# doctor_case NAME RC [TEXT...] (with the caller's environment, e.g. VAR=… doctor_case …): `doctor` (text) exits RC and says every TEXT; `doctor --json`
# exits RC too and is one object of type doctor whose "ok" matches. A hang is caught at 30 s.
doctor_case() {
    local name=$1 want=$2; shift 2
    local rc=0
    timeout 30 "$CLI" doctor > "$WORK/$name.txt" 2> "$WORK/$name.err" || rc=$?
    [ "$rc" -ne 124 ] || fail "$name: still running after 30 s"
    [ "$rc" -eq "$want" ] || fail "$name: exit $rc, expected $want: $(cat "$WORK/$name.txt" "$WORK/$name.err")"
    for text in "$@"; do
        grep -qF -- "$text" "$WORK/$name.txt" || fail "$name: no '$text' in: $(cat "$WORK/$name.txt")"
    done
    rc=0
    timeout 30 "$CLI" doctor --json > "$WORK/$name.json" 2>> "$WORK/$name.err" || rc=$?
    [ "$rc" -eq "$want" ] || fail "$name --json: exit $rc, expected $want"
    [ "$(wc -l < "$WORK/$name.json")" -eq 1 ] || fail "$name --json: not one line"
    local ok=true; [ "$want" -eq 0 ] || ok=false
    grep -q "\"ok\":$ok,\"type\":\"doctor\"" "$WORK/$name.json" ||
        fail "$name --json: $(cat "$WORK/$name.json")"
    # A station that cannot write is a failure as every command tells one: its message and what
    # to do first.
    if [ "$want" -ne 0 ]; then
        grep -qF '"hint":"' "$WORK/$name.json" && grep -qF '"kind":null' "$WORK/$name.json" &&
            grep -qF '"message":"' "$WORK/$name.json" ||
            fail "$name --json: no failure keys: $(cat "$WORK/$name.json")"
    fi
    echo "ok: $name"
}
json_has() {  # json_has NAME TEXT: the JSON of case NAME holds TEXT
    grep -qF -- "$2" "$WORK/$1.json" || fail "$1 --json: no '$2' in: $(cat "$WORK/$1.json")"
}

doctor_case "bluez not running" 1 "BlueZ is not running" "systemctl start bluetooth"
json_has "bluez not running" '"running":false'

start_peer
doctor_case "one adapter" 0 "hci0 00:1A:7D:DA:71:13" "powered" "LE (central, peripheral)" \
    "a discovery starts" "not bluetoothd" "a flash can start; adapters: hci0"
# The look-alike is no bluetoothd: its version is not made up.
json_has "one adapter" '"version":null'
json_has "one adapter" "slm-bluez-peer\",\"running\":true"
json_has "one adapter" '"blocked":false,"discoverable":false'
json_has "one adapter" '"le":true,"name":"hci0","power_state":"on","powered":true,"qt_lists":true'
stop_peer

# A daemon whose program is bluetoothd is asked its version (BlueZ tells none over D-Bus).
cp "$PEER" "$WORK/bluetoothd"
PEER="$WORK/bluetoothd" start_peer
doctor_case "bluetoothd version" 0 "BlueZ 5.66 (the running $WORK/bluetoothd --version)"
json_has "bluetoothd version" '"version":"5.66"'
stop_peer

start_peer --no-adapter
doctor_case "no adapter" 1 "no Bluetooth adapter" "bluetoothctl list"
json_has "no adapter" '"adapters":[]'
stop_peer

echo '{"adapter":{"adapter_off":true}}' > "$WORK/off.json"
start_peer --sim-config "$WORK/off.json"
doctor_case "adapter powered off" 1 "hci0 00:1A:7D:DA:71:13" "powered off" \
    "bluetoothctl power on" "org.bluez.Error.NotReady"
json_has "adapter powered off" '"power_state":"off","powered":false'
stop_peer

start_peer --blocked
doctor_case "adapter blocked" 1 "blocked (rfkill)" "rfkill unblock bluetooth"
json_has "adapter blocked" '"blocked":true'
json_has "adapter blocked" '"power_state":"off-blocked"'
stop_peer

start_peer --bredr-only
doctor_case "adapter without LE" 1 "no LE" "no Bluetooth LE"
json_has "adapter without LE" '"le":false'
stop_peer

start_peer --adapters 2
doctor_case "two adapters" 0 "hci0 00:1A:7D:DA:71:13" "hci1 00:1A:7D:DA:71:14" \
    "a flash can start; adapters: hci0, hci1"
json_has "two adapters" '"usable_adapters":["hci0","hci1"]'
stop_peer
# Qt Bluetooth missing: a stand-in libQt6Bluetooth.so.6 without Qt's symbols, as a station with a
# broken or foreign Qt would have; the backend's module does not load.
echo 'void slm_doctor_stand_in(void) {}' > "$WORK/stand_in.c"
"${CC:-cc}" -shared -fPIC -Wl,-soname,libQt6Bluetooth.so.6 -o "$WORK/libQt6Bluetooth.so.6" \
    "$WORK/stand_in.c"
start_peer
LD_LIBRARY_PATH="$WORK" doctor_case "qt bluetooth missing" 1 "could not load the Qt Bluetooth backend" \
    "libqt6bluetooth6"
json_has "qt bluetooth missing" '"module":{"error":"'
json_has "qt bluetooth missing" '"loaded":false'
stop_peer

# Permission refused: a bus whose policy (like BlueZ's own bluetooth.conf for a user outside its
# groups) denies messages to org.bluez.
start_deny_bus
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/deny-bus" start_peer
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$WORK/deny-bus" doctor_case "permission refused" 1 \
    "permission refused" "adduser \$USER bluetooth"
stop_peer
stop_deny_bus
echo "ALL QT DOCTOR OK"
