#!/bin/sh
# Throughput of the pipeline with no filter configured: N pairs (default
# 5000) through "brellumproc -once" with THREADS 15, against the bare cost of
# moving the same pairs proc -> work -> spool on 15 threads.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
brellum_install_deps
n="${1:-5000}"
build="$top/build-release"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBRELLUM_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(brellum_jobs)" --target brellumproc brellum >/dev/null
c++ -std=c++20 -O2 -I"$top/src" "$top/bench/pipeline/bare_move.cpp" "$build/libbrellum.a" -lpthread -o "$build/bare_move"

work=$(mktemp -d /tmp/brellum-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
make_spool() {  # folder
    mkdir -p "$1/proc"
    i=0
    body="$work/body.eml"
    printf 'Received: from client.example.net ([192.0.2.10]) by mail.example.com; Fri, 18 Dec 2026 12:00:00 +0000\r\nFrom: <a@example.net>\r\nTo: <b@example.com>\r\nSubject: bench\r\n\r\nHello.\r\n' > "$body"
    printf 'Written\r\na@example.net\r\nb@example.com\r\n' > "$work/env.hdr"
    while [ $i -lt "$n" ]; do
        cp "$body" "$1/proc/m$i.eml"
        cp "$work/env.hdr" "$1/proc/m$i.hdr"
        i=$((i + 1))
    done
}

# The installation for brellumproc.
mkdir -p "$work/bin/Brellum/logs" "$work/sm"
cat > "$work/registry" <<REG
HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Brellumproc\\ImagePath=$work/bin/brellumproc
HKEY_LOCAL_MACHINE\\Software\\ComputerizedHorizons\\MailConfigFilePath=$work/sm/mailConfig.xml
REG
printf '<mailConfig>\n<hostName>mail.example.com</hostName>\n<dns1>127.0.0.1</dns1>\n<spoolPath>%s</spoolPath>\n</mailConfig>\n' "$work/spool" > "$work/sm/mailConfig.xml"
printf '<?xml version="1.0"?>\n<DomainList>\n<Domain name="example.com" />\n</DomainList>\n' > "$work/sm/domainlist.xml"
printf 'THREADS 15\n' > "$work/bin/Brellum/Brellum.CFG"

make_spool "$work/spool"
start=$(date +%s.%N)
BRELLUM_REGISTRY="$work/registry" "$build/brellumproc" -once
end=$(date +%s.%N)
handed=$(ls "$work/spool" | grep -c '^x.*\.eml$' || true)

make_spool "$work/bare"
set -- $("$build/bare_move" "$work/bare" 15)
bare_secs=$2

awk -v n="$n" -v b="$start" -v e="$end" -v bs="$bare_secs" -v h="$handed" 'BEGIN {
    bs = bs + 0; ps = e - b;
    printf "pairs: %d (handed back: %d)\n", n, h;
    printf "brellumproc -once: %.3f s, %.0f pairs/s\n", ps, n / ps;
    printf "bare moves:        %.3f s, %.0f pairs/s\n", bs, n / bs;
    printf "ratio (brellum time / bare time): %.2f\n", ps / bs;
}'
