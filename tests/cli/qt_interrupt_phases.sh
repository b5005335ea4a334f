#!/usr/bin/env bash
# Ctrl-C in each phase of `solmara-cli flash` through the qt backend (Qt Bluetooth against
# slm-bluez-peer on a private bus, run by contract/private_bus.sh): the search for the band, the
# connection to its application, the buttonless entry, the search for its bootloader, the
# connection to the bootloader and the transfer. Each run ends with exit 130, and once the
# process is gone BlueZ holds no link of it: no device connected, no Connect in progress, every
# link opened ended by a Disconnect or by the band itself. Prints the look-alike's view after
# each phase.
#   qt_interrupt_phases.sh CLI PEER PACKAGE WORK_DIR
set -uo pipefail
CLI=$1 PEER=$2 PKG=$3 WORK=$4
mkdir -p "$WORK"
BAND=C4:7A:1E:05:22:0A
# Each connection takes a while to come up, so that a Connect in flight can be interrupted.
PEER_ARGS=(--time-scale 0.1 --connect-delay 4)
source "$(dirname "$0")/peer.sh"

# Sets `state` to the look-alike's summary now ("links up N connecting N discovering N"), asked
# with SIGUSR1.
asked=0 state=""
peer_state() {
    asked=$((asked + 1))
    kill -USR1 "$peer_pid"
    for _ in $(seq 500); do
        local line
        line=$(grep -m1 "^state $asked " "$WORK/peer.out") && { state=${line#state $asked }; return; }
        sleep 0.01
    done
    fail "the look-alike did not answer"
}

# run_phase NAME WHEN [flash args...]: WHEN lists, separated by "+", what is waited for in turn
# before the signal: "discovering" (a discovery runs), "connecting" (a Connect is in progress)
# or "log:PATTERN" (a line of the JSON output that matches). Then the look-alike must settle
# with no link of ours.
failures=0
run_phase() {
    local name=$1 when=$2; shift 2
    start_peer
    asked=0
    local out="$WORK/$name.jsonl" err="$WORK/$name.err"
    "$CLI" flash "$PKG" "$@" --json > "$out" 2> "$err" &
    local pid=$! seen="" steps step
    IFS=+ read -ra steps <<< "$when"
    for step in "${steps[@]}"; do
        seen=""
        for _ in $(seq 3000); do
            kill -0 "$pid" 2>/dev/null || break
            case $step in
                discovering) peer_state; [[ $state == *"discovering 1"* ]] && seen=1 ;;
                connecting) peer_state; [[ $state == *"connecting 1"* ]] && seen=1 ;;
                log:*) grep -q -- "${step#log:}" "$out" && seen=1 ;;
            esac
            [ -n "$seen" ] && break
            sleep 0.01
        done
        [ -n "$seen" ] || break
    done
    [ -n "$seen" ] || { echo "FAIL: $name: the phase was not reached: $(tail -n 3 "$out" "$err")"; failures=$((failures + 1)); stop_peer; return; }
    kill -INT "$pid"
    local rc=0
    wait "$pid" || rc=$?
    # The look-alike gets the last messages of the process a moment later: its state is read
    # until no link is left (a link or Connect of ours that stays fails the run).
    for _ in $(seq 100); do
        peer_state
        [[ $state == "links up 0 connecting 0 "* ]] && break
        sleep 0.05
    done
    stop_peer
    local report
    report=$(grep '^device \|^disconnect calls' "$WORK/peer.out")
    echo "$name: exit $rc; $state"
    echo "$report" | sed 's/^/    /'
    local bad=""
    [ "$rc" -eq 130 ] || bad="exit $rc"
    [[ $state == "links up 0 connecting 0 "* ]] || bad="$bad; BlueZ still holds: $state"
    # Every link opened ended by a Disconnect or by the band.
    while read -r _ addr _ _ conn _ pend _ links _ _ _ closed _ _ _ dropped; do
        [ "$conn" = no ] && [ "$pend" = no ] || bad="$bad; $addr connected $conn connecting $pend"
        [ "$links" -eq $((closed + dropped)) ] ||
            bad="$bad; $addr: $links links, $closed closed by Disconnect, $dropped dropped by the band"
    done < <(grep '^device ' "$WORK/peer.out")
    if [ -n "$bad" ]; then
        echo "FAIL: $name: ${bad#; }"
        failures=$((failures + 1))
    fi
}

run_phase search discovering
run_phase connect_app connecting --device "$BAND"
run_phase buttonless 'log:アプリモードを検出' --device "$BAND"
run_phase search_bootloader 'log:再アドバタイズを待機中+discovering' --device "$BAND"
run_phase connect_bootloader 'log:ブートローダに接続+connecting' --device "$BAND"
run_phase transfer 'log:"progress","fraction":0.[1-9]' --device "$BAND"
[ "$failures" -eq 0 ] || { echo "FAIL: $failures phases"; exit 1; }
echo "ALL PHASES OK"
