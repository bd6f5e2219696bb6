#!/bin/sh
# Virus engine throughput: base64 decoding and the MIME walk of a 10 MB
# message with 20 attachments.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
brellum_install_deps
build="$top/build-release"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRELLUM_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(brellum_jobs)" --target brellum >/dev/null
c++ -std=c++20 -O2 -I"$top/src" "$top/bench/virus/main.cpp" "$build/libbrellum.a" -lpthread -ldl -lpcre2-8 -o "$build/bench_virus"
cd "$(mktemp -d /tmp/brellum-vbench-XXXXXX)" && "$build/bench_virus"
