#!/bin/sh
# Cross-builds the Windows programs with mingw-w64 (build-win) and runs them
# under wine in a fresh, private wine prefix: the service's command line
# against wine's registry, one pass of the service over a spool folder, and
# the test programs.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
brellum_install_deps
build="${BRELLUM_WIN_BUILD_DIR:-$top/build-win}"
jobs=$(brellum_jobs)

# PCRE2 from Debian's source package, cross-built once into the build folder.
sh "$top/scripts/pcre2-mingw.sh" "$build/pcre2"
cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DBRELLUM_FUZZ=OFF -DBRELLUM_PCRE2_ROOT="$build/pcre2/install"
cmake --build "$build" -j "$jobs"

work=$(mktemp -d "${TMPDIR:-/tmp}/brellum-wine-XXXXXX")
cleanup() {
    WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset BRELLUM_REGISTRY
# One wine session for the whole run. A wine command that finds no server
# starts its own, whose services.exe loads the service database afresh (and
# starts every automatic service); "wineboot -i" on a new prefix even boots
# twice and leaves two services.exe answering side by side, each with a
# database of its own. So: a persistent server, one plain wineboot. The
# system processes (services.exe and the services it starts) keep the
# wineboot's stderr: wine's event-log trace of the service lands there.
mkdir -p "$WINEPREFIX"
wineserver -p
WINEDEBUG=+eventlog wineboot >/dev/null 2>"$work/services.log" || true

failures=0
passed=0
check() {  # check NAME COMMAND...: counts a passed or failed check
    name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok   $name"
    else
        failures=$((failures + 1))
        echo "FAIL $name"
    fi
}
# Output of the program with the console's CR LF line ends made LF.
run() { wine "$@" 2>/dev/null | tr -d '\r'; }
contains() { printf '%s\n' "$1" | grep -qF -- "$2"; }
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }
# "source type id" for each event that reached ReportEvent, from wine's trace
# (+eventlog and its fixme lines) in file $1.
events() {
    sed -n -e 's/^\([0-9a-f]*\):fixme:advapi:RegisterEventSourceA ((null),"\([^"]*\)").*/\1 source \2/p' \
        -e 's/^\([0-9a-f]*\):fixme:advapi:ReportEventA ([0-9A-Fa-f]*,\(0x[0-9a-f]*\),0x[0-9a-f]*,\(0x[0-9a-f]*\),.*/\1 event \2 \3/p' "$1" |
        awk '$2 == "source" { src[$1] = $3 } $2 == "event" { print src[$1], $3, $4 }'
}
has_event() { events "$1" | grep -qx -- "$2"; }
# The service's key as wine's manager keeps it.
servicekey='HKLM\SYSTEM\CurrentControlSet\Services\Brellumproc'
eventkey='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Brellumproc'
value() { run reg query "$1" /v "$2" | awk -v n="$2" '$1 == n { $1 = ""; $2 = ""; sub(/^  */, ""); print }'; }

# The service's command line.
exe="$work/bin/brellumproc.exe"
mkdir -p "$work/bin"
cp "$build/brellumproc.exe" "$exe"
check "-v prints the version" contains "$(run "$exe" -v)" "Brellum Version 4.12.11 for SmarterMail"
out=$(run "$exe" -diag)
check "-diag prints the usage" contains "$out" "-u     Uninstall Brellumproc service"
check "-install prints its line" contains "$(run "$exe" -install)" "Installation complete."
check "-u before -i" contains "$(run "$exe" -u)" "Brellumproc is not installed"
WINEDEBUG=+eventlog wine "$exe" -i 2>"$work/install.log" | tr -d '\r' >"$work/install.out"
check "-i installs" contains "$(cat "$work/install.out")" "Brellumproc installed"
check "-i reports event 100" has_event "$work/install.log" "Brellumproc 0x0004 0x00000064"
check "-i twice" contains "$(run "$exe" -i)" "Brellumproc is already installed"
# Created by the manager: own process (0x10), automatic (2), error control
# normal (1), the quoted program path.
check "-i creates the service" test "$(value "$servicekey" Type) $(value "$servicekey" Start) $(value "$servicekey" ErrorControl)" = "0x10 0x2 0x1"
check "-i gives the program path" test "$(value "$servicekey" ImagePath)" = "\"$(winpath "$exe")\""
# wine's manager takes the failure actions without keeping them (it says so);
# a manager that keeps them shows them as FailureActions.
check "-i sets the failure action" sh -c "grep -q 'SERVICE_CONFIG_FAILURE_ACTIONS not implemented: period 0 ' '$work/services.log' ||
    wine reg query '$servicekey' /v FailureActions >/dev/null 2>&1"
check "-i registers the event source" test "$(value "$eventkey" EventMessageFile)" = "$(winpath "$exe")"
check "-i sets TypesSupported" test "$(value "$eventkey" TypesSupported)" = "0x7"

# One pass over the spool: a clean pair comes back with the prefix "x".
mkdir -p "$work/mailserver" "$work/spool/proc" "$work/bin/Brellum/logs"
spool=$(winpath "$work/spool")
printf '<?xml version="1.0" encoding="utf-8"?>\r\n<MailConfig>\r\n  <hostName>mail.example.com</hostName>\r\n  <dns1>127.0.0.1:9</dns1>\r\n  <spoolPath>%s\\</spoolPath>\r\n</MailConfig>\r\n' \
    "$spool" >"$work/mailserver/mailConfig.xml"
printf '<?xml version="1.0" encoding="utf-8"?>\r\n<DomainList>\r\n  <Domain name="example.com" directory="%s" />\r\n</DomainList>\r\n' \
    "$(winpath "$work/mail/example.com")" >"$work/mailserver/domainlist.xml"
wine reg add 'HKLM\Software\ComputerizedHorizons' /v MailConfigFilePath /t REG_SZ \
    /d "$(winpath "$work/mailserver/mailConfig.xml")" /f >/dev/null 2>&1
printf 'Written\r\nalice@example.net\r\nbob@example.com\r\n' >"$work/spool/proc/pair1.hdr"
printf 'From: alice@example.net\r\nTo: bob@example.com\r\nSubject: hello\r\n\r\nHello.\r\n' >"$work/spool/proc/pair1.eml"
# EVENTLOG ON: the junk-mail lines of the message reach the event log as one
# event of the source "BrellumJunkMail".
printf 'EVENTLOG ON\r\nLOGLEVEL HIGH\r\n' >"$work/bin/Brellum/global.CFG"
WINEDEBUG=+eventlog wine "$exe" -once 2>"$work/once.log" >/dev/null || true
check "-once hands the pair back" test -f "$work/spool/xpair1.eml" -a -f "$work/spool/xpair1.hdr"
check "-once writes diags.txt" test -f "$work/bin/Brellum/diags.txt"
check "EVENTLOG ON reports the junk-mail event" has_event "$work/once.log" "BrellumJunkMail 0x0004 0x00000000"

# Started by the service control manager as -i registered it: the
# dispatcher connects, the poller hands a pair back, and a stop request ends
# the service.
printf 'Written\r\nalice@example.net\r\nbob@example.com\r\n' >"$work/spool/proc/pair2.hdr"
printf 'From: alice@example.net\r\nTo: bob@example.com\r\nSubject: again\r\n\r\nHello.\r\n' >"$work/spool/proc/pair2.eml"
check "the manager starts the service" contains "$(run net start Brellumproc)" "started successfully"
for _ in $(seq 1 100); do [ -f "$work/spool/xpair2.hdr" ] && break; sleep 0.3; done
check "the running service hands a pair back" test -f "$work/spool/xpair2.eml" -a -f "$work/spool/xpair2.hdr"
# User controls through the manager (the stand-in program sends them): 128
# writes the "Current" value under the service's Status key, any other code
# is reported as event 106.
printf 'control Brellumproc 128\r\ncontrol Brellumproc 129\r\n' >"$work/bin/control.stub"
cp "$build/brellum_stub.exe" "$work/bin/control.exe"
wine "$work/bin/control.exe" >/dev/null 2>&1 || true
current() { wine reg query "$servicekey\\Status" /v Current >/dev/null 2>&1; }
event106() { events "$work/services.log" | grep -q ' 0x0000006a$'; }
for _ in $(seq 1 30); do current && event106 && break; sleep 0.3; done
check "user control 128 writes Current" current
check "another user control reports event 106" event106
run net stop Brellumproc >/dev/null || true
for _ in $(seq 1 100); do contains "$(run sc query Brellumproc)" "STOPPED" && break; sleep 0.3; done
check "a stop request stops the service" contains "$(run sc query Brellumproc)" "STOPPED"
check "the service reports its start (105)" has_event "$work/services.log" "Brellumproc 0x0004 0x00000069"
check "the service reports its stop (108)" has_event "$work/services.log" "Brellumproc 0x0004 0x0000006c"

check "-u removes" contains "$(run "$exe" -u)" "Brellumproc removed."
check "-u twice" contains "$(run "$exe" -u)" "Brellumproc is not installed"
check "-u removes the service's key" sh -c "! wine reg query '$servicekey' >/dev/null 2>&1"
check "-u removes the event source" sh -c "! wine reg query '$eventkey' >/dev/null 2>&1"

echo "wine service checks: $passed passed, $failures failed"
[ "$failures" -eq 0 ] || exit 1
# BRELLUM_WINE_SERVICE_ONLY=1: these checks alone (after a build).
[ -z "${BRELLUM_WINE_SERVICE_ONLY:-}" ] || exit 0

# The test programs and the fuzz replays, one wine start each.
ctest --test-dir "$build" -j "$jobs" --output-on-failure
