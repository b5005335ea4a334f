# Sourced by the end-to-end scripts through Qt: the BlueZ look-alike's life in one test run.
# Needs PEER (slm-bluez-peer) and WORK (the run's folder); PEER_ARGS are given to every start.
peer_pid=""
fail() { echo "FAIL: $*" >&2; exit 1; }
start_peer() {  # start_peer [peer args...]: returns once the look-alike serves its bus
    # Emptied here, not by the redirection below: that one happens in the child, perhaps only
    # after the wait below has read the last look-alike's "ready".
    : > "$WORK/peer.out"
    : > "$WORK/peer.err"
    "$PEER" "${PEER_ARGS[@]}" "$@" >> "$WORK/peer.out" 2>> "$WORK/peer.err" &
    peer_pid=$!
    # A generous bound: a loaded machine starts it slowly.
    for _ in $(seq 600); do
        grep -q ready "$WORK/peer.out" 2>/dev/null && return 0
        kill -0 "$peer_pid" 2>/dev/null || break
        sleep 0.05
    done
    cat "$WORK/peer.err" >&2
    fail "slm-bluez-peer did not start"
}
stop_peer() {  # ends the look-alike; it prints its report to peer.out as it goes
    if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
    peer_pid=""
}
# A bus at $WORK/deny-bus whose policy (like BlueZ's own bluetooth.conf for a user outside its
# groups) denies messages to org.bluez: the stack seen by a user without the permission.
deny_pid=""
start_deny_bus() {
    cat > "$WORK/deny.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$WORK/deny-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <deny send_destination="org.bluez"/>
  </policy>
</busconfig>
CONF
    rm -f "$WORK/deny-bus"
    dbus-daemon --config-file="$WORK/deny.conf" --nofork --nopidfile &
    deny_pid=$!
    for _ in $(seq 100); do [ -S "$WORK/deny-bus" ] && return 0; sleep 0.05; done
    fail "the denying bus did not start"
}
stop_deny_bus() {
    if [ -n "$deny_pid" ]; then kill "$deny_pid" 2>/dev/null || true; wait "$deny_pid" 2>/dev/null || true; fi
    deny_pid=""
}
# checked_field PACKAGE KEY: a field of `check --json`'s info for PACKAGE (needs CLI and WORK);
# fails the test when the package does not check or has no such field.
checked_field() {
    "$CLI" check "$1" --json > "$WORK/check.json" || fail "check $1: $(cat "$WORK/check.json")"
    local v
    v=$(grep -o "\"$2\":\"\?[^\",}]*" "$WORK/check.json" | head -1 | sed 's/^"[^"]*":"\?//')
    [ -n "$v" ] || fail "check $1: no $2 in $(cat "$WORK/check.json")"
    echo "$v"
}
trap 'stop_peer; stop_deny_bus' EXIT
