#!/usr/bin/env bash
# Start-up to a shown window and peak RSS of `solmara-updater --smoke-test`, median of N runs.
# Run under a display, e.g.: xvfb-run -a -s "-screen 0 1600x1000x24" scripts/measure_startup.sh
# Needs xwininfo (Debian x11-utils) and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${EXE:-build/solmara-updater}
n=${N:-7}
shown=() rss=()
for _ in $(seq "$n"); do
    t0=$(date +%s%N)
    /usr/bin/time -f "%M" -o /tmp/slm_rss.$$ "$exe" --smoke-test >/dev/null &
    pid=$!
    while :; do
        id=$(xwininfo -root -tree 2>/dev/null | awk '/Solmara/ {print $1; exit}')
        if [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q IsViewable; then break; fi
        sleep 0.005
    done
    shown+=($((($(date +%s%N) - t0) / 1000000)))
    wait $pid
    rss+=("$(cat /tmp/slm_rss.$$)")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "shown_ms median $(median "${shown[@]}") (runs: ${shown[*]})"
echo "max_rss_kB median $(median "${rss[@]}") (runs: ${rss[*]})"
