#!/bin/sh
# Installs the Debian packages that building, the demo and the tests need,
# when they are missing. Sourced by demo.sh and test.sh.
BRELLUM_PACKAGES="cmake make g++ pkg-config libgtest-dev libgmock-dev libpcre2-dev clang libclang-rt-14-dev dnsmasq-base sharutils python3 zip unzip macutils clamav-testfiles libpython3.11-testsuite clamav clamav-daemon clamdscan afl++-doc libgeoip-dev geoip-database python3-spf python3-yaml g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 googletest wine wine64"

brellum_install_deps() {
    missing=""
    for p in $BRELLUM_PACKAGES ${BRELLUM_EXTRA_PACKAGES:-}; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    echo "Installing:$missing"
    if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing
}

brellum_jobs() {
    n=$(nproc 2>/dev/null || echo 2)
    echo "$n"
}
