#!/bin/sh
# Installs what is missing, builds Brellum and runs the whole test suite.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
brellum_install_deps
build="${BRELLUM_BUILD_DIR:-$top/build}"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(brellum_jobs)"
ctest --test-dir "$build" -j "$(brellum_jobs)" --output-on-failure
