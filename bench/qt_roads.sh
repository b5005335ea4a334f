#!/usr/bin/env bash
# The cost of one lost packet and of one lost receipt through Qt Bluetooth against the BlueZ
# look-alike, at receipt intervals 0, 1, 8 and 16, in real time: `solmara-cli flash` of one band
# (its result's seconds, connect to result) on a clean link, with one data packet lost, and with
# one receipt lost (none at PRN 0). Run on a private bus:
#   tests/contract/private_bus.sh bash bench/qt_roads.sh CLI PEER PACKAGE [PRN...]
# e.g. ... build/solmara-cli build/tests/slm-bluez-peer \
#          build/resources/prebuilt_firmwares/solmara_v2.3.0_text50.zip
# The link is the look-alike's default world (the bootloader's 15 ms interval, worst-case flash)
# unless LINK gives the world's "link" section, e.g. LINK='{"flash": "typical"}'.
set -euo pipefail
CLI=$1 PEER=$2 PKG=$3
shift 3
prns=("$@")
[ ${#prns[@]} -gt 0 ] || prns=(0 1 8 16)
WORK=$(mktemp -d)
PEER_ARGS=(--bluez566)
source "$(dirname "$0")/../tests/cli/peer.sh"
trap 'stop_peer; rm -rf "$WORK"' EXIT
BAND=C4:7A:1E:05:22:0A

run() {  # run PRN FAULTS-JSON: the band's seconds, or "failed"
    echo "{\"link\": ${LINK:-{\}}, \"faults\": $2}" > "$WORK/world.json"
    start_peer --sim-config "$WORK/world.json"
    local rc=0
    timeout 300 "$CLI" flash "$PKG" --device "$BAND" --seconds 2 --prn "$1" --json \
        > "$WORK/out" 2> "$WORK/err" || rc=$?
    stop_peer
    local s
    s=$(grep -o '"event":"result","ok":true,"resumes":[0-9]*,"seconds":[0-9.]*' "$WORK/out" |
        sed 's/.*"seconds":\([0-9.]*\)/\1/')
    if [ "$rc" -ne 0 ] || [ -z "$s" ]; then echo failed; else printf '%.2f' "$s"; fi
}

printf 'package %s; seconds connect to result (cost against clean)\n' "$(basename "$PKG")"
for prn in "${prns[@]}"; do
    clean=$(run "$prn" '{}')
    lost=$(run "$prn" '{"lose_packet": {"object": "data", "offset": 50000, "times": 1}}')
    receipt="-"
    [ "$prn" -ne 0 ] && receipt=$(run "$prn" '{"lose_receipt": {"nth": 3, "times": 1}}')
    cost() { awk -v a="$1" -v b="$clean" 'BEGIN { if (a + 0 > 0) printf "%+.2f", a - b; else print "-" }'; }
    printf '  PRN %-3s clean %6s s   lost packet %6s s (%s)   lost receipt %6s s (%s)\n' "$prn" \
        "$clean" "$lost" "$(cost "$lost")" "$receipt" "$(cost "$receipt")"
done
