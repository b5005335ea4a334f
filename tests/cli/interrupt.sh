#!/usr/bin/env bash
# Ctrl-C in `solmara-cli scan` (a discovery that never ends) and in `solmara-cli flash` (in the
# middle of the transfer, and at each moment that leaves the band differently: before it was
# asked anything, waiting in its bootloader, written; one band of several): the command stops,
# says "中断しました" and where it left each band (no recovery hint), and the process exits with
# status 130. Each interrupt waits for the moment to show in the output (a simulated fault holds
# the flash there). Prints how long each took after the signal (the figure to watch); 10 s
# without an exit is a hang.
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
    # Emptied here: the child truncates them only once it runs, and an earlier run's output
    # must not look ready (a signal before the command's handler is ignored).
    : >"$out"
    : >"$err"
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
grep -qx "中断しました" "$work/scan_hung_discovery.err" ||
    fail "scan: no 中断しました: $(cat "$work/scan_hung_discovery.err")"
# The simulated link at a quarter of its real time: the transfer is under way, for about a
# second more, when the first progress shows.
interrupt_when flash_mid_transfer '"progress","fraction":0.0[1-9]' --simulate --time-scale 0.25 \
    flash "$pkg" --seconds 2 --json
tail -n 1 "$work/flash_mid_transfer.out" | grep '"kind":"CancelledError"' |
    grep -q '"state":"bootloader"' ||
    fail "flash: no cancelled result in the bootloader: $(tail -n 3 "$work/flash_mid_transfer.out")"

# The text a flash ends with on stderr after the signal: "中断しました", then where the band
# was left, and nothing of an error or its recovery hint.
says_left() {
    local name=$1 left=$2 err="$work/$1.err"
    grep -qx "中断しました" "$err" || fail "$name: no 中断しました: $(cat "$err")"
    grep -qx -- "$left" "$err" || fail "$name: not \"$left\": $(cat "$err")"
    ! grep -q -e "❌" -e "CancelledError" -e "ケーブル" -e "通信範囲" "$err" ||
        fail "$name: an error or a recovery hint: $(cat "$err")"
}
echo '{"adapter": {"connect_hangs": true}}' >"$work/connect_hangs.json"
interrupt_when flash_before_the_band "^デバイス: " --simulate --sim-config "$work/connect_hangs.json" \
    --time-scale 0.25 flash "$pkg" --seconds 1
says_left flash_before_the_band "バンドは変更されていません"
echo '{"faults": {"bootloader_never_advertises": true}}' >"$work/unheard.json"
interrupt_when flash_in_bootloader "ブートローダの再アドバタイズを待機中" --simulate \
    --sim-config "$work/unheard.json" --time-scale 0.25 flash "$pkg" --seconds 1
says_left flash_in_bootloader \
    "バンドはブートローダで待機中です。同じコマンドをもう一度実行すると書き込みを完了します"
# Picked waiting in its bootloader, and silent for longer than the boot check after the write.
echo '{"band": {"start_in_bootloader": true, "reset_time_s": 60}}' >"$work/slow_boot.json"
interrupt_when flash_written "起動確認: 再スキャンしています" --simulate \
    --sim-config "$work/slow_boot.json" --time-scale 0.25 flash "$pkg" --seconds 1 --verify
says_left flash_written "書き込みは中断前に完了しています"
# Three bands one after the other: the first written, the second stopped in its transfer, the
# third never started.
echo '{"bands": [{"name": "Q7K-05-M221", "address": "C4:7A:1E:05:22:10", "rssi": -50},
                 {"name": "Q7K-05-M222", "address": "C4:7A:1E:05:22:20", "rssi": -60},
                 {"name": "Q7K-05-M223", "address": "C4:7A:1E:05:22:30", "rssi": -70}]}' \
    >"$work/three.json"
interrupt_when flash_line '"address":"C4:7A:1E:05:22:20".*"progress","fraction":0.0[1-9]' \
    --simulate --sim-config "$work/three.json" --time-scale 0.25 flash "$pkg" --seconds 1 --all \
    --parallel 1 --json
for want in '"C4:7A:1E:05:22:10".*"ok":true.*"state":"written"' \
    '"C4:7A:1E:05:22:20".*"kind":"CancelledError".*"state":"bootloader"' \
    '"C4:7A:1E:05:22:30".*"kind":"CancelledError".*"state":"untouched"'; do
    grep '"event":"result"' "$work/flash_line.out" | grep -q "$want" ||
        fail "flash_line: no result $want: $(grep result "$work/flash_line.out")"
done
