#!/usr/bin/env bash
# Wall time of `solmara-cli flash` through Qt Bluetooth against the BlueZ look-alike, for one
# band and for several written at once (same package), in real time. Run on a private bus:
#   tests/contract/private_bus.sh bash bench/qt_line.sh CLI PEER PACKAGE [COUNTS...]
# e.g. ... build/solmara-cli build/tests/slm-bluez-peer \
#          build/resources/prebuilt_firmwares/solmara_v2.4.0_binary100.zip 1 2 4
# Prints per count: the command's wall time and each band's own time (connect to result).
set -euo pipefail
CLI=$1 PEER=$2 PKG=$3
shift 3
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 2)
work=$(mktemp -d)
peer_pid=""
stop_peer() {
    if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
    peer_pid=""
}
trap 'stop_peer; rm -rf "$work"' EXIT

for n in "${counts[@]}"; do
    bands="" devices=()
    for i in $(seq "$n"); do
        address=$(printf 'C4:7A:1E:05:22:%02X' $((i * 16)))
        bands+="${bands:+,}{\"name\": \"Q7K-05-M22$i\", \"address\": \"$address\"}"
        devices+=(--device "$address")
    done
    echo "{\"bands\": [$bands]}" > "$work/line.json"
    "$PEER" --sim-config "$work/line.json" > "$work/peer.out" 2> "$work/peer.err" &
    peer_pid=$!
    for _ in $(seq 100); do grep -q ready "$work/peer.out" 2>/dev/null && break; sleep 0.05; done
    t0=$(date +%s.%N)
    rc=0
    "$CLI" flash "$PKG" "${devices[@]}" --seconds 2 --json > "$work/out" 2> "$work/err" || rc=$?
    t1=$(date +%s.%N)
    stop_peer
    per_band=$(grep -o '"event":"result","ok":true,"resumes":[0-9]*,"seconds":[0-9.]*' "$work/out" |
        sed 's/.*"seconds":\([0-9.]*\)/\1/' | awk '{printf "%s%.1f", (NR > 1 ? " " : ""), $1}')
    printf 'bands=%d exit=%d wall=%.1f s per-band=[%s] s\n' "$n" "$rc" \
        "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$per_band"
done
