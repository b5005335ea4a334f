#!/usr/bin/env bash
# Ctrl-C at random moments through the qt backend: runs of `solmara-cli` flash, scan, monitor,
# send and power-off against slm-bluez-peer, each sent SIGINT after a seeded random delay. Each
# run must end with exit 130, or with its own success when it ended before the signal (0; a
# monitor's Ctrl-C during the recording ends it normally, exit 0), never a crash or a hang; and
# once the process is gone the look-alike must hold no link of it (no device connected, no
# Connect in progress). Prints the table of exit statuses by command.
#   qt_interrupt_stress.sh CLI PEER PACKAGE WORK_DIR
# Environment: SLM_STRESS_SEED (default 1), SLM_STRESS_RUNS (default 200), SLM_STRESS_LANES
# (default 5: lanes run side by side, each on a D-Bus bus and a look-alike of its own).
# Run by contract/private_bus.sh (for Qt's BlueZ settings); each lane starts its own bus.
set -uo pipefail
CLI=$1 PEER=$2 PKG=$3 WORK=$4
SEED=${SLM_STRESS_SEED:-1} RUNS=${SLM_STRESS_RUNS:-200} LANES=${SLM_STRESS_LANES:-5}
BAND=C4:7A:1E:05:22:0A
mkdir -p "$WORK"
rm -f "$WORK"/lane*.results
COMMANDS=(flash flash flash flash scan scan monitor monitor send power-off)
# Signal delays are drawn up to about each command's whole run, so that every phase is hit and
# some runs end before the signal; every other run draws from its first EARLY_MS, where Qt and
# the first discovery start (the densest region of teardown races).
declare -A MAX_DELAY_MS=([flash]=3500 [scan]=1600 [monitor]=1800 [send]=1300 [power-off]=1300)
EARLY_MS=400

# One lane: runs LANE, LANE + LANES, … on a bus and a look-alike of its own.
lane() {
    local lane=$1
    local dir="$WORK/lane$lane"
    mkdir -p "$dir"
    local results="$WORK/lane$lane.results"
    : > "$results"
    # The bus listens on a socket of its own (under /tmp: a socket's path is short); its
    # address is printed once it listens, and is whole once its line ends.
    local sock
    sock=$(mktemp -u /tmp/slm-stress-bus.XXXXXXXX)
    dbus-daemon --session --nofork --address="unix:path=$sock" --print-address=1 \
        > "$dir/bus" 2> "$dir/bus.err" &
    local bus_pid=$!
    for _ in $(seq 1500); do [ "$(wc -l < "$dir/bus")" -ge 1 ] && break; sleep 0.02; done
    [ "$(wc -l < "$dir/bus")" -ge 1 ] || { cat "$dir/bus.err" >&2; echo "FAIL: lane $lane: its bus did not start" >&2; exit 1; }
    export DBUS_SYSTEM_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS
    DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$dir/bus")
    DBUS_SESSION_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS
    WORK=$dir
    # Connections take a while to come up, so that signals land in Connect calls in flight.
    PEER_ARGS=(--time-scale 0.1 --connect-delay 2)
    source "$(dirname "$0")/peer.sh"
    trap 'stop_peer; kill "$bus_pid" 2>/dev/null; rm -f "$sock"' EXIT
    local asked=0 state=""
    peer_state() {  # sets `state` to the look-alike's summary now
        asked=$((asked + 1))
        kill -USR1 "$peer_pid"
        for _ in $(seq 500); do
            local line
            line=$(grep -m1 "^state $asked " "$WORK/peer.out") && { state=${line#state $asked }; return 0; }
            sleep 0.01
        done
        state="no answer"
    }
    start_peer
    local i
    for ((i = lane; i < RUNS; i += LANES)); do
        RANDOM=$((SEED * 100003 + i))
        local cmd=${COMMANDS[RANDOM % ${#COMMANDS[@]}]}
        local delay=$((RANDOM * 32768 + RANDOM))
        if ((RANDOM % 2)); then delay=$((delay % EARLY_MS)); else delay=$((delay % MAX_DELAY_MS[$cmd])); fi
        local args
        case $cmd in
            flash) args=(flash "$PKG" --device "$BAND" --seconds 2) ;;
            scan) args=(scan --seconds 1) ;;
            monitor) args=(monitor --device "$BAND" --seconds 1) ;;
            send) args=(send --device "$BAND" vib on) ;;
            power-off) args=(power-off --device "$BAND") ;;
        esac
        # timeout(1) signals its own child, which it has not yet reaped: a run that ended
        # before its moment is never mistaken for whatever process took its number since (a
        # bus, a look-alike, another test's program). --foreground: the child alone, once (not
        # its group too, which would be a second Ctrl-C). A run still there 10 s after SIGINT is
        # killed (137).
        local rc=0
        timeout --foreground --preserve-status -s INT -k 10 "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))" \
            "$CLI" "${args[@]}" > "$dir/run$i.out" 2> "$dir/run$i.err" || rc=$?
        local why=""
        case $rc in
            130) ;;
            0) ;;
            137) why="still running 10 s after SIGINT" ;;
            *) why="exit $rc" ;;
        esac
        # The look-alike gets the process's last messages a moment later: read until no link
        # is left, a while at most.
        for _ in $(seq 60); do
            peer_state
            [[ $state == "links up 0 connecting 0 "* ]] && break
            sleep 0.05
        done
        [[ $state == "links up 0 connecting 0 "* ]] || why="${why:+$why; }BlueZ holds: $state"
        echo "$i $cmd $delay $rc ${why:-ok}" >> "$results"
        if [ -z "$why" ]; then
            rm -f "$dir/run$i.out" "$dir/run$i.err"
        else
            cp "$WORK/peer.out" "$dir/run$i.peer"
        fi
        # A flash may leave the band in its bootloader, a power-off switches it off: the next
        # run starts on a fresh world. (A link left up is already counted above.)
        if [ "$cmd" = flash ] || [ "$cmd" = power-off ] || [ -n "$why" ]; then
            stop_peer
            start_peer
            asked=0
        fi
    done
}

t0=$(date +%s%N)
for ((l = 0; l < LANES; l++)); do lane "$l" & done
wait
t1=$(date +%s%N)

cat "$WORK"/lane*.results | sort -n > "$WORK/results"
echo "seed $SEED, $(wc -l < "$WORK/results") runs in $(((t1 - t0) / 1000000)) ms on $LANES lanes"
codes=$(awk '{print $4}' "$WORK/results" | sort -u | sort -n)
printf '%-10s' command; for c in $codes; do printf ' %8s' "exit $c"; done; echo
for cmd in flash scan monitor send power-off; do
    printf '%-10s' "$cmd"
    for c in $codes; do printf ' %8d' "$(awk -v m="$cmd" -v c="$c" '$2 == m && $4 == c' "$WORK/results" | wc -l)"; done
    echo
done
failed=$(grep -vc ' ok$' "$WORK/results")
[ "$(wc -l < "$WORK/results")" -eq "$RUNS" ] || { echo "FAIL: $(wc -l < "$WORK/results") of $RUNS runs reported"; exit 1; }
if [ "$failed" -gt 0 ]; then
    echo "FAIL: $failed runs (run command delay-ms status why; outputs in $WORK/lane*/run*):"
    grep -v ' ok$' "$WORK/results"
    exit 1
fi
echo "ALL $RUNS INTERRUPTED RUNS OK"
