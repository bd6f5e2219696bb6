#!/bin/sh
# Alteration of a 1 MB message (subject tag and footer) against a plain copy
# of the same file: time and bytes written.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
brellum_install_deps
build="$top/build-release"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRELLUM_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(brellum_jobs)" --target brellum >/dev/null
c++ -std=c++20 -O2 -I"$top/src" "$top/bench/alter/main.cpp" "$build/libbrellum.a" -lpthread -ldl -lpcre2-8 -o "$build/bench_alter"
"$build/bench_alter"
