#!/bin/sh
# Builds the blocklist benchmark against the built library and runs it
# against a dnsmasq on 127.0.0.1 that knows the zone "test" and lists
# nothing (no upstream, no hosts file): every question gets NXDOMAIN.
#   bench/junk_blocklists.sh [build-folder]     (default: build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
lib=$build/libbrellum.a
[ -f "$lib" ] || { echo "no $lib: build the project first" >&2; exit 1; }
dnsmasq=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
[ -x "$dnsmasq" ] || { echo "dnsmasq missing: apt-get install -y dnsmasq-base" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

${CXX:-c++} -std=c++20 -O2 -I"$root/src" "$root/bench/junk_blocklists/main.cpp" "$lib" -lpthread -ldl -o "$work/junk_blocklists"

user=
[ "$(id -u)" = 0 ] && user=--user=root
port=$(( 20000 + $$ % 20000 ))
for attempt in 1 2 3 4 5 6 7 8; do
    {
        echo "port=$port"
        echo "listen-address=127.0.0.1"
        echo "bind-interfaces"
        echo "no-resolv"
        echo "no-hosts"
        echo "no-poll"
        echo "auth-server=ns.bench.test,127.0.0.1"
        echo "auth-zone=test"
        echo "auth-soa=1,hostmaster.bench.test,1200,180,1209600"
    } > "$work/dnsmasq.conf"
    "$dnsmasq" --keep-in-foreground --conf-file="$work/dnsmasq.conf" --pid-file= \
        --log-facility="$work/dnsmasq.log" $user > "$work/dnsmasq.out" 2>&1 &
    pid=$!
    sleep 0.3
    if kill -0 "$pid" 2>/dev/null; then break; fi
    wait "$pid" 2>/dev/null || true
    pid=
    port=$((port + 1))
done
[ -n "$pid" ] || { echo "dnsmasq did not start:" >&2; cat "$work/dnsmasq.out" >&2; exit 1; }

"$work/junk_blocklists" "127.0.0.1:$port" "$work" 10 20
