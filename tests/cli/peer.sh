# Sourced by the end-to-end scripts through Qt: the BlueZ look-alike's life in one test run.
# Needs PEER (slm-bluez-peer) and WORK (the run's folder); PEER_ARGS are given to every start.
peer_pid=""
fail() { echo "FAIL: $*" >&2; exit 1; }
start_peer() {  # start_peer [peer args...]: returns once the look-alike serves its bus
    "$PEER" "${PEER_ARGS[@]}" "$@" > "$WORK/peer.out" 2> "$WORK/peer.err" &
    peer_pid=$!
    for _ in $(seq 100); do
        grep -q ready "$WORK/peer.out" 2>/dev/null && return 0
        sleep 0.05
    done
    cat "$WORK/peer.err" >&2
    fail "slm-bluez-peer did not start"
}
stop_peer() {  # ends the look-alike; it prints its report to peer.out as it goes
    if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
    peer_pid=""
}
trap stop_peer EXIT
