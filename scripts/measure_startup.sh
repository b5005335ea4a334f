#!/usr/bin/env bash
# Start-up to a shown window of `solmara-updater --smoke-test` against a bare Tk window (wish)
# with the same fonts and Japanese text, in alternating runs on the same display, and the
# updater's peak RSS; medians of N runs of each, the ratio of the two start-ups, and the same
# for the CPU time each had used when its window was shown.
# Run under a display, e.g.: xvfb-run -a -s "-screen 0 1600x1000x24" scripts/measure_startup.sh
# Needs xev and xprop (Debian x11-utils), wish (tk) and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${EXE:-build/solmara-updater}
wish=${WISH:-wish}
n=${N:-7}
work=$(mktemp -d)
mkfifo "$work/events"
# One listener for the whole run: every window mapped on the screen, as the X server reports it.
# Waiting on its events costs the programs measured no CPU (no polling).
xev -root -event substructure >"$work/events" &
xev_pid=$!
exec 3<"$work/events"
trap 'kill "$xev_pid" 2>/dev/null; rm -rf "$work"' EXIT

# The bare window: every font the updater's window uses on Linux (families, sizes, weights),
# each on a label with Japanese text. (The updater's first frame opens fewer: the data monitor
# tab's fonts wait until that tab is first shown.)
cat > "$work/bare.tcl" <<'EOF'
wm title . "SlmBareTk"
set i 0
foreach f {
    {{Noto Sans CJK JP} 12} {{Noto Sans CJK JP} 12 bold} {{Noto Sans CJK JP} 30 bold}
    {{Noto Sans CJK JP} 8} {{Noto Sans Mono CJK JP} 12} {{Noto Sans Mono CJK JP} 11}
    {{Noto Sans Mono CJK JP} 10}
} {
    ttk::label .l[incr i] -text "使用するDFU: 未選択" -font $f
    pack .l$i
}
after 2000 exit
EOF

# CPU time (user + system, all threads) in ms that the child of process $1 has used so far,
# in $cpu_ms; read with shell builtins only, so that reading it does not slow the child.
cpu_of_child() {
    local child f ns=0 v
    cpu_ms=0
    # The list ends without a newline: read fails at its end, having read it.
    read -r child _ <"/proc/$1/task/$1/children" 2>/dev/null || [[ -n ${child-} ]] || return 0
    for f in "/proc/$child/task/"*/schedstat; do
        read -r v _ <"$f" 2>/dev/null && ns=$((ns + v))
    done
    cpu_ms=$((ns / 1000000))
}

# Milliseconds from now until a window titled $1 is mapped on the screen (the X server's
# MapNotify), in $shown_ms, and the CPU time the program had used by then, in $shown_cpu_ms
# (less at the mercy of a loaded machine than the wall clock). The program is started by the
# rest of the arguments, under GNU time (left running in the background; its pid in $pid).
shown_after() {
    local title=$1 t0 t line id
    shift
    t0=$EPOCHREALTIME
    "$@" &
    pid=$!
    while :; do
        if ! IFS= read -r -t 30 -u 3 line; then
            echo "no window titled $title within 30 s" >&2
            exit 1
        fi
        [[ $line == MapNotify* ]] || continue
        t=$EPOCHREALTIME
        cpu_of_child "$pid"
        IFS= read -r -u 3 line  # "    event 0x…, window 0x…, override NO"
        [[ $line =~ window\ (0x[0-9a-f]+),\ override\ NO ]] || continue
        id=${BASH_REMATCH[1]}
        # The title is read after the time was taken; a window of another program is skipped.
        if xprop -id "$id" WM_NAME 2>/dev/null | grep -F "\"$title" >/dev/null; then break; fi
    done
    shown_ms=$(((${t//[.,]/} - ${t0//[.,]/}) / 1000))
    shown_cpu_ms=$cpu_ms
}

app=() bare=() rss=() app_cpu=() bare_cpu=()
for _ in $(seq "$n"); do
    shown_after "Solmara" /usr/bin/time -f "%M" -o "$work/rss" "$exe" --smoke-test >/dev/null
    app+=("$shown_ms") app_cpu+=("$shown_cpu_ms")
    wait "$pid"
    rss+=("$(cat "$work/rss")")
    shown_after "SlmBareTk" /usr/bin/time -o /dev/null "$wish" "$work/bare.tcl"
    bare+=("$shown_ms") bare_cpu+=("$shown_cpu_ms")
    kill "$(cat "/proc/$pid/task/$pid/children" 2>/dev/null)" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
a=$(median "${app[@]}") b=$(median "${bare[@]}")
echo "shown_ms median $a (runs: ${app[*]})"
echo "bare_tk_shown_ms median $b (runs: ${bare[*]})"
echo "ratio $(ratio "$a" "$b") (updater / bare Tk window)"
echo "max_rss_kB median $(median "${rss[@]}") (runs: ${rss[*]})"
a=$(median "${app_cpu[@]}") b=$(median "${bare_cpu[@]}")
echo "cpu_until_shown_ms median $a, bare Tk $b, ratio $(ratio "$a" "$b") (runs: ${app_cpu[*]} / ${bare_cpu[*]})"
