#!/usr/bin/env bash
# Start-up to a shown window of `solmara-updater --smoke-test` against a bare Tk window (wish)
# with the same fonts and Japanese text, in alternating runs on the same display, and the
# updater's peak RSS; medians of N runs of each and the ratio of the two start-ups.
# Run under a display, e.g.: xvfb-run -a -s "-screen 0 1600x1000x24" scripts/measure_startup.sh
# Needs xwininfo (Debian x11-utils), wish (tk) and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${EXE:-build/solmara-updater}
wish=${WISH:-wish}
n=${N:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The bare window: every font the updater's window opens on Linux (families, sizes, weights),
# each on a label with Japanese text.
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

# Milliseconds from now until a window titled $1 is viewable, for the program started by the
# rest of the arguments (left running in the background; its pid in $pid).
shown_after() {
    local title=$1 t0 id
    shift
    t0=$(date +%s%N)
    "$@" &
    pid=$!
    while :; do
        # awk reads all of xwininfo's output: a reader that left early would end xwininfo
        # with SIGPIPE, which pipefail turns into a failure.
        id=$(xwininfo -root -tree 2>/dev/null | awk -v t="\"$title" 'index($0, t) && !id {id = $1} END {print id}')
        if [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -c IsViewable >/dev/null; then break; fi
        sleep 0.005
    done
    shown_ms=$((($(date +%s%N) - t0) / 1000000))
}

app=() bare=() rss=()
for _ in $(seq "$n"); do
    shown_after "Solmara" /usr/bin/time -f "%M" -o "$work/rss" "$exe" --smoke-test >/dev/null
    app+=("$shown_ms")
    wait "$pid"
    rss+=("$(cat "$work/rss")")
    shown_after "SlmBareTk" "$wish" "$work/bare.tcl"
    bare+=("$shown_ms")
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
a=$(median "${app[@]}") b=$(median "${bare[@]}")
echo "shown_ms median $a (runs: ${app[*]})"
echo "bare_tk_shown_ms median $b (runs: ${bare[*]})"
awk -v a="$a" -v b="$b" 'BEGIN { printf "ratio %.2f (updater / bare Tk window)\n", a / b }'
echo "max_rss_kB median $(median "${rss[@]}") (runs: ${rss[*]})"
