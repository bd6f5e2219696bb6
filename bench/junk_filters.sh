#!/bin/sh
# Filter-file throughput: 500 regular-expression body rules over 1000
# messages, with and without the shared cache of compiled expressions.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
brellum_install_deps
build="$top/build-release"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRELLUM_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(brellum_jobs)" --target brellum >/dev/null
c++ -std=c++20 -O2 -I"$top/src" "$top/bench/junk_filters/main.cpp" "$build/libbrellum.a" -lpcre2-8 -lpthread -ldl \
    -o "$build/bench_junk_filters"
"$build/bench_junk_filters"
