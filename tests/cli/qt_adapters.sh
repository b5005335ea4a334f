#!/usr/bin/env bash
# solmara-cli with two adapters through the qt backend: the BlueZ look-alike serves hci0 and
# hci1, and pulls hci1 once its links have carried some of the image (on a private bus, run by
# contract/private_bus.sh).
#   qt_adapters.sh CLI PEER PACKAGE WORK_DIR
# `scan --adapter all` hears each band once, on the adapter that hears it best; `flash --all
# --adapter all` writes each band through that adapter: hci0's bands are written, hci1's fail
# with a reason that names hci1 and the hint to plug it back; the run ends (no hang) and the
# run record names each band's adapter.
set -euo pipefail
CLI=$1 PEER=$2 PKG=$3 WORK=$4
mkdir -p "$WORK"
PEER_ARGS=(--adapters 2)
source "$(dirname "$0")/peer.sh"

A=C4:7A:1E:05:22:10 B=C4:7A:1E:05:22:20 C=C4:7A:1E:05:22:30 D=C4:7A:1E:05:22:40
cat > "$WORK/two.json" <<JSON
{"bands": [{"name": "Q7K-05-M221", "address": "$A", "reach": {"hci0": -50, "hci1": -80}},
           {"name": "Q7K-05-M222", "address": "$B", "reach": {"hci0": -55}},
           {"name": "Q7K-05-M223", "address": "$C", "reach": {"hci0": -85, "hci1": -50}},
           {"name": "Q7K-05-M224", "address": "$D", "reach": {"hci1": -52}}]}
JSON

start_peer --sim-config "$WORK/two.json"
"$CLI" scan --seconds 2 --adapter all --json > "$WORK/scan.json" || fail "scan: $(cat "$WORK/scan.json")"
for want in "$A hci0" "$B hci0" "$C hci1" "$D hci1"; do
    set -- $want
    [ "$(grep -c "\"address\":\"$1\"" "$WORK/scan.json")" -eq 1 ] || fail "scan: $1 not once: $(cat "$WORK/scan.json")"
    grep -q "\"adapter\":\"$2\",\"address\":\"$1\"" "$WORK/scan.json" || fail "scan: $1 not on $2: $(cat "$WORK/scan.json")"
done
echo "ok: scan over two adapters"
stop_peer

start_peer --sim-config "$WORK/two.json" --remove-adapter hci1 --after-bytes 30000
rm -f "$WORK/run.jsonl"  # a record of an earlier run would make the line skip its bands
rc=0
timeout 240 "$CLI" flash "$PKG" --all --adapter all --seconds 2 --json --report "$WORK/run.jsonl" \
    > "$WORK/flash.jsonl" 2> "$WORK/flash.err" || rc=$?
[ "$rc" -ne 124 ] || fail "flash: still running after 240 s"
[ "$rc" -eq 1 ] || fail "flash: exit $rc, expected 1: $(grep -v progress "$WORK/flash.jsonl" | tail -5)"
grep -q 'hci1 removed' "$WORK/peer.err" || fail "hci1 was never pulled: $(cat "$WORK/peer.err")"
tail -1 "$WORK/flash.jsonl" | grep -q '"event":"summary","failed":2,"ok":false,"written":2' ||
    fail "flash: $(tail -1 "$WORK/flash.jsonl")"
for band in "$A" "$B"; do
    grep -q "\"address\":\"$band\",\"event\":\"result\",\"ok\":true" "$WORK/flash.jsonl" ||
        fail "flash: $band on hci0 not written: $(grep "\"address\":\"$band\",\"event\":\"result\"" "$WORK/flash.jsonl")"
    grep -q "\"adapter\":\"hci0\",\"address\":\"$band\"" "$WORK/run.jsonl" || fail "record: $band not on hci0"
done
for band in "$C" "$D"; do
    result=$(grep "\"address\":\"$band\",\"event\":\"result\"" "$WORK/flash.jsonl") || fail "flash: no result for $band"
    echo "$result" | grep -q '"ok":false' || fail "flash: $band on the pulled hci1 was written"
    echo "$result" | grep -q 'adapter hci1 was removed' || fail "flash: $band's reason names no adapter: $result"
    echo "$result" | grep -q 'アダプタを挿し直し' || fail "flash: $band's hint: $result"
    grep -q "\"adapter\":\"hci1\",\"address\":\"$band\"" "$WORK/run.jsonl" || fail "record: $band not on hci1"
done
stop_peer
version=$("$CLI" check "$PKG" --json | grep -o '"firmware_version":"[^"]*"' | cut -d'"' -f4)
for band in "$A" "$B"; do
    grep -qx "band $band firmware $version updates 1" "$WORK/peer.out" ||
        fail "$band does not run $version: $(cat "$WORK/peer.out")"
done
echo "ok: hci1 pulled mid-run fails only its own bands"

# hci0 switched off in the middle of a flash (Powered turns false after its links drop): exit 1,
# the ❌ line names the adapter switched off, the hint points to doctor, the record says the same,
# and the band keeps its firmware.
echo "{\"bands\": [{\"name\": \"Q7K-05-M221\", \"address\": \"$A\"}],
       \"adapter\": {\"off_after_bytes\": 30000}}" > "$WORK/off.json"
rm -f "$WORK/off.jsonl"
start_peer --sim-config "$WORK/off.json"
rc=0
timeout 240 "$CLI" flash "$PKG" --device "$A" --adapter hci0 --seconds 2 --report "$WORK/off.jsonl" \
    > "$WORK/off.out" 2> "$WORK/off.err" || rc=$?
stop_peer
[ "$rc" -eq 1 ] || fail "off: exit $rc, expected 1: $(tail -5 "$WORK/off.out") $(cat "$WORK/off.err")"
grep -q 'hci0 powered off' "$WORK/peer.err" || fail "off: hci0 was never switched off: $(cat "$WORK/peer.err")"
grep -q '^❌ BleError: Bluetooth アダプタ hci0 の電源が切れました (adapter hci0 was powered off): ' "$WORK/off.err" ||
    fail "off: $(cat "$WORK/off.err")"
grep -q '^Bluetooth アダプタの電源が切れました。アダプタの電源を入れ、solmara-cli doctor で' "$WORK/off.err" ||
    fail "off: hint: $(cat "$WORK/off.err")"
grep -q '"result":"failed".*"reason":"BleError: Bluetooth アダプタ hci0 の電源が切れました' "$WORK/off.jsonl" ||
    fail "off: record: $(cat "$WORK/off.jsonl")"
grep -q "band $A firmware .* updates 0" "$WORK/peer.out" || fail "off: band: $(cat "$WORK/peer.out")"
echo "ok: hci0 switched off mid-flash is named"
echo "ALL QT ADAPTER TESTS OK"
