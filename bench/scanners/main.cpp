// Attachment checks on a 5 MB ZIP of 1000 entries, and messages per second
// through the real clamscan and through clamdscan against a local clamd.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "text/format.h"
#include "virus/attachment_checks.h"
#include "virus/virus.h"

extern char** environ;

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Encodes three bytes as four characters and pads a short end with '=', so "Hi" becomes "SGk=". A
// line is broken after 76 characters, which hold 57 input bytes. The line break added at the end
// makes the next boundary in Message start on its own line.
std::string B64(const std::string& in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string o;
    int col = 0;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16;
        size_t n = in.size() - i;
        if (n > 1) v |= (unsigned char)in[i + 1] << 8;
        if (n > 2) v |= (unsigned char)in[i + 2];
        o += a[v >> 18 & 63];
        o += a[v >> 12 & 63];
        o += n > 1 ? a[v >> 6 & 63] : '=';
        o += n > 2 ? a[v & 63] : '=';
        if ((col += 4) == 76) {
            o += "\r\n";
            col = 0;
        }
    }
    return o + "\r\n";
}

std::string Message(const std::vector<std::pair<std::string, std::string>>& parts) {
    std::string m = "From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    for (const auto& [name, data] : parts)
        m += "--B\r\nContent-Type: application/octet-stream; name=\"" + name +
             "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + B64(data);
    return m + "--B--\r\n";
}

// Runs a command with dir as its working folder and returns its exit code, or the initial -1 when
// RunProcess does not set one.
int Run(const std::vector<std::string>& argv, const std::string& dir) {
    int code = -1;
    RunProcess(argv, dir, {}, 600000, code);
    return code;
}

// Times count messages from building to verdict, so generating, encoding and writing them is part
// of the rate. The generator is seeded anew on each call, which gives both scanners the same
// messages. An unexpected verdict ends the run with a rate of 0.
double MessagesPerSecond(const std::string& dir, const std::string& command, int count) {
    std::string path = JoinPath(dir, "D2.eml");
    std::mt19937 rng(2);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::string a(20000, 0), b(3000, 0);
        for (auto& c : a) c = static_cast<char>(rng());
        for (auto& c : b) c = static_cast<char>(rng());
        WriteFileAtomic(path, Message({{"a.bin", a}, {"b.doc", b}}));
        auto ctx = std::make_unique<MessageContext>();
        ctx->sleepMs = 0;
        ApplyVirusSettingLine(*ctx, "SCANFILE1 " + command);
        // clamscan and clamdscan exit with 1 when they find a virus, and this line names that as
        // the code to look for.
        ApplyVirusSettingLine(*ctx, "VIRUSCODE1 1");
        ApplyVirusSettingLine(*ctx, "REPORT1 :");
        // Random bytes should match no signature, so any result but 0 means the scan did not go as
        // planned and its time says nothing.
        int r = ScanMessageForViruses(*ctx, path);
        if (r != 0) {
            std::printf("unexpected result %d\n", r);
            return 0;
        }
    }
    return count / Seconds(t0);
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/sbench-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Set before the first scan and not changed again, so it holds for all the measurements below.
    Globals().builtinScanner = 0;

    // 1000 entries of 5000 random bytes: about 5 MB that does not compress.
    std::string src = JoinPath(dir, "entries");
    CreateFolders(src);
    std::mt19937 rng(1);
    for (int i = 0; i < 1000; ++i) {
        std::string data(5000, 0);
        for (auto& c : data) c = static_cast<char>(rng());
        WriteFileAtomic(JoinPath(src, FormatString("entry%04d.dat", i)), data);
    }
    std::string zip = JoinPath(dir, "big.zip");
    // With -0 the entries are stored uncompressed, so the archive holds the full 5000000 bytes
    // plus its headers. Running in src with "." keeps the scratch path out of the entry names.
    Run({"zip", "-q", "-0", "-r", zip, "."}, src);
    std::printf("zip of %lld bytes\n", static_cast<long long>(FileSize(zip)));
    double best = 1e9;
    for (int r = 0; r < 10; ++r) {
        auto ctx = std::make_unique<MessageContext>();
        ApplyVirusSettingLine(*ctx, "BANEXT exe");
        ApplyVirusSettingLine(*ctx, "BANZIPEXTS ON");
        ctx->attachmentCount = 1;
        // The record is filled in by hand in place of walking a message, so only the checks are
        // timed.
        PartRecord& part = ctx->virusTables->parts[0];
        part.extension = "zip";
        part.tempPath = zip;
        // These four bytes are the signature that opens a ZIP file's first entry, matching the
        // real file at tempPath.
        part.firstBytes[0] = 'P', part.firstBytes[1] = 'K', part.firstBytes[2] = 3, part.firstBytes[3] = 4;
        auto t0 = std::chrono::steady_clock::now();
        // The two checks run in this order on the same context, and the second sets no new start
        // for the clock. A new context per round keeps an earlier result out of scanResult.
        CheckSavedPart(*ctx, part, "zip", zip, "big.zip");
        CheckPartsAfterScan(*ctx);
        double s = Seconds(t0);
        if (s < best) best = s;
        // The archive holds only .dat entries and only exe is banned, so 0 is the expected result.
        if (ctx->scanResult != 0) std::printf("unexpected result %d\n", ctx->scanResult);
    }
    std::printf("attachment checks of the 1000-entry zip: %.2f ms\n", best * 1e3);
    std::string whole;
    ReadWholeFile(zip, whole);
    std::string msgPath = JoinPath(dir, "D1.eml");
    // The same archive now travels as a base64 attachment, so this single timed scan includes
    // finding and decoding the part before the checks.
    WriteFileAtomic(msgPath, Message({{"big.zip", whole}}));
    auto ctx = std::make_unique<MessageContext>();
    ctx->sleepMs = 0;
    ApplyVirusSettingLine(*ctx, "BANEXT exe");
    ApplyVirusSettingLine(*ctx, "BANZIPEXTS ON");
    auto t0 = std::chrono::steady_clock::now();
    int res = ScanMessageForViruses(*ctx, msgPath);
    std::printf("whole scan of the message with it (walk, decode, checks): %.1f ms, result %d\n", Seconds(t0) * 1e3, res);

    // A signature database of our own: the test virus text and ClamAV's test file.
    std::string db = JoinPath(dir, "clamdb");
    CreateFolders(db);
    std::string eicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!" + "$H+H*";
    std::string hex;
    // The unsigned type keeps the value between 0 and 255, so each byte gives exactly two digits:
    // 'X' becomes 58.
    for (unsigned char c : eicar) hex += FormatString("%02x", c);
    WriteFileAtomic(JoinPath(db, "test.ndb"), "Brellum.Test.Eicar:0:*:" + hex + "\n");
    std::string conf = JoinPath(dir, "clamd.conf");
    std::string sock = JoinPath(dir, "clamd.sock");
    // Running in the foreground keeps clamd in the process started below. Its pid then stays valid
    // for the signal and for waitpid.
    WriteFileAtomic(conf, "LocalSocket " + sock + "\nDatabaseDirectory " + db + "\nForeground yes\n");
    const int n = 200;
    // clamscan loads the signature database again for each message, whereas clamdscan below asks a
    // daemon that has already loaded it. That start-up cost is the main difference between the two
    // rates.
    double scan = MessagesPerSecond(dir, "/usr/bin/clamscan --no-summary --infected -d " + db + " --log=report.txt", n);
    std::printf("clamscan per message: %.1f messages/s\n", scan);
    char* argv[] = {const_cast<char*>("/usr/sbin/clamd"), const_cast<char*>("-c"), conf.data(), nullptr};
    pid_t pid = 0;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group id of 0 puts the child in a new group numbered like its own pid. The kill with -pid
    // then reaches the daemon and what it started, but not this program.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, argv[0], &fa, &attr, argv, environ) == 0) {
        // Looks for the socket file every 100 ms, at most 600 times, so the daemon gets about 60
        // seconds to come up before the clients are run.
        for (int i = 0; i < 600 && !FileExists(sock); ++i) usleep(100000);
        double daemon = MessagesPerSecond(dir, "/usr/bin/clamdscan -c " + conf + " --no-summary --infected --log=report.txt", n);
        std::printf("clamdscan per message: %.1f messages/s\n", daemon);
        ::kill(-pid, SIGKILL);
        // Collects the killed child, so the daemon is gone before its database and socket are
        // removed with the folder.
        waitpid(pid, nullptr, 0);
    }
    RemoveFolderTree(dir);
    return 0;
}
