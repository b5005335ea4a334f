#!/usr/bin/env bash
# Wall time of a whole flash of the recommended demo package from the window (press of the
# write button to "✅ 起動確認OK") on the simulated link at real time, and the UI thread's CPU
# time meanwhile. Runs under its own Xvfb. With SHOTS=DIR a second run also writes
# DIR/screenshot-flash-mid.png and DIR/screenshot-flash-verified.png (needs ImageMagick).
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${EXE:-build/bench/bench_window_flash}
xvfb() { xvfb-run -a -s "-screen 0 1600x1000x24" "$@"; }
xvfb "$exe"
if [ -n "${SHOTS:-}" ]; then
    mkdir -p "$SHOTS"
    xvfb "$exe" --shots "$SHOTS"
fi
