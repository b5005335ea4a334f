#!/usr/bin/env bash
# solmara-cli through the qt backend against a look-alike with bluetoothd 5.66's habits (records
# that expire, service lists merged with the resolved GATT services, RSSI invalidated when a
# discovery stops, Discovering that falls late, connects that abort), run by
# contract/private_bus.sh.
#   qt_bluez566.sh CLI PEER PACKAGE SMALL_PACKAGE WORK_DIR
# SMALL_PACKAGE serves the flashes that test the connect road, not the transfer.
set -euo pipefail
CLI=$1 PEER=$2 PKG=$3 SMALL=$4 WORK=$5
mkdir -p "$WORK"
BAND=C4:7A:1E:05:22:0A BOOT=C4:7A:1E:05:22:0B
PEER_ARGS=(--bluez566 --record-expiry 2)
source "$(dirname "$0")/peer.sh"
connect_calls() { grep '^connect calls ' "$WORK/peer.out" | awk '{print $3}'; }
version=$("$CLI" check "$PKG" --json | grep -o '"firmware_version":"[^"]*"' | cut -d'"' -f4)

# ---- a band the adapter has never heard, and one it heard before its record expired ---------
start_peer
"$CLI" monitor --device "$BAND" --seconds 5 > "$WORK/monitor.out" 2> "$WORK/monitor.err" ||
    fail "monitor --device as the first command: $(cat "$WORK/monitor.err")"
[ -s "$WORK/monitor.out" ] || fail "monitor --device: nothing recorded"
# --seconds count the stream: hearing the band and connecting to it come on top.
span=$(grep -o '"t":[0-9.]*' "$WORK/monitor.out" | cut -d: -f2 | sed -n '1p;$p' | tr '\n' ' ' |
    awk '{printf "%d", ($2 - $1) * 10}')
[ "$span" -ge 40 ] || fail "monitor --device --seconds 5: only $span tenths of a second recorded"
echo "ok: monitor --device as the first command"
# After a session BlueZ lists the band's GATT services (DFU among them) with its record.
"$CLI" send rate 50 > "$WORK/send.out" 2> "$WORK/send.err" ||
    fail "send after a monitor session: $(cat "$WORK/send.out" "$WORK/send.err")"
echo "ok: send without --device after a monitor session"
sleep 2.5  # every record has expired
"$CLI" flash "$PKG" --verify --json > "$WORK/flash.jsonl" 2> "$WORK/flash.err" ||
    fail "flash --verify: $(grep -v progress "$WORK/flash.jsonl" | tail -5) $(cat "$WORK/flash.err")"
tail -1 "$WORK/flash.jsonl" | grep -q '"event":"result","ok":true' || fail "flash: $(tail -3 "$WORK/flash.jsonl")"
grep -Eq "候補: DFU[0-9A-F]+-1 \[$BOOT\]" "$WORK/flash.jsonl" || fail "flash: not written in its bootloader"
grep -q '起動確認: 通常デバイスを検出しました' "$WORK/flash.jsonl" || fail "flash --verify: no boot check"
echo "ok: flash --verify"
# The written band lists as running; its bootloader, silent now but remembered, not at all.
"$CLI" scan --seconds 2 --json > "$WORK/scan.json" || fail "scan: $(cat "$WORK/scan.json")"
grep "\"address\":\"$BAND\"" "$WORK/scan.json" | grep -q '"is_dfu":false' ||
    fail "scan after the flash: band missing or in DFU mode: $(cat "$WORK/scan.json")"
! grep -q "$BOOT" "$WORK/scan.json" || fail "scan after the flash: the silent bootloader is listed"
echo "ok: scan after the flash"
stop_peer
grep -qx "band $BAND firmware $version updates 1" "$WORK/peer.out" || fail "band: $(cat "$WORK/peer.out")"

# ---- connects that abort -------------------------------------------------------------------
for n in 1 2 5; do
    start_peer --abort-connects "$n"
    rc=0
    "$CLI" flash "$SMALL" --seconds 2 --json > "$WORK/abort$n.jsonl" 2> "$WORK/abort$n.err" || rc=$?
    stop_peer
    echo "aborted connects $n: exit $rc, connect calls $(connect_calls)"
    if [ "$n" -lt 5 ]; then
        [ "$rc" -eq 0 ] || fail "aborted $n: $(grep -v progress "$WORK/abort$n.jsonl" | tail -3)"
        [ "$(connect_calls)" -eq $((n + 2)) ] || fail "aborted $n: $(connect_calls) connect calls"
        grep -q "(connect failed: le-connection-abort-by-local).* → 再試行します (2/3)" "$WORK/abort$n.jsonl" ||
            fail "aborted $n: the retry is not in the log"
    else
        [ "$rc" -eq 1 ] || fail "aborted $n: exit $rc"
        grep -q 'connect failed: le-connection-abort-by-local' "$WORK/abort$n.jsonl" "$WORK/abort$n.err" ||
            fail "aborted $n: BlueZ's reason is lost: $(tail -2 "$WORK/abort$n.jsonl")"
        [ "$(connect_calls)" -eq 3 ] || fail "aborted $n: $(connect_calls) connect calls"
    fi
done
echo "ok: aborted connects"

# ---- a band whose address ends in FF: its bootloader is at …:00 ----------------------------
echo '{"bands": [{"name": "Q7K-05-M221", "address": "C4:7A:1E:05:22:FF"}]}' > "$WORK/ff.json"
start_peer --sim-config "$WORK/ff.json"
"$CLI" flash "$SMALL" --device C4:7A:1E:05:22:FF --verify --json > "$WORK/ff.jsonl" 2> "$WORK/ff.err" ||
    fail "band at …:FF: $(grep -v progress "$WORK/ff.jsonl" | tail -5) $(cat "$WORK/ff.err")"
grep -Eq '候補: DFU[0-9A-F]+-1 \[C4:7A:1E:05:22:00\]' "$WORK/ff.jsonl" || fail "band at …:FF: bootloader not at …:00"
stop_peer
echo "ALL BLUEZ 5.66 E2E OK"
