#include "service/poller.h"

#include <cerrno>
#include <chrono>
#include <atomic>
#include <memory>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hijack/hijack.h"
#include "junkmail/junkmail.h"
#include "junkmail/spam_engines.h"
#include "mailserver/mailserver.h"
#include "mailserver/spare_file.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "platform/settings_store.h"
#include "platform/system.h"
#include "platform/wake_signal.h"
#include "service/avg_update.h"
#include "service/diagnostics.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/main_config.h"
#include "service/message_context.h"
#include "service/pipeline.h"
#include "virus/virus.h"
#include "text/format.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Brellumproc";

// Wakes the poller's waits early; the waits keep their configured length as
// an upper bound. Only the poller's thread waits. It raises pollerAsleep
// before it looks at what it waits for; whoever changes that state and then
// takes the flag down owes it one wake-up. So a worker that ends while the
// poller is busy makes no system call, and the poller is woken at most once
// per sleep. Never destroyed: a detached worker or relay monitor may still
// notify while the process exits.
std::atomic<bool> pollerAsleep{false};
WakeSignal& pollerWake = *new WakeSignal;
// Relay monitor runs in flight; the poller lets them finish before it returns.
std::atomic<int> monitorsRunning{0};

template <class Pred>
void WaitUpTo(int ms, Pred done) {
    const std::int64_t until = TickMs() + (ms < 1 ? 1 : ms);
    for (;;) {
        pollerAsleep.store(true);
        if (done()) break;
        const std::int64_t left = until - TickMs();
        if (left <= 0 || !pollerWake.WaitFor(static_cast<int>(left))) break;
    }
    // A notifier that took the flag first has posted, or is about to: its
    // wake-up is taken here, so that it does not end the next wait early.
    if (!pollerAsleep.exchange(false)) pollerWake.Wait();
}

bool Running() { return Globals().serviceRunning.load() == 1; }

// Envelope name of a data file: lower case, first ".eml" replaced by ".hdr".
std::string EnvelopeNameOf(std::string_view dataName) {
    std::string env = ToLower(dataName);
    std::size_t pos = env.find(".eml");
    if (pos != std::string::npos) env.replace(pos, 4, ".hdr");
    return env;
}

// Moves every complete pair from one folder to another, data file first.
// An envelope whose data file already is in the destination was left behind
// by a move that a kill cut short: it follows its data file.
void MovePairs(std::string_view from, std::string_view to) {
    for (const std::string& envName : ListFiles(from, "*.hdr")) {
        std::string base = envName.substr(0, envName.size() - 4);
        if (!FindFileNoCase(from, base + ".eml").empty()) continue;
        if (FindFileNoCase(to, base + ".eml").empty()) continue;
        MoveFileRetry(JoinPath(from, envName), JoinPath(to, envName), kQueueMoveTries, kQueueMoveDelayMs);
    }
    for (const std::string& name : ListFiles(from, "*.eml")) {
        std::string envName = name.substr(0, name.size() - 4) + ".hdr";
        std::string dataFrom = JoinPath(from, name);
        std::string envFrom = JoinPath(from, envName);
        if (!FileExists(envFrom)) {
            // The envelope may be spelt in another case than the data file.
            envFrom = FindFileNoCase(from, envName);
            if (envFrom.empty()) continue;
            std::string folder;
            SplitPath(envFrom, folder, envName);
        }
        if (!FileExists(dataFrom)) continue;
        if (!MoveFileRetry(dataFrom, JoinPath(to, name), kQueueMoveTries, kQueueMoveDelayMs)) continue;
        MoveFileRetry(envFrom, JoinPath(to, envName), kQueueMoveTries, kQueueMoveDelayMs);
    }
}

// Sleeps while workers run: at most `maxSeconds`, ending early when the
// service stops (unless ignoreStop).
void WaitForWorkers(int maxSeconds, bool ignoreStop) {
    GlobalSettings& g = Globals();
    std::int64_t deadline = TickMs() + static_cast<std::int64_t>(maxSeconds) * 1000;
    while (g.runningWorkers.load() > 0 && TickMs() < deadline) {
        if (!ignoreStop && !Running()) return;
        WaitUpTo(1000, [&] { return g.runningWorkers.load() <= 0; });
    }
}

// A pair leaves the work folder by two moves, one file at a time (hand-back,
// hold, error folder, deletion; the claim brings it in the same way). A
// process killed between the two leaves one file of the pair in the work
// folder and the other at its destination. At start-up such a lone file
// joins its partner; one whose partner is nowhere goes to the error folder,
// except the envelope of a deletion that was cut short (marked "Failed"),
// which is deleted as its data file was.
void RejoinSplitPairs(MessageContext& ctx) {
    GlobalSettings& g = Globals();
    const std::string work = g.workDir.str();
    std::string spool, procName;
    if (!SplitPath(g.procDir.view(), spool, procName)) return;
    // Where the other file of a pair may be, and the prefix its name may
    // have there: "x" when handed back, "<ip>IP.<stamp>." in the outgoing-spam
    // hold folders.
    struct Place {
        std::string folder;
        const char* prefix;
    };
    std::vector<Place> places = {{spool, "x"},          {g.errorDir.str(), "x"}, {g.errorDir.str(), ""},
                                 {g.reviewDir.str(), ""}, {g.procDir.str(), ""}};
    const std::string hold = JoinPath(spool, "spam");
    places.push_back({hold, ""});
    places.push_back({JoinPath(hold, "bandip"), ""});
    for (const char* sub : {"hold1", "hold2"}) places.push_back({JoinPath(hold, sub), "*IP.*."});

    // The lone file `name` of the pair whose other file is named `partner`.
    auto rejoin = [&](const std::string& name, const std::string& partner, bool isEnvelope) {
        const std::string from = JoinPath(work, name);
        // A hold into a folder of the configuration's choosing left a note.
        const std::string noted = NotedDestination(work, name, isEnvelope);
        if (!noted.empty()) {
            if (MoveFileRetry(from, noted, kQueueMoveTries, kQueueMoveDelayMs))
                LOG_JUNK(ctx, 20, "Completed an interrupted move: %s to %s", from.c_str(), noted.c_str());
            return;
        }
        for (const Place& p : places) {
            if (p.folder.empty()) continue;
            std::vector<std::string> found = ListFiles(p.folder, p.prefix + partner);
            if (found.empty()) continue;
            // The lone file takes the prefix that its partner has there.
            std::string prefix = found.front().substr(0, found.front().size() - partner.size());
            std::string to = JoinPath(p.folder, prefix + name);
            if (MoveFileRetry(from, to, kQueueMoveTries, kQueueMoveDelayMs))
                LOG_JUNK(ctx, 20, "Completed an interrupted move: %s to %s", from.c_str(), to.c_str());
            return;
        }
        if (isEnvelope) {
            std::string content;
            ReadWholeFile(from, content);
            std::string_view state = CutAtLineEnd(content);
            if (ContainsText(state, "Failed")) {
                DeleteFile(from);
                LOG_JUNK(ctx, 20, "Completed an interrupted deletion: %s", from.c_str());
                return;
            }
        }
        CreateFolders(g.errorDir.view());
        std::string to = JoinPath(g.errorDir.view(), name);
        if (MoveFileRetry(from, to, kQueueMoveTries, kQueueMoveDelayMs))
            LOG_JUNK(ctx, 10, "Half a pair in the work folder: %s moved to %s", from.c_str(), to.c_str());
    };
    for (const std::string& envName : ListFiles(work, "*.hdr")) {
        std::string base = envName.substr(0, envName.size() - 4);
        if (FindFileNoCase(work, base + ".eml").empty()) rejoin(envName, base + ".eml", true);
    }
    for (const std::string& dataName : ListFiles(work, "*.eml")) {
        std::string envName = EnvelopeNameOf(dataName);
        if (FindFileNoCase(work, envName).empty()) rejoin(dataName, envName, false);
    }
}

// "<base>.tmp<pid>_<n>": the temporary file of an atomic rewrite of base.
bool IsTempFileOf(std::string_view name, std::string_view base) {
    if (name.size() <= base.size() + 4 || name.substr(0, base.size()) != base) return false;
    std::string_view rest = name.substr(base.size());
    if (rest.substr(0, 4) != ".tmp") return false;
    rest.remove_prefix(4);
    const std::size_t us = rest.find('_');
    if (us == 0 || us == std::string_view::npos || us + 1 == rest.size()) return false;
    for (std::size_t i = 0; i < rest.size(); ++i)
        if (i != us && (rest[i] < '0' || rest[i] > '9')) return false;
    return true;
}

// The folder that Virus.CFG's TEMPDIR names now, or empty: the last
// TEMPDIR line, read by the virus engine's own rules.
std::string VirusTempDir(MessageContext& ctx) {
    File file;
    if (!file.Open(JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), "Virus.CFG"),
                   FileMode::ReadSettings))
        return {};
    const FixedText<kTempDirWidth> saved = ctx.tempDir;
    ctx.tempDir.clear();
    auto reader = std::make_unique<LineReader>(&file);
    FixedText<kConfigLineLimit + 1> line;
    while (reader->ReadLine(line)) {
        NormalizeConfigLine(line.data());
        line.sync();
        std::string_view word[1];
        if (SplitWords(line.view(), word, 1) == 1 && EqualsNoCase(word[0], "TEMPDIR"))
            ApplyVirusSettingLine(ctx, line.view());
    }
    std::string dir = ctx.tempDir.str();
    ctx.tempDir = saved;
    return dir;
}

// What a kill leaves of our own beside the pairs, by exact name: move notes
// and their temporary files and the alteration notes of pairs that are
// gone in the work folder, the virus work folder "NAME.vir" and the
// half-written "NAME.em$" and "NAME.hdr.tmp" of a pair still in the work
// folder, and temporary files of the status file. Never a pair.
void RemoveStartUpLeftovers(MessageContext& ctx) {
    GlobalSettings& g = Globals();
    const std::string work = g.workDir.str();
    const std::string notes = std::string("*.hdr") + kMoveNoteSuffix;
    for (const std::string& name : ListFiles(work, notes + "*")) {
        const std::size_t at = name.find(kMoveNoteSuffix);
        const std::string note = name.substr(0, at + std::string_view(kMoveNoteSuffix).size());
        if (name == note || IsTempFileOf(name, note)) DeleteFile(JoinPath(work, name));
    }
    // An alteration note stays while its pair waits in review or the queue.
    const std::string_view altered = kAlterationNoteSuffix;
    int notesKept = 0;
    for (const std::string& name : ListFiles(work, std::string("*.eml") + kAlterationNoteSuffix)) {
        const std::string dataName = name.substr(0, name.size() - altered.size());
        bool waiting = false;
        for (const FixedText<kPathWidth>* folder : {&g.workDir, &g.reviewDir, &g.procDir})
            waiting = waiting || !FindFileNoCase(folder->view(), dataName).empty();
        if (!waiting && DeleteFile(JoinPath(work, name))) continue;
        notesKept = 1;
    }
    g.alterationNotesAtStart = notesKept;
    // The scan of a pair decodes into "NAME.vir" below Virus.CFG's TEMPDIR,
    // or beside the pair without one; a rewrite without a spare writes
    // "NAME.em$" or "NAME.hdr.tmp" beside its file before it renames it over.
    std::vector<std::string> scanFolders = {work};
    const std::string tempDir = VirusTempDir(ctx);
    if (!tempDir.empty() && tempDir != work) scanFolders.push_back(tempDir);
    for (const std::string& dataName : ListFiles(work, "*.eml")) {
        const std::string vir = dataName.substr(0, dataName.size() - 4) + ".vir";
        for (const std::string& below : scanFolders) {
            const std::string folder = JoinPath(below, vir);
            if (FolderExists(folder) && RemoveFolderTree(folder))
                LOG_JUNK(ctx, 20, "Removed the virus work folder of an interrupted scan: %s", folder.c_str());
        }
        std::string rewrite = JoinPath(work, dataName);
        rewrite.back() = '$';
        if (FileExists(rewrite) && DeleteFile(rewrite))
            LOG_JUNK(ctx, 20, "Removed the new data file of an interrupted rewrite: %s", rewrite.c_str());
        const std::string envelope = FindFileNoCase(work, EnvelopeNameOf(dataName));
        if (!envelope.empty() && FileExists(envelope + ".tmp") && DeleteFile(envelope + ".tmp"))
            LOG_JUNK(ctx, 20, "Removed the new envelope file of an interrupted rewrite: %s.tmp", envelope.c_str());
    }
    std::string product, console;
    if (SplitPath(g.consolePath.view(), product, console)) {
        for (const std::string& name : ListFiles(product, console + ".tmp*"))
            if (IsTempFileOf(name, console)) DeleteFile(JoinPath(product, name));
    }
}

// Claims one pair and starts its worker. The envelope moves first, then the
// data file; a data file that cannot be claimed is never started as half a
// pair: its envelope goes back and the pair waits for the next pass.
void DispatchPair(MessageContext& serviceCtx, const std::string& dataName) {
    GlobalSettings& g = Globals();
    const std::string proc = g.procDir.str();
    const std::string work = g.workDir.str();
    std::string envName = EnvelopeNameOf(dataName);
    std::string envFrom = JoinPath(proc, envName);
    std::string envTo = JoinPath(work, envName);
    std::string dataFrom = JoinPath(proc, dataName);
    std::string dataTo = JoinPath(work, dataName);

    // The move itself tells whether the envelope is there under this name.
    bool envMoved = MoveFileRetry(envFrom, envTo, kQueueMoveTries, kQueueMoveDelayMs);
    if (!envMoved && LastSystemError() == ENOENT) {
        // The mail server's file system ignored case: "D123.hdr" is the
        // envelope of "D123.eml" as much as "d123.hdr" is.
        std::string found = FindFileNoCase(proc, envName);
        std::string folder;
        if (!found.empty() && found != envFrom && SplitPath(found, folder, envName)) {
            envFrom = found;
            envTo = JoinPath(work, envName);
            envMoved = MoveFileRetry(envFrom, envTo, kQueueMoveTries, kQueueMoveDelayMs);
        }
    }
    if (!MoveFileRetry(dataFrom, dataTo, kQueueMoveTries, kQueueMoveDelayMs)) {
        if (envMoved) MoveFileRetry(envTo, envFrom, kQueueMoveTries, kQueueMoveDelayMs);
        LOG_JUNK(serviceCtx, 20, "Could not move %s to the work folder; it is tried again on the next pass",
                 dataFrom.c_str());
        return;
    }
    StartWorker(serviceCtx, dataTo);
}

// The scanning engines, started while they are not running yet; a lasting
// failure is reported once, not on every pass.
void StartEngines(MessageContext& serviceCtx) {
    TryStartAvgEngine(serviceCtx);
    // The Message Sniffer engine: tried again on every pass until it starts.
    if (Globals().snfStarted.load() == 0) StartSnfEngine(serviceCtx);
}

// Opens the block-list file of the day; a new day closes the old file once
// the workers have drained.
void OpenBlockListFile() {
    GlobalSettings& g = Globals();
    LocalTime t = GetLocalTime();
    std::string folder = JoinPath(g.installDir.view(), "spool");
    std::string name = JoinPath(folder, FormatString("blklst%02d%02d.txt", t.month, t.day));
    if (g.blklstFile.IsOpen() && g.blklstPath.view() == name) return;
    if (g.blklstFile.IsOpen()) WaitForWorkers(kDrainWaitSeconds, false);
    static std::string failedName;
    if (failedName == name) return;  // tried today already
    GlobalLockHolder lock;
    g.blklstFile.Close();
    g.blklstPath = name;
    CreateFolders(folder);
    if (!g.blklstFile.Open(name, FileMode::Append)) {
        failedName = name;
        WriteFatalError("Can not open the blklst.txt file");
    }
}

// Writes the lines the service itself logged to the junk-mail log; a new
// log file starts with its head line, as when a worker starts it.
void FlushServiceLog(MessageContext& ctx) {
    if (ctx.junkLogBuffer.empty()) return;
    const std::string lines = ctx.junkLogBuffer.str();
    ctx.junkLogBuffer.clear();
    LogIfNewJunkFile(ctx, 30, "Brellum v%s for %s", VersionText(), kMailServerName);
    FlushJunkLog(ctx);
    ctx.junkLogBuffer = lines;
    FlushJunkLog(ctx);
}

}  // namespace

void NotifyPoller() {
    if (pollerAsleep.load() && pollerAsleep.exchange(false)) pollerWake.Post();
}

int WriteFatalError(std::string_view text) {
    File f;
    std::string folder = JoinPath(Globals().installDir.view(), kProductFolder);
    CreateFolders(folder);
    if (f.Open(JoinPath(folder, "diags.txt"), FileMode::Write))
        f.Write(FormatString("FATAL ERROR: %.*s\n\n", static_cast<int>(text.size()), text.data()));
    return 1;
}

namespace {

// Worker threads wait here for their next job when theirs is done: a thread
// made for every message cost its stack, its fault-guard stack and their
// page faults. A job is a message or a relay monitor run. The poller still
// starts a message only while fewer than THREADS are running; a job goes to
// a free thread or gets a new one, and a thread left free for a minute ends.
// Each message still runs in ProcessMessage with a record of its own.
// The arguments of one dispatched message, owned by its worker thread: the
// poller need not wait for the worker to copy them before it goes on.
struct DispatchedArgs {
    std::string first;
    std::string path;
    WorkerArgs args;
};

// No message: a relay monitor run.
struct Job {
    DispatchedArgs* message = nullptr;
};

// One worker thread's place: the job handed to it and its own wake-up, so
// that a hand-off wakes exactly the thread that gets the job.
struct WorkerSlot {
    WakeSignal wake;
    // Set before the wake-up. Atomic, so that what it points to is seen by
    // the woken thread whatever the wake-up is made of (race checkers do
    // not see every semaphore wait as taking what a post gave).
    std::atomic<DispatchedArgs*> message{nullptr};
};

struct IdleWorkers {
    std::mutex lock;
    // Threads waiting for a job, or about to, that no job was handed to;
    // the one freed last is handed the next job.
    std::vector<WorkerSlot*> free;
};
constexpr int kWorkerIdleMs = 60000;
std::atomic<int> threadsStarted{0};

// Never destroyed: idle threads still wait on it while the process ends.
IdleWorkers& Idle() {
    static auto* idle = new IdleWorkers;
    return *idle;
}

// Set on worker threads; `freeMarked` once the thread counted itself free
// before its message's last step.
thread_local WorkerSlot* ownSlot = nullptr;
thread_local bool freeMarked = false;

void MarkFree(WorkerSlot* slot) {
    IdleWorkers& w = Idle();
    std::lock_guard<std::mutex> hold(w.lock);
    w.free.push_back(slot);
}

void RunJob(const Job& job) {
    if (job.message) {
        ProcessMessage(&job.message->args);
        delete job.message;
        return;
    }
    RunRelayMonitor();
    monitorsRunning.fetch_sub(1);
    NotifyPoller();
}

void WorkerThread(Job job) {
    IdleWorkers& w = Idle();
    // Lives as long as the thread; the thread ends only once its slot is
    // out of the free list.
    WorkerSlot slot;
    ownSlot = &slot;
    for (;;) {
        RunJob(job);
        if (!freeMarked) MarkFree(&slot);
        freeMarked = false;
        if (!slot.wake.WaitFor(kWorkerIdleMs)) {
            {
                std::lock_guard<std::mutex> hold(w.lock);
                for (auto it = w.free.begin(); it != w.free.end(); ++it) {
                    if (*it != &slot) continue;
                    w.free.erase(it);
                    return;
                }
            }
            // A job was handed to this thread just now; its wake-up follows.
            slot.wake.Wait();
        }
        job = Job{slot.message.load(std::memory_order_acquire)};
    }
}

// Runs the job on a free worker thread or on a new one; throws
// std::system_error when no thread can be made.
void RunOnWorkerThread(const Job& job) {
    IdleWorkers& w = Idle();
    WorkerSlot* slot = nullptr;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        if (!w.free.empty()) {
            slot = w.free.back();
            w.free.pop_back();
            slot->message.store(job.message, std::memory_order_release);
        }
    }
    if (slot) {
        slot->wake.Post();
        return;
    }
    std::thread(WorkerThread, job).detach();
    threadsStarted.fetch_add(1);
}

}  // namespace

int PollerThreadsStarted() { return threadsStarted.load(); }

void MarkWorkerFree() {
    if (!ownSlot || freeMarked) return;
    MarkFree(ownSlot);
    freeMarked = true;
}

void StartRelayMonitor() {
    GlobalSettings& g = Globals();
    {
        GlobalLockHolder lock;
        g.workersSinceMonitor = 0;
        g.monitorWanted = 0;
    }
    monitorsRunning.fetch_add(1);
    try {
        RunOnWorkerThread(Job{});
    } catch (const std::system_error&) {
        // Tried again when it is next wanted.
        monitorsRunning.fetch_sub(1);
    }
}

void StartWorker(MessageContext& serviceCtx, std::string_view dataPath) {
    GlobalSettings& g = Globals();
    // Each message gets an argument record of its own, freed by its worker,
    // so the poller goes on at once instead of waiting for the worker to
    // copy a shared one (argsPending is still set here and cleared there).
    auto owned = std::make_unique<DispatchedArgs>();
    owned->first = "brellumproc";
    owned->path.assign(dataPath);
    owned->args.count = 2;
    owned->args.values[0] = owned->first.c_str();
    owned->args.values[1] = owned->path.c_str();
    // The counts are atomic and only this thread raises them: no lock.
    g.runningWorkers.fetch_add(1);
    g.workersSinceMonitor.fetch_add(1);
    g.argsPending = 1;
    try {
        RunOnWorkerThread(Job{owned.get()});
        owned.release();
    } catch (const std::system_error& e) {
        g.runningWorkers.fetch_sub(1);
        g.argsPending = 0;
        // The pair stays in the work folder; the next start moves it to review.
        LOG_JUNK(serviceCtx, 10, "Could not start a worker for %s: %s", owned->path.c_str(), e.what());
        return;
    }
}

int RunPoller(const PollerOptions& options) {
    GlobalSettings& g = Globals();
    auto serviceCtxOwner = std::make_unique<MessageContext>();
    MessageContext& serviceCtx = *serviceCtxOwner;

    // 1-2. Where the program lives.
    g.avgReloadWanted = 0;
    SettingsStore store;
    if (!store.KeyExists(kServiceKey)) {
        std::fputs("\nCould not find execution path.\n", stdout);
        return -1;
    }
    std::string imagePath;
    if (!store.ReadValue(kServiceKey, "ImagePath", imagePath) || imagePath.empty()) {
        std::fputs("\nError getting ImagePath from registry.\n\n", stdout);
        return -1;
    }
    // The service manager stores the program quoted when its path may hold
    // blanks, possibly followed by arguments.
    if (imagePath.front() == '"') {
        std::size_t close = imagePath.find('"', 1);
        imagePath = imagePath.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    if (imagePath.size() > kImagePathLimit) imagePath.resize(kImagePathLimit);
    std::string folder, name;
    if (SplitPath(imagePath, folder, name))
        g.installDir = folder;
    else
        g.installDir = std::string_view(".");

    // The service's own lines (the mail server's configuration, the clean-up
    // of what a kill left, claims that fail) go to the junk-mail log that a
    // worker would write: global.CFG's, or the day's default without it.
    if (!ReadJunkMailLogSettings(serviceCtx)) SetDefaultJunkLog(serviceCtx);

    // 3-4. The network library and the locks need no start here.
    // 5. The mail server's configuration.
    if (!LoadMailServerConfig(serviceCtx)) {
        FlushServiceLog(serviceCtx);
        WriteFatalError("Cannot find SmarterMail configuration file ");
        return 1;
    }

    // 6. Main configuration.
    g.autoReview = 0;
    serviceCtx.threads = 15;
    ReadMainConfiguration(serviceCtx);
    // Temporary logs are a message's; the service writes to the log itself.
    serviceCtx.concatLogs = 0;
    g.startupDone = 1;
    const int threads = serviceCtx.threads < 1 ? 1 : serviceCtx.threads;

    // 7-9. Folders; leftovers of an earlier run go to review.
    g.consolePath = JoinPath(JoinPath(g.installDir.view(), kProductFolder), "console.txt");
    g.workDir = JoinPath(g.procDir.view(), "work");
    if (g.reviewDir.empty()) g.reviewDir = JoinPath(g.procDir.view(), "review");
    if (!FolderExists(g.procDir.view())) CreateFolders(g.procDir.view());
    g.errorDir = JoinPath(g.procDir.view(), "error");
    if (!FolderExists(g.workDir.view())) {
        CreateFolders(g.workDir.view());
    } else {
        RejoinSplitPairs(serviceCtx);
    }
    RemoveStartUpLeftovers(serviceCtx);
    RemoveSpareFiles(g.workDir.view());
    g.spareFiles = 1;
    if (CountFiles(g.workDir.view(), "*.eml") > 0) {
        CreateFolders(g.reviewDir.view());
        MovePairs(g.workDir.view(), g.reviewDir.view());
    }
    g.errorDir = JoinPath(g.procDir.view(), "error");
    if (!FolderExists(g.errorDir.view())) CreateFolders(g.errorDir.view());
    FlushServiceLog(serviceCtx);
    if (!FolderExists(g.procDir.view()) || !FolderExists(g.workDir.view())) {
        WriteFatalError("Cannot create the spool folders");
        return 1;
    }

    // 10. Head of the diagnostics file.
    if (g.diagCount.load() == 0) {
        g.diagCount = 1;
        WriteDiagnosticsHead();
    }

    // Main loop.
    do {
        // Engines: started while they are not running yet.
        StartEngines(serviceCtx);
        // New AVG databases when due (not in a one-pass run, which would
        // only cut the download short).
        if (!options.once) MaybeStartAvgDownload();
        // The block-list file of the day.
        if (serviceCtx.blklst) OpenBlockListFile();

        // Review: pairs set aside flow back into the queue. An envelope
        // alone there is one that a kill kept from following its data file.
        if (g.autoReview && FolderExists(g.reviewDir.view()) &&
            (CountFiles(g.reviewDir.view(), "*.eml") > 0 || CountFiles(g.reviewDir.view(), "*.hdr") > 0))
            MovePairs(g.reviewDir.view(), g.procDir.view());

        // Scan.
        std::vector<std::string> pairs = ListFiles(g.procDir.view(), "*.eml");
        bool first = true;
        for (const std::string& dataName : pairs) {
            if (!Running()) break;
            if (!first) {
                if (g.monitorWanted.load() == 1 && g.workersSinceMonitor.load() > 5) StartRelayMonitor();
                while (g.runningWorkers.load() >= threads && Running())
                    WaitUpTo(g.waitForThreads, [&] { return g.runningWorkers.load() < threads || !Running(); });
            }
            first = false;
            if (!FileExists(JoinPath(g.procDir.view(), dataName))) continue;
            DispatchPair(serviceCtx, dataName);
        }
        if (!pairs.empty()) {
            if (g.monitorWanted.load() == 1) StartRelayMonitor();
            SleepMs(100);
        }
        if (g.monitorWanted.load() == 1) StartRelayMonitor();
        FlushServiceLog(serviceCtx);
        if (options.once) break;
        if (!Running()) break;
        std::int64_t until = TickMs() + g.waitForMail;
        while (Running() && TickMs() < until) {
            WaitUpTo(static_cast<int>(until - TickMs()), [] { return !Running(); });
        }
        if (AvgReloadDue() && Running()) {
            // No worker may scan while the databases are swapped and reloaded.
            WaitForWorkers(kDrainWaitSeconds, false);
            if (g.runningWorkers.load() == 0 && Running()) ReloadAvgDatabases();
        }
        if (g.winsockCleanup && Running()) {
            // The network library needs no restart here; the work folder's
            // pairs are set aside as at start-up.
            WaitForWorkers(kDrainWaitSeconds, false);
            if (g.runningWorkers.load() == 0) {
                CreateFolders(g.reviewDir.view());
                MovePairs(g.workDir.view(), g.reviewDir.view());
            }
        }
    } while (Running());

    if (options.once) {
        // A manual run waits for every worker it started.
        while (g.runningWorkers.load() > 0) WaitUpTo(1000, [&] { return g.runningWorkers.load() <= 0; });
        // The relay statistics of this run reach console.txt.
        if (g.monitorWanted.load() == 1) StartRelayMonitor();
    } else {
        WaitForWorkers(kStopWaitSeconds, true);
    }
    // A relay monitor still running finishes before the process ends.
    std::int64_t monitorDeadline = TickMs() + kMonitorStopWaitMs;
    while (monitorsRunning.load() > 0 && TickMs() < monitorDeadline)
        WaitUpTo(1000, [] { return monitorsRunning.load() <= 0; });
    if (g.runningWorkers.load() == 0) {
        g.spareFiles = 0;
        RemoveSpareFiles(g.workDir.view());
    }
    StopSnfEngine();
    ReleaseAvgEngine();
    FlushServiceLog(serviceCtx);
    return 0;
}
