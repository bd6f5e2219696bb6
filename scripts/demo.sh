#!/bin/sh
# Installs what is missing, builds Brellum, creates a demonstration
# installation with a spool of a few messages, runs the service once over it
# and prints where each message ended up.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
brellum_install_deps
build="${BRELLUM_BUILD_DIR:-$top/build}"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(brellum_jobs)" --target brellumproc all_list

demo="${BRELLUM_DEMO_DIR:-/tmp/brellum-demo}"
rm -rf "$demo"
mkdir -p "$demo/bin/Brellum/logs" "$demo/SmarterMail/Service" "$demo/spool/proc"
cp "$build/brellumproc" "$demo/bin/brellumproc"
# The country database, converted from Debian's geoip-database.
cp "$build/all_list.dat" "$demo/bin/Brellum/all_list.dat"

# The settings store stands in for the Windows registry.
cat > "$demo/registry" <<REG
HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Brellumproc\\ImagePath=$demo/bin/brellumproc
HKEY_LOCAL_MACHINE\\Software\\ComputerizedHorizons\\MailConfigFilePath=$demo/SmarterMail/Service/mailConfig.xml
REG

cat > "$demo/SmarterMail/Service/mailConfig.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<mailConfig>
  <hostName>mail.example.com</hostName>
  <dns1>127.0.0.1</dns1>
  <rootMailPath>$demo/SmarterMail/Domains</rootMailPath>
  <spoolPath>$demo/spool</spoolPath>
  <logPath>$demo/SmarterMail/Logs</logPath>
</mailConfig>
XML
cat > "$demo/SmarterMail/Service/domainlist.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<DomainList>
  <Domain name="example.com" directory="$demo/SmarterMail/Domains/example.com" />
</DomainList>
XML

cat > "$demo/bin/Brellum/Brellum.CFG" <<CFG
# Brellum main configuration
THREADS 4
WAITFORMAIL 1000
CFG

# Junk mail: senders listed in spammers.txt fire the test SPAMMER, and the
# default action file tags their subject.
printf '@spam.example\r\n' > "$demo/bin/Brellum/spammers.txt"
cat > "$demo/bin/Brellum/global.CFG" <<CFG
# Junk-mail configuration. The demo's DNS server is a closed port: no
# lookup leaves the machine.
DNS 127.0.0.1:9
SPAMMER fromfile $demo/bin/Brellum/spammers.txt x 5 0
CFG
printf 'SPAMMER SUBJECT [SPAM]\r\n' > "$demo/bin/Brellum/\$default\$.junkmail"
# Viruses: executables are banned and held.
printf 'BANEXT exe\r\n' > "$demo/bin/Brellum/Virus.CFG"

crlf() { sed 's/$/\r/'; }
message() {  # name sender recipient subject
    crlf > "$demo/spool/proc/$1.eml" <<MSG
Received: from client.example.net ([10.1.2.10]) by mail.example.com with SMTP; Fri, 18 Dec 2026 12:00:00 +0000
From: <$2>
To: <$3>
Subject: $4
Date: Fri, 18 Dec 2026 12:00:00 +0000
Message-ID: <$1@example.net>

Hello, this is the demonstration message $1.
MSG
}
envelope() {  # name state sender recipient
    printf '%s\r\n%s\r\n%s\r\nhelo: client.example.net\r\n' "$2" "$3" "$4" > "$demo/spool/proc/$1.hdr"
}

message demo1 alice@example.net bob@example.com "A normal message"
envelope demo1 Written alice@example.net bob@example.com
message demo4 offers@spam.example bob@example.com "Cheap watches"
envelope demo4 Written offers@spam.example bob@example.com
crlf > "$demo/spool/proc/demo5.eml" <<MSG
Received: from client.example.net ([10.1.2.3]) by mail.example.com with SMTP; Fri, 18 Dec 2026 12:00:00 +0000
From: <carol@example.net>
To: <bob@example.com>
Subject: The tool you asked for
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="b1"

--b1
Content-Type: text/plain

Here it is.
--b1
Content-Type: application/octet-stream; name="tool.exe"
Content-Transfer-Encoding: base64

TVqQAAMAAAAEAAAA
--b1--
MSG
envelope demo5 Written carol@example.net bob@example.com
message demo2 carol@example.net bob@example.com "A message whose envelope is missing"
message demo3 dave@example.net bob@example.com "A message the mail server marked failed"
envelope demo3 Failed dave@example.net bob@example.com

echo "Running: BRELLUM_REGISTRY=$demo/registry $demo/bin/brellumproc -once"
BRELLUM_REGISTRY="$demo/registry" "$demo/bin/brellumproc" -once

echo
echo "Where the demonstration messages ended up:"
for name in demo1 demo2 demo3 demo4 demo5; do
    if [ -f "$demo/spool/x$name.eml" ]; then
        where="handed back to the spool as x$name.eml, subject: $(grep -m1 '^Subject:' "$demo/spool/x$name.eml" | tr -d '\r' | cut -c10-)"
    elif [ -f "$demo/spool/proc/error/$name.eml" ]; then where="moved to the error folder (spool/proc/error)"
    elif [ -f "$demo/spool/proc/review/$name.eml" ]; then where="set aside in spool/proc/review"
    elif [ -f "$demo/spool/spam/$name.eml" ]; then where="held in spool/spam (see the virus log)"
    elif [ -f "$demo/spool/proc/$name.eml" ]; then where="still waiting in spool/proc"
    else where="deleted"
    fi
    printf '  %-6s %s\n' "$name" "$where"
done
echo
echo "Logs: $demo/bin/Brellum/logs   Diagnostics: $demo/bin/Brellum/diags.txt"
