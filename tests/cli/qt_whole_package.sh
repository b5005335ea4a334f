#!/usr/bin/env bash
# A whole package through Qt on the BlueZ look-alike (run by contract/private_bus.sh):
#   qt_whole_package.sh CLI PEER PACKAGE WORK_DIR
# PACKAGE holds a new SoftDevice and bootloader and an application that needs them: `flash`
# writes the SD+BL image, finds the band's bootloader again after its restart, writes the
# application; the band ends with all three, and a line's record lists both images. A second
# run skips the SD+BL image the band already runs and writes the application again.
set -euo pipefail
CLI=$1 PEER=$2 PKG=$3 WORK=$4
mkdir -p "$WORK"
PEER_ARGS=(--bluez566 --time-scale 0.2)
source "$(dirname "$0")/peer.sh"

BAND=C4:7A:1E:05:22:0A
version=$(checked_field "$PKG" firmware_version)
echo "{\"bands\": [{\"name\": \"Q7K-05-M220\", \"address\": \"$BAND\"}]}" > "$WORK/world.json"

rm -f "$WORK/run.jsonl"
start_peer --sim-config "$WORK/world.json"
rc=0
timeout 200 "$CLI" flash "$PKG" --device "$BAND" --seconds 2 --verify \
    --report "$WORK/run.jsonl" > "$WORK/out" 2> "$WORK/err" || rc=$?
[ "$rc" -eq 0 ] || { stop_peer; fail "first run: exit $rc: $(tail -8 "$WORK/out") $(cat "$WORK/err")"; }
rc=0
timeout 200 "$CLI" flash "$PKG" --device "$BAND" --seconds 2 \
    --report "$WORK/run.jsonl" > "$WORK/out2" 2> "$WORK/err2" || rc=$?
stop_peer
[ "$rc" -eq 0 ] || fail "second run: exit $rc: $(tail -8 "$WORK/out2") $(cat "$WORK/err2")"

for line in "=== イメージ 1/2: SD+BL" "=== イメージ 2/2: アプリ" "デバイスの再起動を待機中 (イメージ 2/2 へ)" \
    "✅ 書き込み完了" "✅ 起動確認"; do
    grep -q "$line" "$WORK/out" || fail "first run: no '$line': $(cat "$WORK/out")"
done
grep -q "SD+BL は受け付けられませんでした" "$WORK/out2" ||
    fail "second run: SD+BL not skipped: $(cat "$WORK/out2")"
grep -q "=== イメージ 2/2: アプリ" "$WORK/out2" || fail "second run: no application: $(cat "$WORK/out2")"
[ "$(grep -c '"result":"written"' "$WORK/run.jsonl")" -eq 2 ] || fail "records: $(cat "$WORK/run.jsonl")"
head -1 "$WORK/run.jsonl" | grep -q '"images":"softdevice_bootloader 2 [0-9a-f]\{64\}; application 30000 [0-9a-f]\{64\}","system":"softdevice 0x0102 bootloader 2"' ||
    fail "first record: $(head -1 "$WORK/run.jsonl")"
tail -1 "$WORK/run.jsonl" | grep -q '"images":"softdevice_bootloader 2 [0-9a-f]\{64\} (already on the band); application' ||
    fail "second record: $(tail -1 "$WORK/run.jsonl")"
# SD+BL once, the application twice.
grep -qx "band $BAND firmware $version updates 3" "$WORK/peer.out" ||
    fail "band does not run $version: $(cat "$WORK/peer.out")"
grep -qx "band $BAND softdevice 0x0102 bootloader 2" "$WORK/peer.out" ||
    fail "band's SoftDevice and bootloader: $(cat "$WORK/peer.out")"

# ---- refusals of the band's bootloader -------------------------------------------------------
# A SoftDevice of a new major version without a bootloader: refused at its final Execute (the
# nRF5 SDK's post-validation). Answered: exit 1, the refusal in words, the package hint and where
# the band stands, the record "failed". Its answer lost as the band resets: exit 3, a "⚠" line,
# the record "unknown". The band keeps its SoftDevice either way.
SD_ONLY="$(dirname "$PKG")/solmara_softdevice_only.zip"
echo "{\"bands\": [{\"name\": \"Q7K-05-M220\", \"address\": \"$BAND\"}]}" > "$WORK/refuse.json"
echo "{\"bands\": [{\"name\": \"Q7K-05-M220\", \"address\": \"$BAND\",
       \"faults\": {\"final_reset_cut\": \"cut_before_answer\"}}]}" > "$WORK/refuse_cut.json"
for row in "refuse 1 ❌ failed" "refuse_cut 3 ⚠ unknown"; do
    read -r world want mark result <<< "$row"
    rm -f "$WORK/$world.jsonl"
    start_peer --sim-config "$WORK/$world.json"
    rc=0
    timeout 200 "$CLI" flash "$SD_ONLY" --device "$BAND" --seconds 2 \
        --report "$WORK/$world.jsonl" > "$WORK/$world.out" 2> "$WORK/$world.err" || rc=$?
    stop_peer
    [ "$rc" -eq "$want" ] || fail "$world: exit $rc, expected $want: $(tail -5 "$WORK/$world.out") $(cat "$WORK/$world.err")"
    grep -q "^$mark DfuError: " "$WORK/$world.err" || fail "$world: $(cat "$WORK/$world.err")"
    grep -q "\"result\":\"$result\"" "$WORK/$world.jsonl" || fail "$world: record $(cat "$WORK/$world.jsonl")"
    ! grep -q "再送" "$WORK/$world.out" || fail "$world: a refusal was retried: $(cat "$WORK/$world.out")"
    grep -qx "band $BAND softdevice 0x0101 bootloader 1" "$WORK/peer.out" ||
        fail "$world: the band's SoftDevice changed: $(cat "$WORK/peer.out")"
done
grep -q "SoftDevice の事後検証で拒否されました" "$WORK/refuse.err" || fail "refuse: $(cat "$WORK/refuse.err")"
grep -q "バンドはブートローダで待機しており、約 2 分以内に自動で再起動します。" "$WORK/refuse.err" ||
    fail "refuse: no band state: $(cat "$WORK/refuse.err")"
grep -q "書き込み結果は不明です" "$WORK/refuse_cut.err" || fail "refuse_cut: $(cat "$WORK/refuse_cut.err")"
echo "ok: refusals"
echo "ALL QT WHOLE PACKAGE OK"
