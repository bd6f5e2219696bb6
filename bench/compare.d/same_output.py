#!/usr/bin/env python3
"""Checks that two brellumproc builds give the same output on the comparison
load: the same corpus (default 1500 messages) through each with the rule
load of compare.py and the junk-mail log at level MID (so every rule hit and
its matched text is logged), then the handed-back, held and product files
compared byte for byte and the logs line for line (time stamps, the run's
folder and the order of concurrent lines set aside).

Usage: same_output.py OLD_BRELLUMPROC NEW_BRELLUMPROC [--count N] [--tmp DIR]
Prints "same output" and exits 0, or lists the files that differ and exits 1.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compare  # noqa: E402

# Files that name the run itself (its DNS port, its start).
SKIP = {"console.txt", "diags.txt", "global.CFG"}


def install_at_mid(*args, **kwargs):
    root = plain_install(*args, **kwargs)
    cfg = os.path.join(root, "bin", "Brellum", "global.CFG")
    with open(cfg) as f:
        text = f.read()
    with open(cfg, "w") as f:
        f.write(text.replace("LOGLEVEL LOW", "LOGLEVEL MID"))
    return root


plain_install = compare.brellum_install
compare.brellum_install = install_at_mid


def digest(root, work):
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            with open(path, "rb") as f:
                data = f.read()
            if rel.startswith(os.path.join("bin", "Brellum", "logs")):
                lines = []
                for line in data.split(b"\n"):
                    line = re.sub(rb"^\d\d/\d\d/\d{4} [\d:.]+ ", b"", line).replace(work.encode(), b"WORK")
                    # The first line of a new log names whichever message came first.
                    lines.append(re.sub(rb"^m\d+\.eml (Brellum v)", rb"\1", line))
                data = b"\n".join(sorted(lines))
            elif name in SKIP:
                continue
            out[rel] = hashlib.sha1(data).hexdigest()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--count", type=int, default=1500)
    ap.add_argument("--tmp", default=None)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="brellum-same-", dir=a.tmp)
    dns = None
    try:
        corpus = os.path.join(work, "corpus")
        subprocess.run([sys.executable, os.path.join(HERE, "corpus.py"), corpus, str(a.count)], check=True)
        meta = compare.read_meta(corpus)
        dns, port, _ = compare.start_dns(work, meta)
        digests = []
        for binary in (a.old, a.new):
            r = compare.run_brellum(work, binary, port, corpus, meta, 4)
            print("%s: %d handed back, %.2f CPU ms/msg" % (binary, r["done"], 1000 * r["cpu"] / len(meta)))
            digests.append(digest(r["root"], work))
        old, new = digests
        differ = sorted(k for k in set(old) | set(new) if old.get(k) != new.get(k))
        if differ:
            print("%d files differ:" % len(differ))
            for k in differ[:50]:
                print("  " + k)
            return 1
        print("same output (%d files)" % len(old))
        return 0
    finally:
        if dns:
            compare.stop_group(dns)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
