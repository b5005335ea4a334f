#!/usr/bin/env bash
# End-to-end time of `solmara-cli --simulate flash` for one simulated band, in real time:
# the whole command with `--device ADDR` and without it (a scan that must hear every band),
# the DFU procedure inside it (from the line "ブートローダに接続" to the band's result), and
# the ratio of each whole command to that procedure. Each line of the command's JSON output
# is stamped as it arrives.
#   bench/e2e.sh [CLI] [PACKAGE] [RUNS]
# defaults: build/solmara-cli, the 200 KB demo package of the build tree, 1 run each.
set -euo pipefail
cd "$(dirname "$0")/.."
CLI=${1:-build/solmara-cli}
PKG=${2:-build/resources/prebuilt_firmwares/solmara_v2.4.0_binary100.zip}
RUNS=${3:-1}
ADDR=${ADDR:-C4:7A:1E:05:22:0A}  # the simulated band's address
[ -x "$CLI" ] || { echo "no CLI at $CLI (build the solmara-cli target)" >&2; exit 2; }
[ -f "$PKG" ] || { echo "no package at $PKG (build the demo_packages target)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run: prints "WALL PROCEDURE" in seconds, or fails with the command's output.
run_once() {
    local out=$work/out rc=0 t0 t1
    t0=$EPOCHREALTIME
    { "$CLI" --simulate flash "$PKG" "$@" --json 2> "$work/err" || rc=$?; } |
        while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done > "$out"
    t1=$EPOCHREALTIME
    if [ "$rc" -ne 0 ] || ! grep -q '"event":"result","ok":true' "$out"; then
        echo "flash $* failed (exit $rc):" >&2
        cat "$out" "$work/err" >&2
        return 1
    fi
    # awk reads the whole file: no reader leaves the pipe early (safe under pipefail).
    awk -v t0="$t0" -v t1="$t1" '
        !start && /ブートローダに接続/ { start = $1 }
        start && !end && /"event":"result"/ { end = $1 }
        END {
            if (!start || !end) exit 1
            printf "%.3f %.3f\n", t1 - t0, end - start
        }' "$out"
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

declare -A wall proc
for mode in device scan; do
    walls=() procs=()
    for _ in $(seq "$RUNS"); do
        if [ "$mode" = device ]; then res=$(run_once --device "$ADDR"); else res=$(run_once); fi
        read -r w p <<< "$res"
        walls+=("$w") procs+=("$p")
    done
    wall[$mode]=$(median "${walls[@]}")
    proc[$mode]=$(median "${procs[@]}")
done

echo "simulated band $ADDR, package $(basename "$PKG"), median of $RUNS run(s)"
for mode in device scan; do
    label=$([ "$mode" = device ] && echo "with --device" || echo "without --device")
    awk -v l="$label" -v w="${wall[$mode]}" -v p="${proc[$mode]}" 'BEGIN {
        printf "  %-17s end to end %7.2f s   DFU procedure %6.2f s   ratio %.2f\n", l, w, p, w / p
    }'
done
