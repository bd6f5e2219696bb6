#!/bin/sh
# Attachment checks of a message with a 5 MB ZIP of 1000 entries, and
# messages per second through clamscan against clamdscan.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
brellum_install_deps
build="$top/build-release"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRELLUM_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(brellum_jobs)" --target brellum >/dev/null
c++ -std=c++20 -O2 -I"$top/src" "$top/bench/scanners/main.cpp" "$build/libbrellum.a" -lpcre2-8 -lpthread -ldl -o "$build/bench_scanners"
cd "$(mktemp -d /tmp/brellum-sbench-XXXXXX)" && "$build/bench_scanners"
