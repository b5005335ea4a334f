#!/usr/bin/env bash
# Sets up, builds and runs every test: the format check, the Windows compile check of the
# Windows branches, the normal build (unit, contract, CLI and GUI tests, the .deb and the fuzz
# corpora replayed), an ASan+UBSan build without Qt (unit, GUI and contract tests, the corpora,
# the no-Qt message), a TSan build of the threaded and GUI tests, and a short libFuzzer run of
# every fuzz target. Every build takes a compiler warning for an error (SLM_WERROR).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh
jobs=$(nproc)

# Every C++ file as the repository's .clang-format has it (clang-format 14): a file that differs
# is named with its first lines that do.
find src tests bench fuzz tools -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 |
    xargs -0 clang-format-14 --dry-run -Werror --ferror-limit=3

# The Windows branches compile for Windows (MinGW-w64, syntax only).
scripts/check_windows.sh

# The normal build's tests: unit, cli, the .deb (built by CPack, run from a scratch root) and GUI.
scripts/build.sh build -DSLM_WERROR=ON
# Includes the central contract on both backends and solmara-cli through Qt Bluetooth, each on
# a private D-Bus bus with the BlueZ look-alike (tests/contract/private_bus.sh).
(cd build && xvfb-run -a -s "-screen 0 1600x1000x24" ctest --output-on-failure -j"$jobs")

# ASan+UBSan: the unit tests, the GUI tests, the replay of every fuzz corpus and the central
# contract. Built without Qt (its libraries are not instrumented, and the sanitizers watch our
# code), so this build also shows the build without Qt: only the simulated band, and the
# system backend's one line that says so (unit and GUI tests). Line tables (-g1) are all the
# reports need.
BUILD_TYPE=Debug TARGETS="unit_tests gui_tests fuzz_targets contract_tests" \
    scripts/build.sh build-asan -DSLM_WERROR=ON -DSLM_SANITIZE=address,undefined -DSLM_WITH_QT=OFF \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
# asio 1.22's recycling allocator frees with a different operator than it allocates with.
# Leaks: see the suppression file for the one kind left out (Tcl/Tk's own allocations).
(cd build-asan && ASAN_OPTIONS=alloc_dealloc_mismatch=0 \
    LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan_tcltk.supp:print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1 \
    xvfb-run -a -s "-screen 0 1600x1000x24" ctest --output-on-failure -j"$jobs" -L "unit|gui|fuzz|contract")

# TSan: the unit suites labelled "threads" in tests/CMakeLists.txt, three runs over (a race shows
# only when the threads happen to meet), and the GUI tests (UI queue fed from the worker); -O1
# is what TSan asks for at the least, and builds a fifth faster than -O2.
BUILD_TYPE=RelWithDebInfo TARGETS="thread_tests gui_tests" scripts/build.sh build-tsan -DSLM_WERROR=ON \
    -DSLM_SANITIZE=thread -DSLM_WITH_QT=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 xvfb-run -a -s "-screen 0 1600x1000x24" \
    ctest --output-on-failure -j"$jobs" -L "threads|gui")

# Every fuzz target a short run with libFuzzer (clang build); longer runs: scripts/fuzz.sh 600.
scripts/fuzz.sh 10 -DSLM_WERROR=ON

echo "ALL TESTS PASSED"
