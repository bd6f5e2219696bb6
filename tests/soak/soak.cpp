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

#include "support/installation.h"
#include "e2e/mixed_mail.h"
#include "support/dns_server.h"
#include "support/programs.h"

namespace fs = std::filesystem;

namespace {

// The seed drives both the messages and the spread of the kills. The delays also depend on the
// measured feeding speed, so the same seed repeats the mail but not the exact moments of the
// kills.
struct Options {
    int pairs = 10000;
    int kills = 50;
    int threads = 15;
    unsigned seed = 0;
    int drainSeconds = 600;
};

using Kind = MixedKind;

struct Pair : MixedPair {
    // Null for the pairs that are fed normally; otherwise it points to a label in kInterrupted,
    // which lives for the whole run.
    const char* interrupted = nullptr;  // the cut-short move it starts from
};

const char* KindName(Kind k) { return MixedKindName(k); }
std::string Name(int id) { return MixedName(id); }

Pair MakePair(int id, std::mt19937& rng, Kind kind) {
    Pair p;
    // Assigns only the base part, so interrupted keeps its null default.
    static_cast<MixedPair&>(p) = MakeMixedPair(id, rng, kind);
    return p;
}

// Writes under a temporary name and renames it into place, so a reader of the folder sees either
// no file or the whole one. The .part ending also keeps CountQueued from counting it early.
// Returns false when the file cannot be opened, written or renamed.
bool WriteFile(const std::string& path, const std::string& content) {
    std::string tmp = path + ".part";
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) return false;
        f.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!f) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// A file that cannot be opened gives an empty string, so it shows up in the comparisons as changed
// content.
std::string ReadFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Drops a pair as the mail server does: the envelope first, so that the
// service never finds a data file whose envelope is still being written.
bool Drop(const std::string& proc, const Pair& p) {
    // If the envelope cannot be written, the data file is not dropped either.
    return WriteFile(proc + "/" + p.name + ".hdr", p.envelope) && WriteFile(proc + "/" + p.name + ".eml", p.data);
}

// Counts pairs by their data files alone. The service moves files while the folder is being
// listed, so the result is a snapshot; the error_code forms turn a missing folder into 0 and end
// the count on an error instead of throwing.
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
    // Lists, not single paths, because a second copy of either half is one of the things Check
    // looks for.
    std::vector<fs::path> data, envelope;
};

// "xxs000123.eml" -> id 123, 2 hand-back prefixes, data file. A hold folder
// may put another prefix before the name ("192.0.2.77IP.5f3a.s000123.eml").
bool ParseName(const std::string& file, int& id, int& prefixes, bool& isData) {
    // The fixed tail is 11 characters: the s, six digits and a four-character ending. In
    // "xxs000123.eml", 13 long, the s is at index 2, the digits follow at 3 to 8 and the ending
    // starts at 9.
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
    // An empty prefix also counts as all x, which gives 0 prefixes for a name that was not handed
    // back.
    bool allX = prefix.find_first_not_of('x') == std::string::npos;
    // Any other prefix must end in a dot after at least one character, as a hold folder's does;
    // otherwise the name is not taken for one of the pairs.
    if (!allX && (prefix.size() < 2 || prefix.back() != '.')) return false;
    prefixes = allX ? static_cast<int>(prefix.size()) : 0;
    id = std::atoi(file.substr(i + 1, 6).c_str());
    return true;
}

std::string CompareHandedBack(const Pair& original, const std::string& now) {
    return CompareWithAlterations(original.data, now);
}

std::string CompareEnvelope(const Pair& original, const std::string& now) {
    std::vector<std::string> o = SplitCrlfLines(original.envelope), n = SplitCrlfLines(now);
    if (n.size() < 2 || o.size() < 2) return "envelope too short";
    if (n[0] != o[0] || n[1] != o[1]) return "envelope state or sender changed";
    // A round cut short and done again gives no second weight line.
    int weightLines = 0;
    for (const std::string& line : n) weightLines += line.rfind("brellumWt:", 0) == 0;
    if (weightLines > 1) return std::to_string(weightLines) + " weight lines in the envelope";
    return "";
}

struct Counts {
    int handedBack = 0, held = 0, review = 0, error = 0, deleted = 0, stillQueued = 0;
    // These can overlap: a missing pair raises both missing and unexpectedDeletion, and the latter
    // also counts failed envelopes that were kept. Check leaves it out of its sum, so main tests
    // it separately.
    int missing = 0, twice = 0, split = 0, corrupt = 0, unexpectedDeletion = 0, handedBackTwice = 0;
    int strayDataFiles = 0;  // ".part", ".tmp..." files left in the spool tree
    int leftovers = 0;       // move notes, virus work folders, status-file temporaries
    std::map<std::string, int> places;
};

// What a kill leaves of the service's own beside the pairs (move notes,
// virus work folders, half-written data files, temporary status files);
// start-up removes them.
bool IsLeftover(const fs::path& path, bool isFolder) {
    const std::string name = path.filename().string();
    auto endsWith = [&](const char* end) {
        const std::size_t n = std::strlen(end);
        return name.size() >= n && name.compare(name.size() - n, n, end) == 0;
    };
    if (isFolder) return endsWith(".vir");
    return endsWith(".hdr.move") || endsWith(".em$") || endsWith(".hdr.tmp") || name.rfind("console.txt.tmp", 0) == 0;
}

int Check(const Installation& inst, const std::vector<Pair>& pairs, Counts& c) {
    std::map<int, Located> where;
    std::map<int, int> prefixSeen;
    std::error_code ec;
    const fs::path root = inst.root();
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (IsLeftover(it->path(), it->is_directory())) {
            ++c.leftovers;
            std::printf("  left over %s\n", it->path().c_str());
        }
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
            // A held pair is kept whole too.
            std::string why = CompareHandedBack(p, ReadFile(l.data[0]));
            if (why.empty()) why = CompareEnvelope(p, ReadFile(l.envelope[0]));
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
    return c.missing + c.twice + c.split + c.corrupt + c.stillQueued + c.handedBackTwice + c.leftovers;
}

// --- The run -----------------------------------------------------------------

// The states a kill between the two moves of a pair leaves behind, laid
// out before the first start: each must end as a whole pair.
struct Interrupted {
    const char* label;
    Kind kind;
    const char* dataIn;      // folder below the spool of the data file
    const char* envelopeIn;  // and of the envelope ("" none)
    bool xPrefix;            // the file in the spool carries the hand-back prefix
    // The hold's move note beside the envelope, naming both destinations.
    bool moveNote = false;
    // The virus work folders of a scan that a kill cut short, beside the
    // pair and below the scan folder.
    bool virusWorkFolder = false;
    // The new data and envelope files of rewrites that a kill cut short.
    bool halfRewrite = false;
    // The envelope already carries the weight line of the round cut short.
    bool weighted = false;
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
    {"cut hold", Kind::FromListed, kMixedHoldFolder, "proc/work", false, true},
    {"cut quarantine", Kind::BannedExt, kMixedQuarantineFolder, "proc/work", false, true},
    {"cut scan", Kind::Attachment, "proc/work", "proc/work", false, false, true},
    // Held before any scan or rewrite on its next round: only start-up
    // removes what the round cut short left.
    {"cut scan and rewrite", Kind::BannedIp, "proc/work", "proc/work", false, false, true, true},
    {"cut after weight", Kind::Plain, "proc/work", "proc/work", false, false, false, false, true},
};

// Virus.CFG's TEMPDIR: scans decode there, away from the pairs.
std::string ScanFolder(const Installation& inst) { return inst.root() + "/scantmp"; }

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
    put(how.envelopeIn, ".hdr", how.weighted ? p.envelope + "brellumWt: 3\r\n" : p.envelope);
    const std::string work = inst.proc() + "/work/";
    if (how.moveNote)
        WriteFile(work + p.name + ".hdr.move", inst.spool() + "/" + how.dataIn + "/" + p.name + ".eml\n" +
                                                   inst.spool() + "/" + how.dataIn + "/" + p.name + ".hdr\n");
    if (how.virusWorkFolder) {
        for (const std::string& below : {work, ScanFolder(inst) + "/"}) {
            fs::create_directories(below + p.name + ".vir");
            WriteFile(below + p.name + ".vir/part1.dat", "decoded part\r\n");
        }
    }
    if (how.halfRewrite) {
        WriteFile(work + p.name + ".em$", p.data.substr(0, p.data.size() / 2));
        WriteFile(work + p.name + ".hdr.tmp", p.envelope.substr(0, p.envelope.size() / 2));
    }
}


// The running service, so that an interrupted soak does not leave it behind.
volatile sig_atomic_t servicePid = -1;

// Uses only kill and _exit, which may be called from a signal handler. _exit runs no destructors,
// so the installation is not tidied up; the exit code 3 sets this apart from a failed run (1) and
// a setup error (2).
void OnSignal(int) {
    if (servicePid > 0) ::kill(servicePid, SIGKILL);
    ::_exit(3);
}

// Returns the exit code so that main can return the call directly.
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
    AddMixedDnsRecords(dns);
    if (!dns.Start()) {
        std::fprintf(stderr, "soak: cannot start dnsmasq: %s\n", dns.error().c_str());
        return 2;
    }
    Installation inst;
    WriteMixedConfiguration(inst, dns, o.threads);
    fs::create_directories(ScanFolder(inst));
    inst.WriteProductFile("Virus.CFG",
                          inst.ReadFile(inst.productDir() + "/Virus.CFG") + "TEMPDIR " + ScanFolder(inst) + "\r\n");
    std::vector<Pair> pairs;
    pairs.reserve(o.pairs);
    for (int i = 0; i < o.pairs; ++i)
        pairs.push_back(MakePair(i, rng, static_cast<Kind>(i % static_cast<int>(Kind::kCount))));
    for (const Interrupted& how : kInterrupted) {
        pairs.push_back(MakePair(static_cast<int>(pairs.size()), rng, how.kind));
        pairs.back().interrupted = how.label;
        LayOutInterrupted(inst, pairs.back(), how);
    }
    // A status file whose rewrite a kill cut short.
    WriteFile(inst.productDir() + "/console.txt.tmp4242_7", "0\t[Spam: 0\tVirus: 0]\n");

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
    int stopCode = pid > 0 ? StopBackground(pid, StopHow::Stop, 90000) : -1;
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
                "  still queued  %d\n  handed back twice %d\n  stray temporary files %d\n  left over %d\n",
                c.missing, c.twice, c.split, c.corrupt, c.stillQueued, c.handedBackTwice, c.strayDataFiles,
                c.leftovers);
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
