#!/bin/sh
# Builds the DNS batch benchmark against the built library and runs it
# against a dnsmasq on 127.0.0.1 that serves b0.bench.test ... b99.bench.test
# and nothing else (no upstream, no hosts file).
#   bench/dns_batch.sh [build-folder]     (default: build)
. "$(dirname "$0")/dnsmasq.sh"
records() {
    i=0
    while [ $i -lt 100 ]; do echo "host-record=b$i.bench.test,10.0.$((i / 250)).$((i % 250 + 1))"; i=$((i + 1)); done
}
bench_prepare "${1:-$root/build}" dns_batch
bench_start_dnsmasq records
"$program" "127.0.0.1:$port" 100 20
