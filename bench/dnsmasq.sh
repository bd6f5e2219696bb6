# Shared by the DNS benchmarks (sourced): builds a benchmark program against
# the built library and starts a dnsmasq on 127.0.0.1 that answers for the
# zone "test" only (no upstream, no hosts file).
#   bench_prepare <build-folder> <program-name>   sets root, work, program
#   bench_start_dnsmasq [records-function]        sets port
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
pid=
work=
bench_cleanup() {
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    [ -n "$work" ] && rm -rf "$work"
}
trap bench_cleanup EXIT INT TERM

bench_prepare() {
    lib=$1/libbrellum.a
    [ -f "$lib" ] || { echo "no $lib: build the project first" >&2; exit 1; }
    dnsmasq=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
    [ -x "$dnsmasq" ] || { echo "dnsmasq missing: apt-get install -y dnsmasq-base" >&2; exit 1; }
    work=$(mktemp -d)
    program="$work/$2"
    ${CXX:-c++} -std=c++20 -O2 -I"$root/src" "$root/bench/$2/main.cpp" "$lib" -lpthread -ldl -o "$program"
}

bench_start_dnsmasq() {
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
            if [ $# -gt 0 ]; then "$1"; fi
        } > "$work/dnsmasq.conf"
        "$dnsmasq" --keep-in-foreground --conf-file="$work/dnsmasq.conf" --pid-file= \
            --log-facility="$work/dnsmasq.log" $user > "$work/dnsmasq.out" 2>&1 &
        pid=$!
        sleep 0.3
        if kill -0 "$pid" 2>/dev/null; then return 0; fi
        wait "$pid" 2>/dev/null || true
        pid=
        port=$((port + 1))
    done
    echo "dnsmasq did not start:" >&2
    cat "$work/dnsmasq.out" >&2
    exit 1
}
