// Crash-safety soak: the service (brellumproc, no argument) filters a stream
// of message pairs with every filter configured while it is killed with
// SIGKILL at random moments and started again each time. At the end every
// pair must be in exactly one place, none missing, none twice, none split
// over two folders, and every handed-back data file must still be the
// message that was dropped, apart from the configured alterations.
//
//   soak [--pairs N] [--kills K] [--threads T] [--seed S] [--drain-seconds D]
//
// Prints the counts and exits 0 only when nothing was lost.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/installation.h"
#include "support/dns_server.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    int pairs = 10000;
    int kills = 50;
    int threads = 15;
    unsigned seed = 0;
    int drainSeconds = 600;
};

// What the configuration makes of each kind of message.
enum class Kind {
    Plain,        // nothing fires
    Listed,       // its address is on the loopback blocklist
    Attachment,   // multipart with a harmless base64 attachment
    BannedExt,    // multipart with an .exe attachment (virus filter)
    BannedIp,     // its address is in bannedip.lst: held in spam/bandip
    Failed,       // envelope marked failed: deleted by the mail-server rules
    FromListed,   // its sender is in the fromfile list
    Outgoing,     // local sender to a remote recipient (outgoing-spam counting)
    Large,        // a 200 KB body, so that reads and rewrites take a while
    kCount
};

const char* KindName(Kind k) {
    static const char* const names[] = {"plain",    "listed",   "attachment", "banned-ext", "banned-ip",
                                        "failed",   "fromlist", "outgoing",   "large"};
    return names[static_cast<int>(k)];
}

// Texts that the configured actions may add; the check removes them before
// it compares a handed-back message with the original.
// Configuration lines lose their trailing blanks, so a tag may stand right
// before the old subject.
const char* const kSubjectTags[] = {"[SPAM] ", "[VIRUS] ", "[SCANNED] ", "[SPAM]", "[VIRUS]", "[SCANNED]"};
const char* const kFooters[] = {"\r\n-- \r\nScanned by the soak installation.\r\n",
                                "\r\n-- \r\nSuspected junk mail.\r\n"};

struct Pair {
    std::string name;  // without extension
    Kind kind;
    const char* interrupted = nullptr;  // the cut-short move it starts from
    std::string data;
    std::string envelope;
};

std::string Name(int id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "s%06d", id);
    return buf;
}

std::string Base64Block(std::mt19937& rng, int bytes) {
    static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int line = 0;
    for (int i = 0; i < bytes / 3 * 4; ++i) {
        out += digits[rng() % 64];
        if (++line == 76) {
            out += "\r\n";
            line = 0;
        }
    }
    if (line) out += "\r\n";
    return out;
}

Pair MakePair(int id, std::mt19937& rng, Kind kind) {
    Pair p;
    p.name = Name(id);
    p.kind = kind;
    std::string ip = "192.0.2." + std::to_string(10 + id % 40);
    std::string sender = "user" + std::to_string(id % 97) + "@remote.test";
    std::string recipient = "bob@example.com";
    switch (p.kind) {
        case Kind::Listed: ip = "192.0.2.200"; break;
        case Kind::BannedIp: ip = "198.51.100.7"; break;
        case Kind::FromListed: sender = "listed@junk.test"; break;
        case Kind::Outgoing:
            sender = "alice@example.com";
            recipient = "someone" + std::to_string(id % 13) + "@far.test";
            ip = "192.0.2.77";
            break;
        default: break;
    }
    std::string boundary = "----=_soak_" + std::to_string(id);
    std::string& m = p.data;
    m += "Received: from client.remote.test ([" + ip + "]) by mail.example.com with SMTP id Q" + std::to_string(id) +
         "; Fri, 18 Dec 2026 12:00:00 +0000\r\n";
    m += "From: Sender <" + sender + ">\r\n";
    m += "To: <" + recipient + ">\r\n";
    m += "Subject: soak message " + std::to_string(id) + " (" + KindName(p.kind) + ")\r\n";
    m += "Date: Fri, 18 Dec 2026 12:00:00 +0000\r\n";
    m += "Message-ID: <" + std::to_string(id) + "@soak.test>\r\n";
    m += "X-Soak-Id: " + p.name + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    bool multipart = p.kind == Kind::Attachment || p.kind == Kind::BannedExt;
    if (multipart) {
        m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
        m += "This is a multi-part message in MIME format.\r\n\r\n--" + boundary + "\r\n";
        m += "Content-Type: text/plain; charset=us-ascii\r\n\r\nHello, see the attachment.\r\n\r\n--" + boundary + "\r\n";
        std::string file = p.kind == Kind::BannedExt ? "setup.exe" : "notes.txt";
        m += "Content-Type: application/octet-stream; name=\"" + file + "\"\r\n";
        m += "Content-Transfer-Encoding: base64\r\n";
        m += "Content-Disposition: attachment; filename=\"" + file + "\"\r\n\r\n";
        m += Base64Block(rng, 600 + static_cast<int>(rng() % 3000));
        m += "\r\n--" + boundary + "--\r\n";
    } else {
        m += "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
        int lines = p.kind == Kind::Large ? 2800 : 3 + static_cast<int>(rng() % 20);
        for (int i = 0; i < lines; ++i)
            m += "Line " + std::to_string(i) + " of message " + std::to_string(id) +
                 ": the quick brown fox jumps over the lazy dog.\r\n";
    }
    std::string state = p.kind == Kind::Failed ? "Failed" : "Written";
    p.envelope = Installation::Envelope(state, sender, recipient,
                                        "helo: client.remote.test\r\n");
    return p;
}

bool WriteFile(const std::string& path, const std::string& content) {
    std::string tmp = path + ".part";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) return false;
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!f) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Drops a pair as the mail server does: the envelope first, so that the
// service never finds a data file whose envelope is still being written.
bool Drop(const std::string& proc, const Pair& p) {
    return WriteFile(proc + "/" + p.name + ".hdr", p.envelope) && WriteFile(proc + "/" + p.name + ".eml", p.data);
}

std::size_t CountQueued(const std::string& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0) ++n;
    }
    return n;
}

// --- The end-state check -----------------------------------------------------

struct Located {
    std::vector<fs::path> data, envelope;
};

// "xxs000123.eml" -> id 123, 2 hand-back prefixes, data file. A hold folder
// may put another prefix before the name ("192.0.2.77IP.5f3a.s000123.eml").
bool ParseName(const std::string& file, int& id, int& prefixes, bool& isData) {
    if (file.size() < 11) return false;
    std::size_t i = file.size() - 11;
    if (file[i] != 's') return false;
    for (std::size_t k = i + 1; k < i + 7; ++k)
        if (file[k] < '0' || file[k] > '9') return false;
    std::string ext = file.substr(i + 7);
    if (ext == ".eml")
        isData = true;
    else if (ext == ".hdr")
        isData = false;
    else
        return false;
    std::string prefix = file.substr(0, i);
    bool allX = prefix.find_first_not_of('x') == std::string::npos;
    if (!allX && (prefix.size() < 2 || prefix.back() != '.')) return false;
    prefixes = allX ? static_cast<int>(prefix.size()) : 0;
    id = std::atoi(file.substr(i + 1, 6).c_str());
    return true;
}

std::string SplitHeaders(const std::string& m, std::string& body) {
    std::size_t end = m.find("\r\n\r\n");
    if (end == std::string::npos) {
        body.clear();
        return m;
    }
    body = m.substr(end + 4);
    return m.substr(0, end + 2);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find("\r\n", pos);
        if (lf == std::string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, lf - pos));
        pos = lf + 2;
    }
    return out;
}

void RemoveAll(std::string& text, const std::string& piece) {
    for (std::size_t at; (at = text.find(piece)) != std::string::npos;) text.erase(at, piece.size());
}

// Empty when the handed-back message is the original apart from added
// header lines, one subject tag and the configured footers; else why not.
std::string CompareHandedBack(const Pair& original, const std::string& now) {
    std::string origBody, nowBody;
    std::vector<std::string> origHeaders = Lines(SplitHeaders(original.data, origBody));
    std::vector<std::string> nowHeaders = Lines(SplitHeaders(now, nowBody));
    // Every original header line, in order; lines in between were added.
    std::size_t at = 0;
    for (const std::string& line : origHeaders) {
        bool found = false;
        for (; at < nowHeaders.size() && !found; ++at) {
            std::string candidate = nowHeaders[at];
            if (line.rfind("Subject: ", 0) == 0 && candidate.rfind("Subject: ", 0) == 0) {
                for (const char* tag : kSubjectTags)
                    if (candidate.compare(9, std::strlen(tag), tag) == 0) {
                        candidate.erase(9, std::strlen(tag));
                        break;
                    }
            }
            found = candidate == line;
        }
        if (!found) return "header line missing or changed: " + line.substr(0, 80);
    }
    for (const char* footer : kFooters) RemoveAll(nowBody, footer);
    if (nowBody != origBody)
        return "body differs (" + std::to_string(origBody.size()) + " bytes, now " + std::to_string(nowBody.size()) +
               ")";
    return "";
}

std::string CompareEnvelope(const Pair& original, const std::string& now) {
    std::vector<std::string> o = Lines(original.envelope), n = Lines(now);
    if (n.size() < 2 || o.size() < 2) return "envelope too short";
    if (n[0] != o[0] || n[1] != o[1]) return "envelope state or sender changed";
    return "";
}

struct Counts {
    int handedBack = 0, held = 0, review = 0, error = 0, deleted = 0, stillQueued = 0;
    int missing = 0, twice = 0, split = 0, corrupt = 0, unexpectedDeletion = 0, handedBackTwice = 0;
    int strayDataFiles = 0;  // ".part", ".tmp..." files left in the spool tree
    std::map<std::string, int> places;
};

int Check(const Installation& inst, const std::vector<Pair>& pairs, Counts& c) {
    std::map<int, Located> where;
    std::map<int, int> prefixSeen;
    std::error_code ec;
    const fs::path root = inst.root();
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string file = it->path().filename().string();
        int id = 0, prefixes = 0;
        bool isData = false;
        if (!ParseName(file, id, prefixes, isData)) {
            bool inSpool = it->path().string().rfind(inst.spool(), 0) == 0;
            if (inSpool && (file.find(".tmp") != std::string::npos || file.find(".part") != std::string::npos)) {
                ++c.strayDataFiles;
                std::printf("  stray file %s\n", it->path().c_str());
            }
            continue;
        }
        if (id < 0 || id >= static_cast<int>(pairs.size())) continue;
        (isData ? where[id].data : where[id].envelope).push_back(it->path());
        prefixSeen[id] = std::max(prefixSeen[id], prefixes);
    }

    const fs::path spool = inst.spool();
    const fs::path proc = inst.proc();
    int shown = 0;
    auto report = [&](int id, const std::string& what) {
        if (shown++ < 40)
            std::printf("  %s (%s%s%s): %s\n", Name(id).c_str(), KindName(pairs[id].kind),
                        pairs[id].interrupted ? ", " : "", pairs[id].interrupted ? pairs[id].interrupted : "",
                        what.c_str());
    };
    for (int id = 0; id < static_cast<int>(pairs.size()); ++id) {
        const Pair& p = pairs[id];
        auto it = where.find(id);
        if (it == where.end()) {
            if (p.kind == Kind::Failed) {
                ++c.deleted;
            } else {
                ++c.missing;
                ++c.unexpectedDeletion;
                report(id, "missing");
            }
            continue;
        }
        const Located& l = it->second;
        if (l.data.size() > 1 || l.envelope.size() > 1) {
            ++c.twice;
            report(id, "found " + std::to_string(l.data.size()) + " data and " + std::to_string(l.envelope.size()) +
                           " envelope files");
            continue;
        }
        if (l.data.size() != 1 || l.envelope.size() != 1) {
            ++c.split;
            report(id, "half a pair: " + (l.data.empty() ? l.envelope[0] : l.data[0]).string());
            continue;
        }
        fs::path folder = l.data[0].parent_path();
        if (folder != l.envelope[0].parent_path()) {
            ++c.split;
            report(id, "split: " + l.data[0].string() + " and " + l.envelope[0].string());
            continue;
        }
        if (prefixSeen[id] > 1) {
            ++c.handedBackTwice;
            report(id, "handed back twice: " + l.data[0].string());
        }
        std::string place;
        if (folder == spool) {
            place = "handed back";
            if (prefixSeen[id] == 0) {
                ++c.split;
                report(id, "in the spool without the x prefix");
                continue;
            }
            std::string why = CompareHandedBack(p, ReadFile(l.data[0]));
            if (why.empty()) why = CompareEnvelope(p, ReadFile(l.envelope[0]));
            if (!why.empty()) {
                ++c.corrupt;
                report(id, why);
                continue;
            }
            ++c.handedBack;
        } else if (folder == proc / "review") {
            place = "review";
            ++c.review;
        } else if (folder == proc / "error") {
            place = "error";
            ++c.error;
        } else if (folder == proc || folder == proc / "work") {
            place = folder == proc ? "still in proc" : "still in work";
            ++c.stillQueued;
            report(id, place);
        } else {
            place = "held in " + fs::relative(folder, root).string();
            ++c.held;
            // A held data file is kept whole too.
            std::string why = CompareHandedBack(p, ReadFile(l.data[0]));
            if (!why.empty()) {
                ++c.corrupt;
                report(id, "held but " + why);
                continue;
            }
        }
        if (p.kind == Kind::Failed) {
            // The mail server's "Failed" mark deletes the pair.
            ++c.unexpectedDeletion;
            report(id, "a failed envelope was kept: " + place);
        }
        c.places[place + " (" + (p.interrupted ? p.interrupted : KindName(p.kind)) + ")"]++;
    }
    return c.missing + c.twice + c.split + c.corrupt + c.stillQueued + c.handedBackTwice;
}

// --- The run -----------------------------------------------------------------

void WriteConfiguration(const Installation& inst, const DnsTestServer& dns, int threads) {
    const std::string product = inst.productDir();
    inst.WriteProductFile("Brellum.CFG", "THREADS " + std::to_string(threads) +
                                             "\r\nAUTOREVIEW ON\r\nWAITFORMAIL 200\r\nWAITFORTHREADS 20\r\n");
    inst.WriteProductFile("fromlist.txt", "listed@junk.test\r\n");
    inst.WriteProductFile("iplist.txt", "203.0.113.0/24\r\n");
    inst.WriteProductFile("global.CFG",
                          "LOGFILE Brellum/logs/junk.log\r\nLOGLEVEL LOW\r\nDNS " + dns.server() +
                              "\r\nZenList ip4r zen.test 127.0.0.2 5 0\r\n"
                              "FromList fromfile " + product + "/fromlist.txt x 4\r\n"
                              "IpList ipfile " + product + "/iplist.txt x 3\r\n");
    // A scanner stub: exit 1 with a report line when the file holds the
    // test marker, 0 otherwise.
    inst.WriteProductFile("scanners/stub/scan.sh",
                          "#!/bin/sh\n"
                          "for f in \"$@\"; do\n"
                          "  if [ -f \"$f\" ] && grep -q SOAK-TEST-VIRUS \"$f\" 2>/dev/null; then\n"
                          "    echo \"FOUND virus: Soak.Test\"; exit 1\n"
                          "  fi\n"
                          "done\nexit 0\n");
    ::chmod((product + "/scanners/stub/scan.sh").c_str(), 0755);
    inst.WriteProductFile("Virus.CFG", "LOGFILE Brellum/logs/virus.log\r\nLOGLEVEL LOW\r\n"
                                       "SCANFILE1 " + product + "/scanners/stub/scan.sh %BRELLUMSCANDIR%\r\n"
                                       "VIRUSCODE1 1\r\nOKCODE1 0\r\nREPORT1 FOUND virus:\r\n"
                                       "SCANNERTIMEOUT 20\r\nBANEXT exe\r\nSUBJECT [VIRUS]\r\n");
    inst.WriteProductFile("Hijack.CFG", "LOGFILE Brellum/logs/hijack.log\r\nLOGLEVEL LOW\r\n"
                                        "RELAYTHRESHOLD1 1 40\r\nRELAYTHRESHOLD2 5 200\r\n");
    inst.WriteProductFile("bannedip.lst", "# soak\r\n198.51.100.0/24\r\n");
}

// The states a kill between the two moves of a pair leaves behind, laid
// out before the first start: each must end as a whole pair.
struct Interrupted {
    const char* label;
    Kind kind;
    const char* dataIn;      // folder below the spool of the data file
    const char* envelopeIn;  // and of the envelope ("" none)
    bool xPrefix;            // the file in the spool carries the hand-back prefix
};
const Interrupted kInterrupted[] = {
    {"cut claim", Kind::Plain, "proc", "proc/work", false},
    {"cut set-aside", Kind::Plain, "proc/review", "proc/work", false},
    {"cut review return", Kind::Plain, "proc", "proc/review", false},
    {"cut hand-back", Kind::Attachment, ".", "proc/work", true},
    {"cut ban hold", Kind::BannedIp, "spam/bandip", "proc/work", false},
    {"cut relay hold", Kind::Outgoing, "spam/hold1", "proc/work", false},
    {"cut deletion", Kind::Failed, "", "proc/work", false},
    {"cut error move", Kind::Plain, "proc/work", "proc/error", false},
};

void LayOutInterrupted(const Installation& inst, const Pair& p, const Interrupted& how) {
    auto put = [&](const char* folder, const std::string& ext, const std::string& content) {
        if (!*folder) return;
        std::string dir = inst.spool() + "/" + folder;
        fs::create_directories(dir);
        bool x = how.xPrefix && std::strcmp(folder, ".") == 0;
        bool relayHold = std::strstr(folder, "hold1") != nullptr;
        WriteFile(dir + "/" + (x ? "x" : relayHold ? "192.0.2.77IP.1f.": "") + p.name + ext, content);
    };
    put(how.dataIn, ".eml", p.data);
    put(how.envelopeIn, ".hdr", p.envelope);
}

// The running service, so that an interrupted soak does not leave it behind.
volatile sig_atomic_t servicePid = -1;

void OnSignal(int) {
    if (servicePid > 0) ::kill(servicePid, SIGKILL);
    ::_exit(3);
}

int Usage() {
    std::fputs("usage: soak [--pairs N] [--kills K] [--threads T] [--seed S] [--drain-seconds D]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        long v = std::strtol(argv[++i], nullptr, 10);
        if (a == "--pairs") o.pairs = static_cast<int>(v);
        else if (a == "--kills") o.kills = static_cast<int>(v);
        else if (a == "--threads") o.threads = static_cast<int>(v);
        else if (a == "--seed") o.seed = static_cast<unsigned>(v);
        else if (a == "--drain-seconds") o.drainSeconds = static_cast<int>(v);
        else return Usage();
    }
    if (o.pairs < 1 || o.pairs > 999999 || o.kills < 0) return Usage();
    std::printf("soak: %d pairs, %d kills, THREADS %d, seed %u\n", o.pairs, o.kills, o.threads, o.seed);
    std::fflush(stdout);
    std::mt19937 rng(o.seed);

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    DnsTestServer dns;
    dns.AddA("200.2.0.192.zen.test", "127.0.0.2");
    if (!dns.Start()) {
        std::fprintf(stderr, "soak: cannot start dnsmasq: %s\n", dns.error().c_str());
        return 2;
    }
    Installation inst;
    WriteConfiguration(inst, dns, o.threads);
    std::vector<Pair> pairs;
    pairs.reserve(o.pairs);
    for (int i = 0; i < o.pairs; ++i)
        pairs.push_back(MakePair(i, rng, static_cast<Kind>(i % static_cast<int>(Kind::kCount))));
    for (const Interrupted& how : kInterrupted) {
        pairs.push_back(MakePair(static_cast<int>(pairs.size()), rng, how.kind));
        pairs.back().interrupted = how.label;
        LayOutInterrupted(inst, pairs.back(), how);
    }

    const std::string proc = inst.proc();
    const std::string review = proc + "/review";
    const std::string work = proc + "/work";
    // The feeder keeps a few hundred pairs queued, as a busy mail server does.
    std::atomic<int> fed{0};
    std::atomic<bool> feedFailed{false};
    std::thread feeder([&] {
        const std::size_t backlog = static_cast<std::size_t>(std::max(50, o.threads * 20));
        while (fed.load() < o.pairs) {
            if (CountQueued(proc) < backlog) {
                for (int k = 0; k < 25 && fed.load() < o.pairs; ++k) {
                    if (!Drop(proc, pairs[fed.load()])) feedFailed = true;
                    fed.fetch_add(1);
                }
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });

    auto start = std::chrono::steady_clock::now();
    auto elapsedMs = [&]() -> long long {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    int pid = inst.Start();
    servicePid = pid;
    if (pid < 0) {
        std::fputs("soak: cannot start brellumproc\n", stderr);
        fed = o.pairs;
        feeder.join();
        return 2;
    }
    int starts = 1, abnormalExits = 0;
    for (int k = 0; k < o.kills; ++k) {
        // Spread the kills over the rest of the feed: the mean delay is the
        // expected remaining feeding time over the kills still to come.
        long long ms = elapsedMs();
        int done = std::max(1, fed.load());
        double remaining = fed.load() >= o.pairs ? 300.0 : static_cast<double>(ms) / done * (o.pairs - done);
        double mean = std::max(40.0, remaining / (o.kills - k));
        std::uniform_real_distribution<double> spread(0.1, 1.9);
        auto delay = static_cast<long long>(mean * spread(rng));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ++abnormalExits;
            std::printf("soak: brellumproc ended by itself (status %d) before kill %d\n", status, k + 1);
        } else {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        std::printf("soak: kill %d at %lld ms: %zu queued, %zu in work, %zu in review\n", k + 1, elapsedMs(),
                    CountQueued(proc), CountQueued(work), CountQueued(review));
        std::fflush(stdout);
        pid = inst.Start();
        servicePid = pid;
        ++starts;
        if (pid < 0) {
            std::fputs("soak: cannot restart brellumproc\n", stderr);
            break;
        }
    }
    feeder.join();

    // Drain: nothing queued, in work or in review for two seconds running.
    auto drainStart = std::chrono::steady_clock::now();
    int quiet = 0;
    bool drained = false;
    while (pid > 0 &&
           std::chrono::steady_clock::now() - drainStart < std::chrono::seconds(o.drainSeconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        bool idle = CountQueued(proc) == 0 && CountQueued(work) == 0 && CountQueued(review) == 0;
        quiet = idle ? quiet + 1 : 0;
        if (quiet >= 8) {
            drained = true;
            break;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ++abnormalExits;
            std::printf("soak: brellumproc ended by itself while draining (status %d)\n", status);
            pid = inst.Start();
            servicePid = pid;
            ++starts;
        }
    }
    int stopCode = pid > 0 ? StopProcess(pid, SIGTERM, 90000) : -1;
    servicePid = -1;
    long long totalMs = elapsedMs();

    Counts c;
    int lost = Check(inst, pairs, c);
    std::printf("soak: %d pairs fed, %d starts, %d kills, %lld ms, drained %s, stop exit %d\n", fed.load(), starts,
                o.kills, totalMs, drained ? "yes" : "NO", stopCode);
    std::printf("  handed back   %d\n  held          %d\n  in review     %d\n  in error      %d\n"
                "  deleted       %d (failed envelopes)\n",
                c.handedBack, c.held, c.review, c.error, c.deleted);
    for (const auto& [place, n] : c.places) std::printf("    %-48s %d\n", place.c_str(), n);
    std::printf("  missing       %d\n  twice         %d\n  half or split %d\n  corrupt       %d\n"
                "  still queued  %d\n  handed back twice %d\n  stray temporary files %d\n",
                c.missing, c.twice, c.split, c.corrupt, c.stillQueued, c.handedBackTwice, c.strayDataFiles);
    if (c.unexpectedDeletion)
        std::printf("  note: %d pairs were not where their envelope state says\n", c.unexpectedDeletion);
    int accounted = c.handedBack + c.held + c.review + c.error + c.deleted;
    std::printf("soak: %d of %zu pairs accounted for (%zu laid out as cut-short moves), %d lost or damaged\n",
                accounted, pairs.size(), std::size(kInterrupted), lost);
    if (feedFailed) std::puts("soak: some pairs could not be written");
    if (abnormalExits) std::printf("soak: brellumproc ended by itself %d times\n", abnormalExits);
    bool ok = lost == 0 && !feedFailed && drained && abnormalExits == 0 && c.unexpectedDeletion == 0;
    std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
    if (!ok && std::getenv("BRELLUM_KEEP_TEST_DIRS")) std::printf("soak: installation kept in %s\n", inst.root().c_str());
    return ok ? 0 : 1;
}
