#!/usr/bin/env bash
# fuzz.sh [SECONDS] — builds the fuzz/ targets with clang (libFuzzer, ASan, UBSan) in
# build-fuzz/ and runs each for SECONDS (default 60), as many at once as there are processors. New inputs go to build-fuzz/corpus/<name>,
# crashes to build-fuzz/findings/; the repository's fuzz/<name>/corpus is read, never written.
# Extra cmake arguments may follow SECONDS. Exits non-zero when a target found something.
# Ends with a table of every target's executions per second (libFuzzer's average over the run).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}; shift || true
CC=clang-14 CXX=clang++-14 BUILD_TYPE=RelWithDebInfo TARGETS=fuzz_targets scripts/build.sh build-fuzz \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DSLM_FUZZ=ON -DSLM_SANITIZE=address,undefined -DSLM_GUI_TESTS=OFF -DSLM_WITH_QT=OFF "$@"
mkdir -p build-fuzz/findings
# The targets run side by side, as many at a time as there are processors; the report follows
# in folder order once all have ended.
parallel=${FUZZ_JOBS:-$(nproc)}
names=()
for dir in fuzz/*/; do
    name=$(basename "$dir")
    exe=build-fuzz/fuzz/fuzz_$name
    [ -x "$exe" ] || continue
    names+=("$name")
    mkdir -p "build-fuzz/corpus/$name"
    rm -f "build-fuzz/$name.status"
    while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
    (
        rc=0
        "$exe" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="build-fuzz/findings/$name-" "build-fuzz/corpus/$name" "$dir/corpus" \
            >"build-fuzz/$name.log" 2>&1 || rc=$?
        echo "$rc" >"build-fuzz/$name.status"
    ) &
done
wait
status=0
summary=()
for name in "${names[@]}"; do
    echo "== $name (${seconds} s)"
    if [ "$(cat "build-fuzz/$name.status" 2>/dev/null)" != 0 ]; then
        status=1
        echo "   FINDING: see build-fuzz/$name.log and build-fuzz/findings/"
    fi
    grep -E "^stat::number_of_executed_units|^stat::average_exec_per_sec|^stat::peak_rss_mb" \
        "build-fuzz/$name.log" | sed 's/^/   /' || true
    rate=$(awk '/^stat::average_exec_per_sec/ {print $2}' "build-fuzz/$name.log")
    summary+=("$(printf '%-16s %10s execs/s' "$name" "${rate:-?}")")
done
echo "== execs/s per target (${seconds} s each)"
printf '   %s\n' "${summary[@]}"
exit $status
