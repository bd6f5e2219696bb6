#!/bin/sh
# Builds the crash-safety soak against build/libbrellum.a and runs it.
#   sh tests/soak/run.sh [--pairs N] [--kills K] [--threads T] [--seed S]
# Defaults: 10,000 pairs, 50 kills, THREADS 15. BRELLUM_BUILD_DIR picks
# another build folder; BRELLUM_KEEP_TEST_DIRS=1 keeps a failed installation.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build="${BRELLUM_BUILD_DIR:-$top/build}"
jobs=$(nproc 2>/dev/null || echo 2)

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j "$jobs" --target brellum brellumproc brellum_stub

cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
sanitize=$(sed -n 's/^BRELLUM_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")
flags=""
[ -n "$sanitize" ] && flags="-fsanitize=$sanitize"
pcre=$(pkg-config --libs libpcre2-8 2>/dev/null || true)

soak="$build/soak"
# shellcheck disable=SC2086
"${cxx:-g++}" -std=c++20 -O1 -g -Wall -Wextra -Wformat=2 -fno-omit-frame-pointer $flags \
    -I "$top/src" -I "$top/tests" -DBRELLUMPROC_PATH="\"$build/brellumproc\"" \
    -DBRELLUM_STUB_PATH="\"$build/brellum_stub\"" \
    "$top/tests/soak/soak.cpp" "$top/tests/support/installation.cpp" "$top/tests/e2e/mixed_mail.cpp" \
    "$top/tests/support/dns_server.cpp" "$top/tests/support/dnsmasq_posix.cpp" \
    "$top/tests/support/posix_tools.cpp" "$top/tests/support/programs.cpp" \
    "$top/tests/support/programs_posix.cpp" "$top/tests/support/temp_dir.cpp" \
    "$build/libbrellum.a" $pcre -lpthread -ldl -o "$soak"
exec "$soak" "$@"
