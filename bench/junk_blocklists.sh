#!/bin/sh
# Builds the blocklist benchmark against the built library and runs it
# against a dnsmasq on 127.0.0.1 that knows the zone "test" and lists
# nothing (no upstream, no hosts file): every question gets NXDOMAIN.
#   bench/junk_blocklists.sh [build-folder]     (default: build)
. "$(dirname "$0")/dnsmasq.sh"
bench_prepare "${1:-$root/build}" junk_blocklists
bench_start_dnsmasq
"$program" "127.0.0.1:$port" "$work" 10 20
