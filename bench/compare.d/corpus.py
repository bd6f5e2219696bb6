#!/usr/bin/env python3
"""Builds the comparison corpus from mail test data that Debian packages ship.

Usage: corpus.py OUT_DIR [COUNT]

Writes OUT_DIR/mNNNNN.eml (CR LF line ends) and OUT_DIR/meta.tsv with one line
per message: name, connecting address, HELO name, envelope sender, recipient.
Every message is one of the source messages with its sender, addresses and
Received line varied (some with junk phrases added); most stay under 20 KB, about one in ten carries an
attachment of 20 to 200 KB and about one in fifty one of 1 to 5 MB.
"""
import base64
import glob
import mailbox
import os
import random
import sys

SOURCES = [
    "/usr/lib/python3.11/test/test_email/data/msg_*.txt",
    "/usr/share/doc/spamassassin/examples/sample-*.txt",
    "/usr/share/clamav-testfiles/clam.mail",
]
MBOXES = [
    "/usr/share/clamav-testfiles/clam.exe.mbox.base64",
    "/usr/share/clamav-testfiles/clam.exe.mbox.uu",
]
ATTACH_NAMES = ["report.pdf", "photo.jpg", "data.bin", "archive.zip", "invoice.exe", "setup.scr", "notes.doc"]


def load_sources():
    msgs = []
    for pattern in SOURCES:
        for path in sorted(glob.glob(pattern)):
            with open(path, "rb") as f:
                data = f.read()
            if b"\n\n" in data.replace(b"\r\n", b"\n") and data[:200].count(b":") > 0:
                msgs.append(data.replace(b"\r\n", b"\n"))
    for path in MBOXES:
        if os.path.exists(path):
            for m in mailbox.mbox(path):
                msgs.append(m.as_bytes().replace(b"\r\n", b"\n"))
    if not msgs:
        sys.exit("corpus.py: no source messages found (install libpython3.11-testsuite, spamassassin, clamav-testfiles)")
    return msgs


def split(msg):
    head, _, body = msg.partition(b"\n\n")
    if head.startswith(b"From "):  # mbox separator line
        head = head.split(b"\n", 1)[1] if b"\n" in head else b""
    return head.split(b"\n"), body


def set_header(lines, name, value):
    key = name.lower() + b":"
    out, done, skipping = [], False, False
    for line in lines:
        if skipping and line[:1] in (b" ", b"\t"):
            continue
        skipping = False
        if line.lower().startswith(key):
            skipping = True
            if not done:
                out.append(name + b": " + value)
                done = True
            continue
        out.append(line)
    if not done:
        out.append(name + b": " + value)
    return out


def filler(rng, size):
    words = [b"meeting", b"report", b"quarterly", b"the", b"and", b"schedule", b"please", b"review",
             b"attached", b"numbers", b"project", b"update", b"thanks", b"regards", b"client", b"order"]
    out, n = [], 0
    while n < size:
        line = b" ".join(rng.choice(words) for _ in range(12))
        out.append(line)
        n += len(line) + 1
    return b"\n".join(out) + b"\n"


def attachment(rng, size, name):
    raw = rng.randbytes(size)
    if name.endswith(".exe"):
        raw = b"MZ" + raw[2:]
    enc = base64.encodebytes(raw)
    return (b"Content-Type: application/octet-stream; name=\"" + name.encode() + b"\"\n"
            b"Content-Transfer-Encoding: base64\n"
            b"Content-Disposition: attachment; filename=\"" + name.encode() + b"\"\n\n" + enc)


def build(i, src, rng):
    lines, body = split(src)
    a, b, c = rng.randrange(1, 224), rng.randrange(0, 256), rng.randrange(0, 256)
    ip = "%d.%d.%d.%d" % (a if a not in (10, 127) else 11, b, c, rng.randrange(1, 255))
    helo = "host%d.client%d.test" % (i, i % 97)
    sender = "user%d@sender%d.test" % (i, i % 200)
    rcpt = "rcpt%d@example.com" % (i % 50)
    lines = [l for l in lines if not l.lower().startswith(b"received:")] if rng.random() < 0.5 else lines
    lines = set_header(lines, b"From", ("Sender %d <%s>" % (i, sender)).encode())
    lines = set_header(lines, b"To", ("<%s>" % rcpt).encode())
    received = ("Received: from %s ([%s]) by mail.example.com with SMTP id %d;\n"
                "\tFri, 18 Dec 2026 12:%02d:%02d +0000" % (helo, ip, i, (i // 60) % 60, i % 60)).encode()
    lines.insert(0, received)
    roll = rng.random()
    extra = None
    if roll < 0.02:
        extra = attachment(rng, rng.randrange(1 << 20, 5 << 20), rng.choice(ATTACH_NAMES))
    elif roll < 0.12:
        extra = attachment(rng, rng.randrange(20 << 10, 200 << 10), rng.choice(ATTACH_NAMES))
    else:
        body = body + filler(rng, rng.randrange(0, 12 << 10))
    if rng.random() < 0.15:
        # Junk phrases from the rules' vocabulary, so that some rules hit.
        words = ["free", "money", "cheap", "pills", "now", "casino", "bonus", "lottery", "winner", "$1,000",
                 "cash", "viagra", "v1agra", "loan", "today", "claim", "reward", "urgent", "transfer"]
        body = body + b" ".join(rng.choice(words).encode() for _ in range(40)) + b"\n"
    if extra is not None:
        boundary = ("==bench-%d==" % i).encode()
        ctype = [l for l in lines if l.lower().startswith(b"content-type:")]
        lines = set_header(lines, b"MIME-Version", b"1.0")
        lines = set_header(lines, b"Content-Type", b"multipart/mixed; boundary=\"" + boundary + b"\"")
        lines = [l for l in lines if not l.lower().startswith(b"content-transfer-encoding:")]
        inner_type = ctype[0].split(b":", 1)[1].strip() if ctype and b"multipart" not in ctype[0].lower() else b"text/plain"
        body = (b"--" + boundary + b"\nContent-Type: " + inner_type + b"\n\n" + body + b"\n--" + boundary + b"\n" +
                extra + b"\n--" + boundary + b"--\n")
    msg = b"\n".join(lines) + b"\n\n" + body
    return msg.replace(b"\n", b"\r\n"), ip, helo, sender, rcpt


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    os.makedirs(out, exist_ok=True)
    sources = load_sources()
    rng = random.Random(13)
    with open(os.path.join(out, "meta.tsv"), "w") as meta:
        for i in range(count):
            msg, ip, helo, sender, rcpt = build(i, sources[i % len(sources)], rng)
            name = "m%05d" % i
            with open(os.path.join(out, name + ".eml"), "wb") as f:
                f.write(msg)
            meta.write("%s\t%s\t%s\t%s\t%s\n" % (name, ip, helo, sender, rcpt))
    print("corpus: %d messages from %d sources in %s" % (count, len(sources), out))


if __name__ == "__main__":
    main()
