#!/usr/bin/env bash
# Ctrl-C in `solmara-cli scan` (a discovery that never ends) and in `solmara-cli flash` (in the
# middle of the transfer): the command stops, reports, and the process exits with status 130.
# Prints how long each took after the signal (the figure to watch); 10 s without an exit is a
# hang.
# Usage: interrupt.sh CLI PACKAGE WORK_DIR
set -uo pipefail
cli=$1 pkg=$2 work=$3
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

# Sends SIGINT once `ready` (a grep pattern; empty: after half a second) shows in the output,
# then times the exit.
interrupt_when() {
    local name=$1 ready=$2; shift 2
    local out="$work/$name.out" err="$work/$name.err"
    "$cli" "$@" >"$out" 2>"$err" &
    local pid=$!
    [ -z "$ready" ] && sleep 0.5
    for _ in $(seq 1 500); do
        [ -z "$ready" ] && break
        grep -q -- "$ready" "$out" "$err" 2>/dev/null && break
        kill -0 "$pid" 2>/dev/null || fail "$name ended before the signal: $(cat "$out" "$err")"
        sleep 0.02
    done
    local t0 t1 rc
    t0=$(date +%s%N)
    kill -INT "$pid"
    for _ in $(seq 1 1000); do kill -0 "$pid" 2>/dev/null || break; sleep 0.01; done
    t1=$(date +%s%N)
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid"
        fail "$name still running 10 s after SIGINT"
    fi
    wait "$pid"; rc=$?
    local ms=$(((t1 - t0) / 1000000))
    echo "$name: exit $rc, ${ms} ms after SIGINT"
    [ "$rc" -eq 130 ] || fail "$name: exit status $rc, expected 130: $(cat "$out" "$err")"
    grep -q "interrupted: stopping and disconnecting" "$err" || fail "$name: no notice on stderr"
}

echo '{"adapter": {"discovery_hangs": true}}' >"$work/hangs.json"
interrupt_when scan_hung_discovery "" --simulate --sim-config "$work/hangs.json" scan
# The simulated link at a quarter of its real time: the transfer is under way, for about a
# second more, when the first progress shows.
interrupt_when flash_mid_transfer '"progress","fraction":0.0[1-9]' --simulate --time-scale 0.25 \
    flash "$pkg" --seconds 2 --json
tail -n 1 "$work/flash_mid_transfer.out" | grep -q '"kind":"CancelledError"' ||
    fail "flash: no cancelled result: $(tail -n 3 "$work/flash_mid_transfer.out")"
