#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build (unit, contract, CLI and GUI tests),
# a build without Qt, then an ASan+UBSan build of the unit tests and a TSan build of the threaded and GUI tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

scripts/build.sh build
# Includes the central contract on both backends and solmara-cli through Qt Bluetooth, each on
# a private D-Bus bus with the BlueZ look-alike (tests/contract/private_bus.sh).
(cd build && xvfb-run -a -s "-screen 0 1600x1000x24" ctest --output-on-failure -j"$jobs")

# Built without Qt: only the simulated band, and the front ends say so in one line.
TARGETS="solmara-cli contract_tests" scripts/build.sh build-noqt -DSLM_WITH_QT=OFF -DSLM_GUI_TESTS=OFF
(cd build-noqt && ctest --output-on-failure -R '^contract$')
rc=0; build-noqt/solmara-cli scan --seconds 1 2> build-noqt/scan.err || rc=$?
[ "$rc" -eq 1 ] && grep -q "built without Qt Bluetooth" build-noqt/scan.err

BUILD_TYPE=Debug TARGETS=unit_tests scripts/build.sh build-asan -DSLM_SANITIZE=address,undefined -DSLM_GUI_TESTS=OFF
# asio 1.22's recycling allocator frees with a different operator than it allocates with.
(cd build-asan && ASAN_OPTIONS=alloc_dealloc_mismatch=0 ctest --output-on-failure -j"$jobs" -L unit)

# TSan: the threaded unit suites and the GUI tests (UI queue fed from the worker).
BUILD_TYPE=RelWithDebInfo TARGETS="unit_tests gui_tests" scripts/build.sh build-tsan -DSLM_SANITIZE=thread
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 xvfb-run -a -s "-screen 0 1600x1000x24" \
    ctest --output-on-failure -j"$jobs" -L "threads|gui")
echo "ALL TESTS PASSED"
