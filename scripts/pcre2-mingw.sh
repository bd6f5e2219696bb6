#!/bin/sh
# Cross-builds PCRE2 for the Windows build from Debian's source package
# (there is no mingw package of it) and installs it below $1/install.
# Cached: nothing is done when $1/install/lib/libpcre2-8.a exists.
set -eu
dir=$1
[ -f "$dir/install/lib/libpcre2-8.a" ] && exit 0
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$dir/lists/partial"
dir=$(cd "$dir" && pwd)
# A private source list, so the machine's apt setup stays as it is.
echo "deb-src http://deb.debian.org/debian bookworm main" >"$dir/sources.list"
set -- -q -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent \
    -o Dir::State::Lists="$dir/lists"
apt-get "$@" update >/dev/null
(cd "$dir" && apt-get "$@" source --download-only pcre2 >/dev/null 2>&1)
tarball=$(ls "$dir"/pcre2_*.orig.tar.* | head -1)
rm -rf "$dir/src" && mkdir -p "$dir/src"
tar xf "$tarball" -C "$dir/src" --strip-components=1
cmake -S "$dir/src" -B "$dir/build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_SUPPORT_JIT=ON \
    -DCMAKE_INSTALL_PREFIX="$dir/install" >/dev/null
cmake --build "$dir/build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
cmake --install "$dir/build" >/dev/null
