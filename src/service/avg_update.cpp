#include "service/avg_update.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/tcp_socket.h"
#include "service/diagnostics.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/text.h"
#include "virus/engines.h"

namespace {

// Every connect and every wait for the update server; a silent server ends
// the download after this long instead of hanging the thread.
constexpr int kBlockBytes = 512;
constexpr int kChunkBytes = 4096;

// Protocol numbers.
constexpr int kHello = 203;
constexpr int kFileRequest = 111;
constexpr int kEnd = 7;
constexpr int kUnchanged = 200;
constexpr int kSendFile = 500;
constexpr int kAck = 2;

// The last start failure appended to diags.txt, so that a lasting condition
// is reported once rather than on every pass.
enum class StartFailure { None, NoDatabase, NoInstance, LoadFailed };
StartFailure reported = StartFailure::None;

void ReportOnce(StartFailure kind, const std::string& text) {
    if (reported == kind) return;
    reported = kind;
    AppendDiagnostics(text);
}

// The download thread.
std::thread downloadThread;
std::atomic<int> downloadRunning{0};
std::atomic<int> downloadCancel{0};
std::mutex downloadMutex;
std::condition_variable downloadDone;

struct DownloadJob {
    std::string host;
    int port = kAvgDefaultPort;
    std::string folder;
    std::string request;  // the four lines of the first connection
};

// A name from the server as it may appear in diags.txt: control characters
// shown as '?', cut to a readable length.
std::string Printable(std::string_view name) {
    std::string out;
    for (char c : name.substr(0, 100)) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    return out;
}

// The database file a name from the server stands for, or null: nothing but
// these four names is ever written, whatever the server sends.
const char* DatabaseFileNamed(std::string_view name) {
    for (const char* file : kAvgDatabaseFiles)
        if (EqualsNoCase(name, file)) return file;
    return nullptr;
}

// Numbers travel as 4-byte fields: a 16-bit value in network byte order in
// the first two bytes, the other two zero.
bool SendNumber(TcpSocket& s, int value) {
    unsigned char b[4] = {static_cast<unsigned char>((value >> 8) & 0xff), static_cast<unsigned char>(value & 0xff), 0,
                          0};
    return s.SendAll(b, sizeof b, kAvgIoTimeoutMs);
}

bool ReceiveNumber(TcpSocket& s, int& value) {
    unsigned char b[4];
    if (s.ReceiveExact(b, sizeof b, kAvgIoTimeoutMs) != TcpSocket::kDone) return false;
    value = (b[0] << 8) | b[1];
    return true;
}

// The file length is a 32-bit value in network byte order.
bool ReceiveLength(TcpSocket& s, std::uint32_t& value) {
    unsigned char b[4];
    if (s.ReceiveExact(b, sizeof b, kAvgIoTimeoutMs) != TcpSocket::kDone) return false;
    value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    return true;
}

bool ConnectTo(TcpSocket& s, const DownloadJob& job) {
    s.SetCancelFlag(&downloadCancel);
    if (s.Connect(job.host, static_cast<std::uint16_t>(job.port), kAvgIoTimeoutMs)) return true;
    if (s.LastError() != ECANCELED)
        AppendDiagnostics(FormatString("ERROR, Cannot connect to the AVG update server %s:%d, %s\n", job.host.c_str(),
                                       job.port, SystemErrorText(s.LastError()).c_str()));
    return false;
}

// One file of the update: 1 when the run goes on (fetched, unchanged or
// declined by the server), 0 when it ends. The file arrives as name.0 and
// becomes name.1 only once complete; a failure leaves neither.
int DownloadFile(const DownloadJob& job, std::string_view sentName, const char* file) {
    TcpSocket s;
    if (!ConnectTo(s, job)) return 0;
    int number = 0;
    if (!SendNumber(s, kFileRequest) || !ReceiveNumber(s, number)) return 0;
    if (number == kEnd) return 1;
    int status = 0;
    if (!s.SendAll(sentName.data(), sentName.size(), kAvgIoTimeoutMs) || !ReceiveNumber(s, status)) return 0;
    if (status == kUnchanged) return 1;
    if (!SendNumber(s, kSendFile)) return 0;

    std::string partPath = JoinPath(job.folder, std::string(file) + ".0");
    std::string donePath = JoinPath(job.folder, std::string(file) + ".1");
    File out;
    if (!out.Open(partPath, FileMode::Write)) {
        AppendDiagnostics(FormatString("ERROR, Cannot create %s, %s\n", partPath.c_str(),
                                       SystemErrorText(out.LastError()).c_str()));
        return 0;
    }
    auto fail = [&](const std::string& why) {
        s.Close();
        out.Close();
        DeleteFile(partPath);
        if (s.LastError() != ECANCELED) AppendDiagnostics(why);
        return 0;
    };
    std::uint32_t length = 0;
    if (!ReceiveLength(s, length))
        return fail(FormatString("ERROR, AVG update of %s failed, %s\n", file, SystemErrorText(s.LastError()).c_str()));
    if (length > kAvgMaxFileBytes)
        return fail(FormatString("ERROR, AVG update of %s refused, %lu bytes is above the limit\n", file,
                                 static_cast<unsigned long>(length)));
    if (!SendNumber(s, kAck))
        return fail(FormatString("ERROR, AVG update of %s failed, %s\n", file, SystemErrorText(s.LastError()).c_str()));
    std::vector<char> chunk(kChunkBytes);
    std::uint32_t left = length;
    while (left > 0) {
        std::size_t want = left < static_cast<std::uint32_t>(kChunkBytes) ? left : kChunkBytes;
        long got = s.ReceiveSome(chunk.data(), want, kAvgIoTimeoutMs);
        if (got <= 0)
            return fail(FormatString("ERROR, AVG update of %s stopped after %lu of %lu bytes, %s\n", file,
                                     static_cast<unsigned long>(length - left), static_cast<unsigned long>(length),
                                     got == 0 ? "the server closed the connection"
                                              : SystemErrorText(s.LastError()).c_str()));
        std::size_t n = static_cast<std::size_t>(got);
        if (!out.Write(chunk.data(), n))
            return fail(FormatString("ERROR, Cannot write %s, %s\n", partPath.c_str(),
                                     SystemErrorText(out.LastError()).c_str()));
        left -= static_cast<std::uint32_t>(n);
    }
    if (!SendNumber(s, kAck) || !ReceiveNumber(s, number))
        return fail(FormatString("ERROR, AVG update of %s failed, %s\n", file, SystemErrorText(s.LastError()).c_str()));
    s.Close();
    if (!out.Sync()) return fail(FormatString("ERROR, Cannot write %s, %s\n", partPath.c_str(),
                                              SystemErrorText(out.LastError()).c_str()));
    out.Close();
    if (!ReplaceFile(partPath, donePath)) {
        int err = LastSystemError();
        DeleteFile(partPath);
        AppendDiagnostics(FormatString("ERROR, Cannot rename %s, %s\n", partPath.c_str(), SystemErrorText(err).c_str()));
        return 0;
    }
    Globals().avgReloadWanted = 1;
    return 1;
}

void RunDownload(const DownloadJob& job) {
    TcpSocket s;
    if (!ConnectTo(s, job)) return;
    int number = 0;
    if (!SendNumber(s, kHello) || !ReceiveNumber(s, number) || number == kEnd) return;
    char block[kBlockBytes] = {};
    std::size_t n = job.request.size() < sizeof block - 1 ? job.request.size() : sizeof block - 1;
    std::memcpy(block, job.request.data(), n);
    if (!s.SendAll(block, sizeof block, kAvgIoTimeoutMs)) return;
    char reply[kBlockBytes];
    if (s.ReceiveExact(reply, sizeof reply, kAvgIoTimeoutMs) != TcpSocket::kDone) {
        if (s.LastError() != ECANCELED)
            AppendDiagnostics(FormatString("ERROR, AVG update server gave no file list, %s\n",
                                           SystemErrorText(s.LastError()).c_str()));
        return;
    }
    s.Close();
    if (reply[0] == '.') return;  // nothing new

    // The list ends with the block's zero padding; a NUL inside a name stays
    // part of it and makes the name unknown.
    std::size_t used = sizeof reply;
    while (used > 0 && reply[used - 1] == '\0') --used;
    std::string_view list(reply, used);
    int names = 0;
    while (!list.empty() && names < kAvgMaxNames && downloadCancel.load() == 0) {
        std::size_t end = list.find('\n');
        std::string_view name = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
        if (name.empty()) continue;
        ++names;
        const char* file = DatabaseFileNamed(name);
        if (!file) {
            AppendDiagnostics(FormatString("ERROR, AVG update server sent the file name [%s], refused\n",
                                           Printable(name).c_str()));
            continue;
        }
        if (!DownloadFile(job, name, file)) break;
    }
}

void DownloadThreadMain(DownloadJob job) {
    RunDownload(job);
    {
        std::lock_guard<std::mutex> lock(downloadMutex);
        downloadRunning = 0;
    }
    downloadDone.notify_all();
}

void JoinDownloadThread() {
    if (downloadThread.joinable()) downloadThread.join();
}

bool ParsePort(std::string_view text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > 65535) return false;
    port = v;
    return true;
}

}  // namespace

std::string AvgDatabaseFolder() {
    return JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), "scanners/AVG/db");
}

bool ParseUpdateServer(std::string_view text, std::string& host, int& port) {
    text = TrimBlanks(text);
    port = kAvgDefaultPort;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        host.assign(text.substr(1, close - 1));
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            portText = rest.substr(1);
            if (!ParsePort(portText, port)) return false;
        }
        return !host.empty();
    }
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        host.assign(text.substr(0, colon));
        if (!ParsePort(text.substr(colon + 1), port)) return false;
    } else {
        host.assign(text);  // a name, or an IPv6 address without brackets
    }
    return !host.empty();
}

int TryStartAvgEngine(MessageContext& serviceCtx) {
    GlobalSettings& g = Globals();
    if (g.avgReady.load() == 1) return 1;
    if (!FileExists(JoinPath(AvgDatabaseFolder(), kAvgDatabaseFiles[0]))) {
        ReportOnce(StartFailure::NoDatabase, "ERROR, Cannot Find the AVG DB file,\n");
        return 0;
    }
    if (StartAvgEngine(serviceCtx)) {
        reported = StartFailure::None;
        return 1;
    }
    // Which step failed: the engine start does not say, so ask for an
    // instance once more.
    int err = LastSystemError();
    AvgSdk& avg = AvgEngine();
    EngineHandle probe = 0;
    if (avg.GetInstanceEx(&probe, 1, 7) != 0 || probe == 0) {
        ReportOnce(StartFailure::NoInstance, FormatString("ERROR, failed to get AVG Instance, %d\n", err));
    } else {
        avg.ReleaseInstance(probe);
        ReportOnce(StartFailure::LoadFailed, FormatString("ERROR, Fail loading AVG DB %d\n", err));
    }
    return 0;
}

int MaybeStartAvgDownload() {
    GlobalSettings& g = Globals();
    if (g.avgReady.load() != 1 || !g.avgUpdate || g.avgUpdateServer.empty()) return 0;
    if (downloadRunning.load() == 1) return 0;
    std::int64_t now = NowSeconds();
    if (g.lastAvgUpdate != 0 && now - g.lastAvgUpdate < g.avgUpdateInterval) return 0;
    g.lastAvgUpdate = now;

    DownloadJob job;
    if (!ParseUpdateServer(g.avgUpdateServer.view(), job.host, job.port)) {
        AppendDiagnostics(FormatString("ERROR, AVGUPDATESERVER %s is not host:port\n", g.avgUpdateServer.c_str()));
        return 0;
    }
    job.folder = AvgDatabaseFolder();
    for (const char* file : kAvgDatabaseFiles) {
        DeleteFile(JoinPath(job.folder, std::string(file) + ".0"));
        DeleteFile(JoinPath(job.folder, std::string(file) + ".1"));
    }
    g.avgReloadWanted = 0;  // whatever waited was just deleted

    // The version comes from an instance of its own, so that the poller's
    // instance is not touched while workers may scan with it.
    AvgVersionInfo version;
    AvgSdk& avg = AvgEngine();
    EngineHandle probe = 0;
    if (avg.GetInstanceEx(&probe, 1, 7) == 0 && probe != 0) {
        if (avg.GetVdbVersionInfo(probe, &version) != 0) version = AvgVersionInfo();
        avg.ReleaseInstance(probe);
    }
    job.request = FormatString("%s\n%s\n%d.%d.%d/%d\n%s\n", g.hostName.c_str(), VersionText(), version.version[0],
                               version.version[1], version.version[2], version.version[3], "Brellum on Linux");

    JoinDownloadThread();  // the last run has ended; collect it
    downloadCancel = 0;
    downloadRunning = 1;
    try {
        downloadThread = std::thread(DownloadThreadMain, std::move(job));
    } catch (const std::system_error&) {
        downloadRunning = 0;  // tried again after the next interval
        return 0;
    }
    return 1;
}

bool AvgDownloadRunning() { return downloadRunning.load() == 1; }

bool WaitForAvgDownload(int timeoutMs) {
    std::unique_lock<std::mutex> lock(downloadMutex);
    return downloadDone.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                 [] { return downloadRunning.load() == 0; });
}

bool AvgReloadDue() { return Globals().avgReloadWanted.load() == 1 && downloadRunning.load() == 0; }

int ReloadAvgDatabases() {
    GlobalSettings& g = Globals();
    if (g.avgReloadWanted.load() != 1) return 1;
    // A download still running may be half way through a set.
    if (downloadRunning.load() == 1) return 0;
    std::string folder = AvgDatabaseFolder();
    for (const char* file : kAvgDatabaseFiles) {
        std::string fresh = JoinPath(folder, std::string(file) + ".1");
        if (!FileExists(fresh)) continue;
        // One rename over the old file: the database is never missing.
        if (!ReplaceFile(fresh, JoinPath(folder, file)))
            AppendDiagnostics(FormatString("ERROR, Cannot put %s in place, %s\n", fresh.c_str(),
                                           SystemErrorText(LastSystemError()).c_str()));
    }
    g.avgReloadWanted = 0;
    if (g.avgReady.load() == 1 && AvgEngine().ReloadVdbFiles(AvgInstance()) != 0) {
        AppendDiagnostics(FormatString("Error: Reloading AVG Vdb %d\n", LastSystemError()));
        return 0;
    }
    return 1;
}

void ReleaseAvgEngine() {
    downloadCancel = 1;
    JoinDownloadThread();
    downloadCancel = 0;
    downloadRunning = 0;
    GlobalSettings& g = Globals();
    if (g.avgReady.exchange(0) == 1) AvgEngine().ReleaseInstance(AvgInstance());
    reported = StartFailure::None;
}
