#!/usr/bin/env bash
# Wall time of `solmara-cli flash` through Qt Bluetooth against the BlueZ look-alike, for bands
# written one after another, at once on one adapter, and spread over several adapters (same
# package), in real time. Run on a private bus:
#   tests/contract/private_bus.sh bash bench/qt_line.sh CLI PEER PACKAGE [CASES...]
# A case is BANDS[/PARALLEL][@ADAPTERS]: BANDS bands (any number), at most PARALLEL at once on
# each adapter (default: as many as the adapter holds), over ADAPTERS adapters (1 to 16; band i
# is heard best by hci((i - 1) mod ADAPTERS), weakly by the others). Default cases: 8/1 4 8@2,
# e.g.
#   ... build/solmara-cli build/tests/slm-bluez-peer \
#       build/resources/prebuilt_firmwares/solmara_v2.4.0_binary100.zip 8/1 4 8@2
# The link is the realistic one of `bench_flash --line` (15 ms connection interval); each
# adapter is one radio. Prints per case: the command's wall time, each band's own time (connect
# to result), and the speed-up per band against the first case.
set -euo pipefail
CLI=$1 PEER=$2 PKG=$3
shift 3
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(8/1 4 8@2)
work=$(mktemp -d)
peer_pid=""
stop_peer() {
    if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
    peer_pid=""
}
trap 'stop_peer; rm -rf "$work"' EXIT

first_per_band=""
for c in "${cases[@]}"; do
    n=${c%%[/@]*}
    parallel="" adapters=1
    [[ $c == */* ]] && parallel=${c#*/} && parallel=${parallel%%@*}
    [[ $c == *@* ]] && adapters=${c#*@}
    bands="" devices=()
    for i in $(seq "$n"); do
        # Fifteen bands per fifth byte; the last byte a multiple of 16, so that no bootloader
        # (address + 1) meets another band.
        address=$(printf 'C4:7A:1E:05:%02X:%02X' $((0x22 + (i - 1) / 15)) $((((i - 1) % 15 + 1) * 16)))
        reach=""
        if [ "$adapters" -gt 1 ]; then
            for k in $(seq 0 $((adapters - 1))); do
                rssi=-80
                [ $(((i - 1) % adapters)) -eq "$k" ] && rssi=-50
                reach+="${reach:+, }\"hci$k\": $rssi"
            done
            reach=", \"reach\": {$reach}"
        fi
        bands+="${bands:+,}{\"name\": \"Q7K-05-M22$i\", \"address\": \"$address\"$reach}"
        devices+=(--device "$address")
    done
    echo "{\"adapters\": $adapters, \"link\": {\"conn_interval_ms\": 15}, \"bands\": [$bands]}" > "$work/line.json"
    "$PEER" --adapters "$adapters" --sim-config "$work/line.json" > "$work/peer.out" 2> "$work/peer.err" &
    peer_pid=$!
    for _ in $(seq 100); do grep -q ready "$work/peer.out" 2>/dev/null && break; sleep 0.05; done
    args=("${devices[@]}")
    [ -n "$parallel" ] && args+=(--parallel "$parallel")
    [ "$adapters" -gt 1 ] && args+=(--adapter all)
    t0=$(date +%s.%N)
    rc=0
    "$CLI" flash "$PKG" "${args[@]}" --seconds 2 --json > "$work/out" 2> "$work/err" || rc=$?
    t1=$(date +%s.%N)
    stop_peer
    per_band=$(grep -o '"event":"result","ok":true,"resumes":[0-9]*,"seconds":[0-9.]*' "$work/out" |
        sed 's/.*"seconds":\([0-9.]*\)/\1/' | awk '{printf "%s%.1f", (NR > 1 ? " " : ""), $1}')
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    [ -n "$first_per_band" ] || first_per_band=$(awk -v w="$wall" -v n="$n" 'BEGIN { print w / n }')
    speedup=$(awk -v f="$first_per_band" -v w="$wall" -v n="$n" 'BEGIN { printf "%.2f", f * n / w }')
    printf 'case=%s bands=%d exit=%d wall=%.1f s speed-up=%sx per-band=[%s] s\n' "$c" "$n" "$rc" \
        "$wall" "$speedup" "$per_band"
done
