#!/usr/bin/env python3
"""Runs the comparison corpus through Brellum, rspamd and SpamAssassin with
the same rule load and prints the table. Called by bench/compare."""
import argparse
import concurrent.futures
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rules  # noqa: E402

ZONES_IP = [("BL1", "bl1.test", "127.0.0.2"), ("BL2", "bl2.test", "127.0.0.2"), ("BL3", "bl3.test", "*")]
ZONE_DOMAIN = ("SenderBL", "dbl.test", "127.0.0.2")
BANNED = ["exe", "scr", "pif", "bat", "com", "cpl", "vbs"]


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, proc, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.2)
    return False


def read_meta(corpus):
    with open(os.path.join(corpus, "meta.tsv")) as f:
        return [line.rstrip("\n").split("\t") for line in f if line.strip()]


# ---------------------------------------------------------------- processes

def tree_of(pgid):
    """Pids of every live process in the process group."""
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[2]) == pgid:
                pids.append(int(d))
        except (OSError, IndexError, ValueError):
            pass
    return pids


def group_cpu(pgid):
    """CPU seconds of the group: its live processes and the children they reaped."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in tree_of(pgid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15])
        except (OSError, ValueError):
            pass
    return total / tick


def group_rss_mb(pgid):
    """Proportional set size of the group: shared pages counted once."""
    total = 0
    for pid in tree_of(pgid):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


class PeakSampler(threading.Thread):
    def __init__(self, pgid):
        super().__init__(daemon=True)
        self.pgid, self.peak, self.stop = pgid, 0.0, threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, group_rss_mb(self.pgid))
            self.stop.wait(0.1)

    def finish(self):
        self.stop.set()
        self.join()
        return self.peak


def stop_group(proc, seconds=20):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    except ProcessLookupError:
        pass


# ---------------------------------------------------------------- DNS

def start_dns(work, meta):
    conf = os.path.join(work, "dnsmasq.conf")
    log = os.path.join(work, "dnsmasq.log")
    lines = ["listen-address=127.0.0.1", "bind-interfaces", "no-resolv", "no-hosts", "no-poll",
             "auth-server=ns.bench.test,127.0.0.1", "auth-zone=test",
             "auth-soa=1,hostmaster.bench.test,1200,180,1209600", "auth-ttl=3600", "log-queries"]
    # Listings: every 10th connecting address in BL1, every 20th in BL2 and
    # BL3 (offset), every 20th sender domain in the sender list.
    for i, (name, ip, helo, sender, rcpt) in enumerate(meta):
        rev = ".".join(reversed(ip.split(".")))
        for k, (test, zone, answer) in enumerate(ZONES_IP):
            step = 10 if k == 0 else 20
            if (i + k * 3) % step == 0:
                lines.append("host-record=%s.%s,127.0.0.%d" % (rev, zone, 2 if answer != "*" else 4))
                lines.append('txt-record=%s.%s,"%s listed in %s"' % (rev, zone, ip, zone))
    for d in range(0, 200, 20):
        lines.append("host-record=sender%d.test.%s,127.0.0.2" % (d, ZONE_DOMAIN[1]))
        lines.append('txt-record=sender%d.test.%s,"sender%d.test listed"' % (d, ZONE_DOMAIN[1], d))
    dnsmasq = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
    for _ in range(8):
        port = free_port()
        with open(conf, "w") as f:
            f.write("port=%d\n" % port + "\n".join(lines) + "\n")
        args = [dnsmasq, "--keep-in-foreground", "--conf-file=" + conf, "--pid-file=", "--log-facility=" + log]
        if os.geteuid() == 0:
            args.append("--user=root")
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, start_new_session=True)
        time.sleep(0.4)
        if proc.poll() is None:
            return proc, port, log
    sys.exit("dnsmasq did not start")


def foreign_names(log):
    """Names asked of the DNS server outside the benchmark's zone "test"."""
    names = {}
    try:
        with open(log, errors="replace") as f:
            for line in f:
                m = re.search(r"(?:query|auth)\[\w+\] (\S+)", line)
                if m:
                    name = m.group(1)
                    if not (name == "test" or name.endswith(".test")):
                        key = "in-addr.arpa" if name.endswith(".in-addr.arpa") else ".".join(name.split(".")[-3:])
                        names[key] = names.get(key, 0) + 1
    except OSError:
        pass
    return names


# ---------------------------------------------------------------- Brellum

def brellum_install(work, brellumproc, dns_port, threads):
    root = os.path.join(work, "brellum")
    shutil.rmtree(root, ignore_errors=True)
    product = os.path.join(root, "bin", "Brellum")
    os.makedirs(os.path.join(product, "logs"))
    os.makedirs(os.path.join(root, "mailserver"))
    os.makedirs(os.path.join(root, "spool", "proc"))
    with open(os.path.join(root, "registry"), "w") as f:
        f.write("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Brellumproc\\ImagePath=%s\n"
                % os.path.join(root, "bin", "brellumproc"))
        f.write("HKEY_LOCAL_MACHINE\\Software\\ComputerizedHorizons\\MailConfigFilePath=%s\n"
                % os.path.join(root, "mailserver", "mailConfig.xml"))
    with open(os.path.join(root, "mailserver", "mailConfig.xml"), "w") as f:
        f.write("<?xml version=\"1.0\"?>\n<mailConfig>\n<hostName>mail.example.com</hostName>\n"
                "<dns1>127.0.0.1:%d</dns1>\n<spoolPath>%s</spoolPath>\n</mailConfig>\n"
                % (dns_port, os.path.join(root, "spool")))
    with open(os.path.join(root, "mailserver", "domainlist.xml"), "w") as f:
        f.write("<?xml version=\"1.0\"?>\n<DomainList>\n<Domain name=\"example.com\" />\n</DomainList>\n")
    with open(os.path.join(product, "Brellum.CFG"), "w") as f:
        f.write("THREADS %d\r\nWAITFORMAIL 1000\r\n" % threads)
    filter_path = os.path.join(product, "compare_rules.txt")
    rules.brellum_filter_file(filter_path)
    cfg = ["LOGFILE Brellum/logs/junk.log", "LOGLEVEL LOW", "DNS 127.0.0.1:%d" % dns_port]
    for test, zone, answer in ZONES_IP:
        cfg.append("%s ip4r %s %s 5 0" % (test, zone, answer))
    cfg.append("%s rhsbl %s %s 5 0" % ZONE_DOMAIN)
    cfg += ["BadHeaders badheaders - - 2 0", "SpamHeaders spamheaders - - 2 0",
            "Rules filter %s - 0 0" % filter_path]
    # Every fired test adds its warning header: the message is rewritten,
    # as the peers' verdict headers would be.
    actions = ["%s warn" % t for t in [t for t, _, _ in ZONES_IP] + [ZONE_DOMAIN[0], "BadHeaders", "SpamHeaders", "Rules"]]
    with open(os.path.join(product, "global.CFG"), "w") as f:
        f.write("\r\n".join(cfg + actions) + "\r\n")
    with open(os.path.join(product, "$default$.junkmail"), "w") as f:
        f.write("\r\n".join(actions) + "\r\n")
    with open(os.path.join(product, "Virus.CFG"), "w") as f:
        f.write("LOGFILE Brellum/logs/virus.log\r\nLOGLEVEL LOW\r\n")
        for ext in BANNED:
            f.write("BANEXT %s\r\n" % ext)
    return root


def brellum_fill_spool(root, corpus, meta):
    proc = os.path.join(root, "spool", "proc")
    for name, ip, helo, sender, rcpt in meta:
        shutil.copyfile(os.path.join(corpus, name + ".eml"), os.path.join(proc, name + ".eml"))
        with open(os.path.join(proc, name + ".hdr"), "w", newline="") as f:
            f.write("Written\r\n%s\r\n%s\r\nhelo: %s\r\n" % (sender, rcpt, helo))


def run_brellum(work, brellumproc, dns_port, corpus, meta, threads, perf=None):
    root = brellum_install(work, brellumproc, dns_port, threads)
    brellum_fill_spool(root, corpus, meta)
    env = dict(os.environ, BRELLUM_REGISTRY=os.path.join(root, "registry"))
    cmd = [brellumproc, "-once"]
    if perf:
        cmd = ["/usr/bin/perf", "record", "--call-graph", "dwarf,8192", "-F", "499", "-o", perf, "--"] + cmd
    start = time.time()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.time() - start
    spool = os.path.join(root, "spool")
    handed = sum(1 for n in os.listdir(spool) if n.startswith("x") and n.endswith(".eml"))
    left = len([n for n in os.listdir(os.path.join(spool, "proc")) if n.endswith(".eml")])
    if status != 0:
        print("brellumproc -once exited with status %d" % status, file=sys.stderr)
    return {"wall": wall, "cpu": ru.ru_utime + ru.ru_stime, "mem": ru.ru_maxrss / 1024.0,
            "done": handed, "left": left, "root": root}


# ---------------------------------------------------------------- clients

def run_clients(commands, parallel, server_pgid):
    """Runs (argv, stdin path) commands with `parallel` at once; measures the
    wall time, the server group's CPU and peak memory, and the clients' CPU."""
    failures = [0]

    def one(item):
        argv, path = item
        with open(path, "rb") as f:
            r = subprocess.run(argv, stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode not in (0, 1):
            failures[0] += 1

    before_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu0 = group_cpu(server_pgid)
    sampler = PeakSampler(server_pgid)
    sampler.start()
    start = time.time()
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        list(pool.map(one, commands))
    wall = time.time() - start
    time.sleep(0.3)
    cpu1 = group_cpu(server_pgid)
    peak = sampler.finish()
    after_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    client = (after_children.ru_utime + after_children.ru_stime) - (before_children.ru_utime + before_children.ru_stime)
    return {"wall": wall, "cpu": cpu1 - cpu0, "client_cpu": client, "mem": peak, "failures": failures[0]}


# ---------------------------------------------------------------- rspamd

def rspamd_start(work, dns_port, workers):
    base = os.path.join(work, "rspamd")
    local = os.path.join(base, "local")
    for d in ("local/local.d", "local/override.d", "run", "log", "db"):
        os.makedirs(os.path.join(base, d), exist_ok=True)
    port, ctl = free_port(), free_port()
    w = lambda name, text: open(os.path.join(local, name), "w").write(text)
    w("override.d/worker-normal.inc", 'bind_socket = "127.0.0.1:%d";\ncount = %d;\n' % (port, workers))
    w("override.d/worker-controller.inc", 'bind_socket = "127.0.0.1:%d";\ncount = 1;\n' % ctl)
    w("override.d/worker-proxy.inc", 'bind_socket = "127.0.0.1:%d";\ncount = 0;\nenabled = false;\n' % free_port())
    w("override.d/logging.inc", 'type = "file";\nfilename = "%s/log/rspamd.log";\nlevel = "warning";\n' % base)
    w("local.d/options.inc", 'dns {\n  nameserver = ["127.0.0.1:%d"];\n  timeout = 1s;\n  retransmits = 1;\n}\n'
      'local_addrs = [];\n' % dns_port)
    # No Redis: Bayes, neural, ratelimit, greylist, reputation and history stay off.
    for module in ("fuzzy_check", "asn", "spf", "dkim", "dmarc", "arc", "dkim_signing", "surbl", "emails",
                   "phishing", "url_redirector", "mx_check", "dcc", "rspamd_update", "bimi", "external_services",
                   "antivirus", "metadata_exporter", "clickhouse", "elastic", "p0f", "greylist", "ratelimit",
                   "neural", "reputation", "replies", "history_redis", "url_reputation", "metric_exporter"):
        w("override.d/%s.conf" % module, "enabled = false;\n")
    rbls = ["rbls {"]
    for test, zone, answer in ZONES_IP + [ZONE_DOMAIN]:
        sym = "CMP_" + test.upper()
        rbls.append("  %s {" % test.lower())
        rbls.append('    symbol = "%s";\n    rbl = "%s";\n    ignore_defaults = true;\n    ignore_whitelist = true;\n'
                    '    exclude_users = false;\n    exclude_local = false;' % (sym, zone))
        if test == ZONE_DOMAIN[0]:
            rbls.append('    selector = "from(\'smtp\'):domain";')
        else:
            rbls.append('    checks = ["from"];\n    ipv4 = true;\n    ipv6 = false;')
        if answer != "*":
            rbls.append('    returncodes { %s = "%s"; }' % (sym, answer))
        rbls.append("  }")
    rbls.append("}")
    w("override.d/rbl.conf", "\n".join(rbls) + "\n")
    w("override.d/groups.conf", "")
    rules.rspamd_regexp_conf(os.path.join(local, "local.d", "regexp.conf"))
    scores = ["symbols {"] + ['  "CMP_%s" { weight = 5.0; }' % t.upper() for t, _, _ in ZONES_IP + [ZONE_DOMAIN]] + ["}"]
    w("local.d/groups.conf", 'group "compare" {\n' + "\n".join(scores) + "\n}\n")
    args = ["rspamd", "-f", "-c", "/etc/rspamd/rspamd.conf", "--var=LOCAL_CONFDIR=" + local,
            "--var=RUNDIR=" + os.path.join(base, "run"), "--var=LOGDIR=" + os.path.join(base, "log"),
            "--var=DBDIR=" + os.path.join(base, "db")]
    if os.geteuid() == 0:
        args += ["-i", "-u", "root", "-g", "root"]
    out = open(os.path.join(base, "rspamd.out"), "w")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    if not wait_port(port, proc, 60):
        stop_group(proc)
        sys.exit("rspamd did not start; see %s/rspamd.out and %s/log/rspamd.log" % (base, base))
    time.sleep(2)  # let every worker finish loading its rules
    return proc, port


def rspamd_commands(port, corpus, meta):
    return [(["rspamc", "-h", "127.0.0.1:%d" % port, "-t", "60", "--ip", ip, "--helo", helo, "-F", sender, "-r", rcpt],
             os.path.join(corpus, name + ".eml")) for name, ip, helo, sender, rcpt in meta]


# ---------------------------------------------------------------- SpamAssassin

def spamd_start(work, dns_port, children):
    base = os.path.join(work, "spamassassin")
    site = os.path.join(base, "site")
    os.makedirs(site, exist_ok=True)
    os.makedirs(os.path.join(base, "home"), exist_ok=True)
    # The distribution's plugin list without the ones that talk to servers of
    # their own or need per-user state.
    dropped = ("URIDNSBL", "SPF", "Pyzor", "Razor2", "SpamCop", "DKIM", "DMARC", "AskDNS", "HashBL",
               "AutoLearnThreshold", "Bayes", "DCC", "TxRep", "AWL", "ASN")
    for pre in sorted(os.listdir("/etc/spamassassin")):
        if pre.endswith(".pre"):
            with open(os.path.join("/etc/spamassassin", pre)) as f:
                lines = [l for l in f if not (l.startswith("loadplugin") and l.split()[1].rsplit("::", 1)[-1] in dropped)]
            with open(os.path.join(site, pre), "w") as f:
                f.writelines(lines)
    zones = [z for _, z, _ in ZONES_IP] + [ZONE_DOMAIN[1]]
    cf = ["dns_server 127.0.0.1:%d" % dns_port, "dns_available yes", "use_bayes 0", "bayes_auto_learn 0",
          "skip_rbl_checks 0", "rbl_timeout 5", "dns_query_restriction deny *",
          "dns_query_restriction allow " + " ".join(zones), "trusted_networks 127.0.0.0/8",
          "internal_networks 127.0.0.0/8", "report_safe 0", "envelope_sender_header Return-Path",
          "util_rb_tld test"]  # the benchmark's sender domains are under .test
    for k, (test, zone, answer) in enumerate(ZONES_IP):
        sub = "" if answer == "*" else ", '%s'" % answer
        cf += ["header CMP_%s eval:check_rbl('cmp%d-lastexternal', '%s.'%s)" % (test, k, zone, sub),
               "tflags CMP_%s net" % test, "score CMP_%s 5.0" % test]
    test, zone, answer = ZONE_DOMAIN
    cf += ["header CMP_%s eval:check_rbl_envfrom('cmpfrom', '%s.', '%s')" % (test, zone, answer),
           "tflags CMP_%s net" % test, "score CMP_%s 5.0" % test]
    ext = "|".join(BANNED)
    cf += ["mimeheader CMP_BANNED_EXT Content-Type =~ /name=\"?[^\"]*\\.(%s)\"?/i" % ext,
           "score CMP_BANNED_EXT 5.0"]
    with open(os.path.join(site, "local.cf"), "w") as f:
        f.write("\n".join(cf) + "\n")
    rules.spamassassin_cf(os.path.join(site, "compare_rules.cf"))
    for d, _, files in os.walk(base):
        os.chmod(d, 0o755)
    os.chmod(work, 0o755)
    port = free_port()
    spamd = shutil.which("spamd") or "/usr/sbin/spamd"
    args = [spamd, "-x", "-l", "--siteconfigpath=" + site, "-i", "127.0.0.1", "-p", str(port),
            "-A", "127.0.0.1", "-m", str(children), "--min-children=%d" % children,
            "--min-spare=%d" % children, "--max-spare=%d" % children, "--max-conn-per-child=100000",
            "-s", os.path.join(base, "spamd.log"), "-H", os.path.join(base, "home"), "-r", os.path.join(base, "spamd.pid")]
    if os.geteuid() == 0:
        args += ["-u", "nobody"]
    out = open(os.path.join(base, "spamd.out"), "w")
    proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    if not wait_port(port, proc, 120):
        stop_group(proc)
        sys.exit("spamd did not start; see %s/spamd.out and spamd.log" % base)
    # spamd starts its children one by one; wait until all are there.
    end = time.time() + 120
    while time.time() < end and len(tree_of(proc.pid)) < children + 1:
        time.sleep(0.5)
    time.sleep(2)
    return proc, port


def spamd_corpus(work, corpus, meta):
    """spamc has no envelope: the sender goes in as Return-Path."""
    out = os.path.join(work, "corpus-sa")
    os.makedirs(out, exist_ok=True)
    for name, ip, helo, sender, rcpt in meta:
        with open(os.path.join(corpus, name + ".eml"), "rb") as f, open(os.path.join(out, name + ".eml"), "wb") as g:
            g.write(b"Return-Path: <" + sender.encode() + b">\r\n")
            shutil.copyfileobj(f, g)
    return out


def spamd_commands(port, corpus, meta):
    return [(["spamc", "-d", "127.0.0.1", "-p", str(port), "-t", "120", "-s", str(8 << 20)],
             os.path.join(corpus, name + ".eml")) for name, ip, helo, sender, rcpt in meta]


# ---------------------------------------------------------------- output

def plot(work, out_png, points):
    dat = os.path.join(work, "sweep.dat")
    with open(dat, "w") as f:
        for threads, rate in points:
            f.write("%d %.2f\n" % (threads, rate))
    script = os.path.join(work, "sweep.gp")
    with open(script, "w") as f:
        f.write('set terminal png size 800,500\nset output "%s"\n' % out_png)
        f.write('set title "Brellum throughput against THREADS"\nset xlabel "THREADS"\n'
                'set ylabel "messages per second"\nset grid\nset xtics (1,2,4,8,15)\nset yrange [0:*]\n'
                'plot "%s" using 1:2 with linespoints lw 2 pt 7 title "brellumproc -once"\n' % dat)
    subprocess.run(["gnuplot", script], check=True)
    return out_png


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--brellumproc", required=True)
    ap.add_argument("--out", required=True, help="folder for the table, the plot and the profile")
    ap.add_argument("--count", type=int, default=5000)
    ap.add_argument("--sweep-count", type=int, default=5000)
    ap.add_argument("--parallel", type=int, default=15)
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--tmp", default=None, help="where the work folder (corpus, spools, peers' folders) goes")
    ap.add_argument("--only", default="brellum,rspamd,spamassassin,sweep,profile")
    a = ap.parse_args()
    only = set(a.only.split(","))
    os.makedirs(a.out, exist_ok=True)
    # A stopped benchmark still stops the servers it started (finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="brellum-compare-", dir=a.tmp)
    procs = []
    try:
        corpus = os.path.join(work, "corpus")
        subprocess.run([sys.executable, os.path.join(HERE, "corpus.py"), corpus, str(a.count)], check=True)
        meta = read_meta(corpus)
        dns, dns_port, dns_log = start_dns(work, meta)
        procs.append(dns)
        results = {}
        if "brellum" in only:
            r = run_brellum(work, a.brellumproc, dns_port, corpus, meta, a.parallel)
            print("brellum: %d handed back, %d left in proc, %.1f s" % (r["done"], r["left"], r["wall"]))
            r["client_cpu"] = 0.0
            results["Brellum"] = r
        if "rspamd" in only:
            proc, port = rspamd_start(work, dns_port, a.parallel)
            procs.append(proc)
            r = run_clients(rspamd_commands(port, corpus, meta), a.parallel, proc.pid)
            print("rspamd: %d failures, %.1f s" % (r["failures"], r["wall"]))
            results["rspamd"] = r
            stop_group(proc)
        if "spamassassin" in only:
            sa_corpus = spamd_corpus(work, corpus, meta)
            proc, port = spamd_start(work, dns_port, a.parallel)
            procs.append(proc)
            r = run_clients(spamd_commands(port, sa_corpus, meta), a.parallel, proc.pid)
            print("spamassassin: %d failures, %.1f s" % (r["failures"], r["wall"]))
            results["SpamAssassin"] = r
            stop_group(proc)
        n = len(meta)
        lines = ["%d messages, %d at once, %d cores; work folder on %s" % (n, a.parallel, os.cpu_count(), work),
                 "%-13s %9s %11s %11s %11s %9s %10s %11s" % ("system", "msgs/s", "CPU ms/msg", "client ms", "msgs/CPU-s",
                                                             "peak MB", "rate/Brl", "core/Brl")]
        base = results.get("Brellum")
        for name, r in results.items():
            rate = n / r["wall"]
            per_core = n / r["cpu"] if r["cpu"] > 0 else float("inf")
            if base:
                ratio_rate = rate / (n / base["wall"])
                ratio_core = per_core / (n / base["cpu"])
            else:
                ratio_rate = ratio_core = float("nan")
            lines.append("%-13s %9.1f %11.2f %11.2f %11.1f %9.1f %10.2f %11.2f" % (
                name, rate, 1000 * r["cpu"] / n, 1000 * r["client_cpu"] / n, per_core, r["mem"], ratio_rate, ratio_core))
        lines.append("CPU ms/msg: the filter's own processes (brellumproc; rspamd's main process and workers; spamd and"
                     " its children).")
        lines.append("client ms: rspamc or spamc, one run per message, not counted in msgs/CPU-s.")
        lines.append("peak MB: Brellum's maximum resident set; the peers' proportional set size (shared pages"
                     " counted once) summed over their processes.")
        lines.append("rate/Brl and core/Brl: the peer's msgs/s and msgs/CPU-s divided by Brellum's.")
        foreign = foreign_names(dns_log)
        lines.append("DNS names asked outside the benchmark zone (answered, or refused, by the loopback server): %s"
                     % (", ".join("%s x%d" % kv for kv in sorted(foreign.items(), key=lambda kv: -kv[1])[:12]) or "none"))
        if "sweep" in only:
            points = []
            sweep_meta = meta[:a.sweep_count]
            for threads in (1, 2, 4, 8, 15):
                r = run_brellum(work, a.brellumproc, dns_port, corpus, sweep_meta, threads)
                points.append((threads, len(sweep_meta) / r["wall"]))
                print("sweep THREADS %d: %.1f msgs/s" % points[-1])
            lines.append("Brellum THREADS sweep (%d messages): %s" % (len(sweep_meta), ", ".join(
                "%d: %.1f msgs/s" % p for p in points)))
            lines.append("plot: " + plot(work, os.path.join(a.out, "brellum_threads.png"), points))
        if "profile" in only and os.path.exists("/usr/bin/perf"):
            data = os.path.join(a.out, "brellum.perf.data")
            run_brellum(work, a.brellumproc, dns_port, corpus, meta[:1000], a.parallel, perf=data)
            report = os.path.join(a.out, "brellum.perf.txt")
            with open(report, "w") as f:
                for extra in (["--no-children", "--sort", "dso,symbol", "--percent-limit", "1"],
                              ["--children", "--sort", "symbol", "--percent-limit", "4"]):
                    f.flush()
                    subprocess.run(["/usr/bin/perf", "report", "-i", data, "--stdio", "-g", "none"] + extra,
                                   stdout=f, stderr=subprocess.DEVNULL)
            lines.append("profile: " + report)
        text = "\n".join(lines)
        with open(os.path.join(a.out, "table.txt"), "w") as f:
            f.write(text + "\n")
        print()
        print(text)
    finally:
        for p in reversed(procs):
            stop_group(p)
        if a.keep:
            print("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
