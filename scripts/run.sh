#!/usr/bin/env bash
# Sets up, builds and starts the updater on the simulated band.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
exec build/solmara-updater --simulate "$@"
