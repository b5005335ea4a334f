#!/usr/bin/env bash
# solmara-cli through the qt backend against slm-bluez-peer, run by contract/private_bus.sh: the
# band named by --device in whatever state it is.
#   qt_chooser.sh CLI PEER SMALL_PACKAGE WORK_DIR
# - waiting in its bootloader at the address + 1: flash writes it there; send, power-off and
#   monitor say so and name flash, without trying to connect;
# - held connected by another program (BlueZ: Connected true, no advertisement): every command
#   names it and `bluetoothctl disconnect`; Device1.Disconnect (what bluetoothctl sends) frees it;
# - taken by another program each time it restarts: the flash names the bootloader taken.
set -euo pipefail
CLI=$1 PEER=$2 SMALL=$3 WORK=$4
mkdir -p "$WORK"
BAND=C0:11:22:33:44:55 BOOT=C0:11:22:33:44:56
PEER_ARGS=()
source "$(dirname "$0")/peer.sh"
echo "{\"band\": {\"address\": \"$BAND\"}}" > "$WORK/band.json"
echo "{\"band\": {\"address\": \"$BAND\", \"start_in_bootloader\": true}}" > "$WORK/waiting.json"

# expect RC NAME TEXT CLI-ARGS...: the command exits RC and its output holds TEXT.
expect() {
    local want=$1 name=$2 text=$3; shift 3
    local rc=0
    timeout 60 "$CLI" "$@" > "$WORK/out" 2> "$WORK/err" || rc=$?
    [ "$rc" -ne 124 ] || fail "$name: still running after 60 s"
    [ "$rc" -eq "$want" ] || fail "$name: exit $rc, expected $want: $(cat "$WORK/out" "$WORK/err")"
    grep -qF -- "$text" "$WORK/out" "$WORK/err" || fail "$name: no '$text' in: $(cat "$WORK/out" "$WORK/err")"
    echo "ok: $name"
}

# ---- waiting in its bootloader -----------------------------------------------------------
start_peer --sim-config "$WORK/waiting.json"
expect 0 "flash a band waiting in its bootloader" \
    "バンド $BAND はブートローダで待機中です → DfuTarg ($BOOT) に書き込みます" \
    flash "$SMALL" --device "$BAND" --seconds 4
grep -qF "接続: DfuTarg [$BOOT]" "$WORK/out" || fail "flash: not written at $BOOT: $(cat "$WORK/out")"
waiting="バンド $BAND はブートローダで待機中です: DfuTarg ($BOOT)。solmara-cli flash PACKAGE --device $BAND で書き込んでください"
stop_peer
for cmd in "send vib on" "power-off" "monitor --seconds 2"; do
    start_peer --sim-config "$WORK/waiting.json"
    # shellcheck disable=SC2086
    expect 1 "$cmd: the band waits in its bootloader" "$waiting" $cmd --device "$BAND"
    ! grep -q "connect" "$WORK/err" || fail "$cmd: tried to connect: $(cat "$WORK/err")"
    stop_peer
done

# ---- held by another program -------------------------------------------------------------
held="Q7K-05-M220 ($BAND) は別のプログラムが接続中です: そのプログラムを終了するか、bluetoothctl disconnect $BAND で切断してください"
start_peer --sim-config "$WORK/band.json" --held-by-other "$BAND"
expect 0 "scan lists the band held" "[他のプログラムが接続中] Q7K-05-M220  ($BAND)" scan --seconds 2
# --seconds 30: the scan of flash, send and power-off would wait that long for a band it awaits.
for cmd in "flash $SMALL --seconds 30" "send vib on --seconds 30" "power-off --seconds 30" \
    "monitor --seconds 2"; do
    # shellcheck disable=SC2086
    expect 1 "${cmd%% *}: the band is held by another program" "$held" $cmd --device "$BAND"
done
# What bluetoothctl disconnect does: Device1.Disconnect. Then the band advertises again.
dbus-send --system --print-reply --dest=org.bluez "/org/bluez/hci0/dev_${BAND//:/_}" \
    org.bluez.Device1.Disconnect > /dev/null
expect 0 "send once the other program let go" "✅ コマンドを送信しました" send --device "$BAND" vib on
stop_peer

# ---- taken by another program as it restarts ---------------------------------------------
start_peer --sim-config "$WORK/band.json" --held-after-reset "$BAND"
expect 1 "flash: the bootloader is taken by another program" \
    "($BOOT) は別のプログラムが接続中です" \
    flash "$SMALL" --device "$BAND" --seconds 4
grep -Eq "バンド $BAND のブートローダ DFU[0-9A-F]+-1 \($BOOT\) は別のプログラムが接続中です" "$WORK/err" ||
    fail "taken: the bootloader is not named by the name this run gave it: $(cat "$WORK/err")"
grep -qF "bluetoothctl disconnect $BOOT" "$WORK/err" || fail "taken: no way out named: $(cat "$WORK/err")"
stop_peer
echo "ALL QT CHOOSER OK"
