#!/usr/bin/env bash
# The end of a flash through Qt on the BlueZ look-alike (run by contract/private_bus.sh):
#   qt_final_answer.sh CLI PEER PACKAGE WORK_DIR
# The band resets after its final Execute and takes the link with the answer (answer then cut)
# or before it (cut before answer): `flash` (with and without --verify) and a line's record
# say written, and the band runs the package. An Execute that never reached the band (the link
# drops as it is sent) leaves the band in its bootloader: the flash fails, the record says so.
set -euo pipefail
CLI=$1 PEER=$2 PKG=$3 WORK=$4
mkdir -p "$WORK"
PEER_ARGS=(--bluez566 --time-scale 0.2)
source "$(dirname "$0")/peer.sh"

BAND=C4:7A:1E:05:22:0A
version=$(checked_field "$PKG" firmware_version)
bytes=$(checked_field "$PKG" bin_bytes)
# Executes: the init packet's, then one per data object of 4096 bytes; the last is the final.
final_execute=$(( 1 + (bytes + 4095) / 4096 ))
world() {  # world FAULTS-JSON: one band with these faults
    echo "{\"bands\": [{\"name\": \"Q7K-05-M220\", \"address\": \"$BAND\", \"faults\": $1}]}" \
        > "$WORK/world.json"
}

for cut in answer_then_cut cut_before_answer; do
    for verify in "" --verify; do
        name="$cut${verify:+ $verify}"
        world "{\"final_reset_cut\": \"$cut\"}"
        rm -f "$WORK/run.jsonl"
        start_peer --sim-config "$WORK/world.json"
        rc=0
        timeout 120 "$CLI" flash "$PKG" --device "$BAND" --seconds 2 $verify \
            --report "$WORK/run.jsonl" > "$WORK/out" 2> "$WORK/err" || rc=$?
        stop_peer
        [ "$rc" -eq 0 ] || fail "$name: exit $rc: $(tail -8 "$WORK/out") $(cat "$WORK/err")"
        grep -q "最終 Execute の応答は届きませんでしたが" "$WORK/out" ||
            grep -q "✅ 書き込み完了" "$WORK/out" || fail "$name: no success: $(cat "$WORK/out")"
        grep -q '"result":"written"' "$WORK/run.jsonl" || fail "$name: record: $(cat "$WORK/run.jsonl")"
        if [ -n "$verify" ]; then
            grep -q "✅ 起動確認" "$WORK/out" || fail "$name: no boot check: $(cat "$WORK/out")"
        fi
        grep -qx "band $BAND firmware $version updates 1" "$WORK/peer.out" ||
            fail "$name: band does not run $version: $(cat "$WORK/peer.out")"
        echo "ok: $name ($(grep -c "最終 Execute の応答は届きませんでしたが" "$WORK/out") lost answers checked)"
    done
done

# The final Execute never reaches the band: the flash fails, truthfully, and the band waits.
world "{\"drop_at_request\": {\"opcode\": 4, \"nth\": $final_execute}}"
rm -f "$WORK/run.jsonl"
start_peer --sim-config "$WORK/world.json"
rc=0
timeout 120 "$CLI" flash "$PKG" --device "$BAND" --seconds 2 \
    --report "$WORK/run.jsonl" > "$WORK/out" 2> "$WORK/err" || rc=$?
stop_peer
[ "$rc" -eq 1 ] || fail "lost Execute: exit $rc, expected 1: $(tail -8 "$WORK/out") $(cat "$WORK/err")"
grep -q "ブートローダのまま待機しています" "$WORK/out" || fail "lost Execute: bootloader not asked: $(cat "$WORK/out")"
if grep -q "✅ 書き込み完了" "$WORK/out"; then fail "lost Execute: reported written: $(cat "$WORK/out")"; fi
grep -q '"result":"failed"' "$WORK/run.jsonl" || fail "lost Execute: record: $(cat "$WORK/run.jsonl")"
grep -qx "band $BAND firmware 1.0.0 updates 0" "$WORK/peer.out" ||
    fail "lost Execute: band changed: $(cat "$WORK/peer.out")"
echo "ok: an Execute that never arrived fails"
echo "ALL QT FINAL ANSWER OK"
