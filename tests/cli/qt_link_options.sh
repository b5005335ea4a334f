#!/usr/bin/env bash
# flash's link options through Qt on the BlueZ look-alike (run by contract/private_bus.sh):
#   qt_link_options.sh CLI PEER PACKAGE WORK_DIR
# `--mtu 23` cuts 20-byte packets on a link that offers 247, and `--prn 0` writes without
# receipts; each flash ends written and the band runs the package.
set -euo pipefail
CLI=$1 PEER=$2 PKG=$3 WORK=$4
mkdir -p "$WORK"
PEER_ARGS=(--bluez566 --time-scale 0.2)
source "$(dirname "$0")/peer.sh"

BAND=C4:7A:1E:05:22:0A
version=$(checked_field "$PKG" firmware_version)

flash() {  # flash NAME EXPECTED-LINE OPTIONS...
    local name=$1 line=$2
    shift 2
    start_peer
    rc=0
    timeout 120 "$CLI" flash "$PKG" --device "$BAND" --seconds 2 "$@" \
        > "$WORK/out" 2> "$WORK/err" || rc=$?
    stop_peer
    [ "$rc" -eq 0 ] || fail "$name: exit $rc: $(tail -8 "$WORK/out") $(cat "$WORK/err")"
    grep -qF "$line" "$WORK/out" || fail "$name: no \"$line\": $(cat "$WORK/out")"
    if grep -q "再送" "$WORK/out"; then fail "$name: retried: $(cat "$WORK/out")"; fi
    grep -qx "band $BAND firmware $version updates 1" "$WORK/peer.out" ||
        fail "$name: band does not run $version: $(cat "$WORK/peer.out")"
    echo "ok: $name"
}

flash "--mtu 23" "MTU=23 → パケット 20 bytes/回 / PRN=8" --mtu 23
flash "--prn 0" "MTU=247 → パケット 244 bytes/回 / PRN=0" --prn 0
echo "ALL QT LINK OPTIONS OK"
