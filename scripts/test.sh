#!/usr/bin/env bash
# Sets up, builds and runs every test: the Windows compile check of the Windows branches, the
# normal build (unit + GUI tests under Xvfb),
# then an ASan+UBSan build of the unit tests and a TSan build of the threaded and GUI tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

# The Windows branches compile for Windows (MinGW-w64, syntax only).
scripts/check_windows.sh

# The normal build's tests: unit, cli, the .deb (built by CPack, run from a scratch root) and GUI.
scripts/build.sh build
(cd build && xvfb-run -a -s "-screen 0 1600x1000x24" ctest --output-on-failure -j"$jobs")

BUILD_TYPE=Debug TARGETS=unit_tests scripts/build.sh build-asan -DSLM_SANITIZE=address,undefined -DSLM_GUI_TESTS=OFF
# asio 1.22's recycling allocator frees with a different operator than it allocates with.
(cd build-asan && ASAN_OPTIONS=alloc_dealloc_mismatch=0 ctest --output-on-failure -j"$jobs" -L unit)

# TSan: the threaded unit suites and the GUI tests (UI queue fed from the worker).
BUILD_TYPE=RelWithDebInfo TARGETS="unit_tests gui_tests" scripts/build.sh build-tsan -DSLM_SANITIZE=thread
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 xvfb-run -a -s "-screen 0 1600x1000x24" \
    ctest --output-on-failure -j"$jobs" -L "threads|gui")
echo "ALL TESTS PASSED"
