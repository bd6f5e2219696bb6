#!/bin/bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a set
# time or a set number of executions, then prints the executions done.
#
#   tests/fuzz/run.sh [seconds|-runs=N] [target...]
#
# Default: 60 seconds each, every target. Environment:
#   FUZZ_BUILD     build folder (default build-fuzz in the checkout)
#   FUZZ_PARALLEL  how many targets run at once (default 1)
#   FUZZ_JOBS      build jobs (default 4)
#   FUZZ_ARGS      further libFuzzer options
#   TMPDIR         where the targets keep their temporary files (default
#                  /dev/shm when it is writable and has 1 GiB free: many
#                  targets write files on every run, and tmpfs doubles their
#                  speed; one BinHex input may write 256 MiB)
# Each target keeps its corpus in $FUZZ_BUILD/corpus-<target> and starts from
# its seeds and regression inputs; a crash, leak or time-out input lands in
# $FUZZ_BUILD/artifacts/<target>/ (keep it in tests/fuzz/regressions/<target>/).
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD:-$top/build-fuzz}
parallel=${FUZZ_PARALLEL:-1}
jobs=${FUZZ_JOBS:-4}
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ] &&
   [ "$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')" -ge 1048576 ] 2>/dev/null; then
    export TMPDIR=/dev/shm
fi

limit="-max_total_time=60"
case "${1:-}" in
    -runs=*) limit="$1"; shift ;;
    ''|*[!0-9]*) ;;
    *) limit="-max_total_time=$1"; shift ;;
esac

if [ $# -eq 0 ]; then
    set -- $(cd "$top/tests/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRELLUM_TESTS=ON -DBRELLUM_FUZZ=ON \
        >/dev/null
fi
cmake --build "$build" -j "$jobs" --target "$@" >/dev/null

mkdir -p "$build/logs"
run_one() {
    t=$1
    corpus="$build/corpus-$t"
    artifacts="$build/artifacts/$t/"
    mkdir -p "$corpus" "$artifacts"
    set -- "$corpus"
    for d in "$top/tests/fuzz/seeds/$t" "$top/tests/fuzz/regressions/$t"; do
        [ -d "$d" ] && set -- "$@" "$d"
    done
    log="$build/logs/$t.log"
    rc=0
    # shellcheck disable=SC2086
    "$build/$t" $limit -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" \
        ${FUZZ_ARGS:-} "$@" >"$log" 2>&1 || rc=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    if [ "$rc" -eq 0 ]; then
        echo "$t: ${runs:-?} executions, ${speed:-?} exec/s"
    else
        echo "$t: FAILED (exit $rc) after ${runs:-?} executions; see $log and $artifacts"
    fi
    return "$rc"
}

status=0
running=0
for t in "$@"; do
    if [ "$parallel" -le 1 ]; then
        run_one "$t" || status=1
        continue
    fi
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
        wait -n 2>/dev/null || status=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n 2>/dev/null || status=1
    running=$((running - 1))
done
exit "$status"
