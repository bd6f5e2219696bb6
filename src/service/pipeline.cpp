#include "service/pipeline.h"

#include <functional>
#include "service/poller.h"

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "actions/actions.h"
#include "hijack/hijack.h"
#include "junkmail/junkmail.h"
#include "mailserver/mailserver.h"
#include "mailserver/queue_edit.h"
#include "mailserver/spare_file.h"
#include "platform/clock.h"
#include "platform/fault_guard.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "service/crash_report.h"
#include "service/diagnostics.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/main_config.h"
#include "service/message_context.h"
#include "virus/virus.h"

namespace {

void (*filterStepHook)(MessageContext&) = nullptr;

constexpr int kActionHold = 17;
constexpr int kActionDelete = 20;

// "<installDir>/Brellum/logs/<prefix>MMDD.log": the dated default log of a
// filter that has no configuration file.
std::string DefaultLogPath(const char* prefix) {
    LocalTime t = GetLocalTime();
    std::string logs = JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), "logs");
    return JoinPath(logs, FormatString("%s%-2.2d%-2.2d.log", prefix, t.month, t.day));
}

void SetDefaultVirusLog(MessageContext& ctx) {
    ctx.virusLogPath = DefaultLogPath("vir");
    ctx.virusLogLevel = 30;
}

void CountDown(MessageContext& ctx) {
    if (ctx.countedDown) return;
    ctx.countedDown = 1;
    // However the pair left the work folder, its rewrite note goes too.
    RemoveAlterationNote(ctx);
    ReleaseSpareSlot(ctx);
    MarkWorkerFree();
    // An atomic count; the poller reads it without the lock.
    Globals().runningWorkers.fetch_sub(1);
    NotifyPoller();
}

void VirusStep(MessageContext& ctx, bool mayRun) {
    if (ctx.enabledFilters & kFilterVirus) {
        if (mayRun) RunVirusFilter(ctx);
    } else {
        SetDefaultVirusLog(ctx);
        LOG_VIRUS(ctx, 30, "Virus Test is OFF. No virus.cfg file found.");
    }
}

void JunkMailStep(MessageContext& ctx, bool mayRun) {
    if (ctx.enabledFilters & kFilterJunkMail) {
        if (mayRun) ResolveRecipientActions(ctx);
    } else {
        SetDefaultJunkLog(ctx);
        LOG_JUNK(ctx, 30, "JunkMail Test is OFF. No global.CFG file found.");
    }
}

void HijackStep(MessageContext& ctx) {
    if (ctx.passOn == 1 && ctx.messageAction != kActionDelete && ctx.messageAction != kActionHold &&
        !(ctx.virusFlags & 1) && (ctx.enabledFilters & kFilterHijack)) {
        GlobalLockHolder lock;
        ctx.passOn = CheckRelayRate(ctx);
    }
}

bool Guarded(MessageContext& ctx, const std::function<void()>& fn) {
    FaultInfo info;
    if (RunGuarded(fn, info)) return true;
    WriteCrashReport(ctx, info);
    return false;
}

}  // namespace

void SetDefaultJunkLog(MessageContext& ctx) {
    const std::string path = DefaultLogPath("brl");
    {
        GlobalLockHolder lock;
        Globals().junkLogPath = path;
    }
    ctx.junkLogLevel = 30;
}

void ReleaseMessage(MessageContext& ctx) {
    ReleaseActions(ctx);
    ReleaseJunkMailTables(ctx);
    FlushJunkLog(ctx);
    if (!ctx.released) {
        ctx.released = 1;
        FinishTempLogs(ctx);
    }
}

void EndWorker(MessageContext& ctx, bool logLine) {
    if (logLine) LOG_JUNK(ctx, 100, "Ending the Thread");
    ReleaseMessage(ctx);
    CountDown(ctx);
}

void RunPipeline(MessageContext& ctx, const WorkerArgs* args) {
    GlobalSettings& g = Globals();

    // 1. Take over the arguments. They are this message's own (the poller
    // made them for it), so the copy needs no lock.
    ctx.argCount = args ? args->count : 0;
    for (int i = 0; i < ctx.argCount && i < 2; ++i) ctx.argValues[i] = args->values[i] ? args->values[i] : "";
    for (int i = 1; i < ctx.argCount && i < 2; ++i) {
        if (i > 1) ctx.argString.append(' ');
        ctx.argString.append(ctx.argValues[i].view());
    }
    g.argsPending = 0;
    const std::string dataFile = ctx.argCount >= 2 ? ctx.argValues[1].str() : std::string();

    // 2. Provisional name; lookup settings back to their built-in values.
    if (ctx.argCount == 2) {
        std::string folder, name;
        ctx.messageName = SplitPath(dataFile, folder, name) ? name : dataFile;
    }
    ResetJunkMailLookupSettings();

    // 3. Configuration, read afresh for every message.
    if (ctx.argCount >= 2) {
        ReadMainConfiguration(ctx);
        SetUpTempLogs(ctx, dataFile);
        LoadJunkMailConfiguration(ctx);
        LoadVirusConfiguration(ctx);
        LoadHijackConfiguration(ctx);
        LoadConfirmConfiguration(ctx);
    }
    // The default logs are chosen before the head lines, so that the head is
    // the first line of a new day's default file too.
    if (!(ctx.enabledFilters & kFilterJunkMail)) SetDefaultJunkLog(ctx);
    if (!(ctx.enabledFilters & kFilterVirus)) SetDefaultVirusLog(ctx);

    // 4. Log file heads.
    LogIfNewJunkFile(ctx, 30, "Brellum v%s for %s", VersionText(), kMailServerName);
    FlushJunkLog(ctx);
    LogIfNewVirusFile(ctx, 100, "Brellum v%s for %s - Processing %s", VersionText(), kMailServerName,
                      dataFile.c_str());

    // 5. Network time of the message.
    ctx.netTimerStart = TickMs();

    // 6. Paths (fault guard A).
    if (!Guarded(ctx, [&] { SetMessagePaths(ctx, dataFile); })) ReleaseMessage(ctx);

    // 7. The first worker after the start writes the product details.
    int expected = g.diagCount.load();
    while (expected < 2 && !g.diagCount.compare_exchange_weak(expected, expected + 1)) {
    }
    if (expected < 2) AppendProductDetails(ctx);

    // 8. Steps 9 to 16 run inside fault guard B.
    LOG_JUNK(ctx, 100, "Start");
    bool ended = false;
    Guarded(ctx, [&] {
        if (filterStepHook) filterStepHook(ctx);
        // 9. Relay statistics: created once, by the first worker to get the
        // lock. The mark goes up only once they exist: a worker that passed a
        // mark set before the creation could count its message while they
        // were still missing, and that message went out unchecked.
        g.relayStatsActive = 1;
        if (g.relayStatsCreated.load() == 0) {
            GlobalLockHolder lock;
            if (g.relayStatsCreated.load() == 0) {
                CreateRelayStatistics(ctx);
                g.relayStatsCreated = 1;
            }
        }

        // 10. Envelope and headers.
        if (!GetEnvelope(ctx)) {
            EndWorker(ctx);
            ended = true;
            return;
        }
        GetHeaders(ctx);
        GetRemoteIp(ctx);
        LOG_JUNK(ctx, 100, "Done getting envelope and headers");

        // 11. Banned addresses.
        ctx.passOn = 1;
        ctx.passOn = CheckBannedIp(ctx);
        if (!ctx.passOn) {
            EndWorker(ctx, false);
            ended = true;
            return;
        }

        // 12. The three filters.
        if (ctx.virusFirst == 1) {
            LOG_VIRUS(ctx, 100, "%s", ctx.dataPath.c_str());
            VirusStep(ctx, ctx.passOn == 1);
            LOG_JUNK(ctx, 100, "verflag=%d", ctx.virusFlags);
            JunkMailStep(ctx, ctx.passOn == 1 && !(ctx.virusFlags & 1));
            HijackStep(ctx);
        } else {
            JunkMailStep(ctx, ctx.passOn == 1);
            VirusStep(ctx, ctx.messageAction != kActionDelete && ctx.messageAction != kActionHold &&
                               ctx.passOn == 1 && !(ctx.virusFlags & 1));
            LOG_JUNK(ctx, 100, "verflag=%d", ctx.virusFlags);
            HijackStep(ctx);
        }

        // 13. Weight line and final action.
        if (ctx.passOn == 1) {
            AddWeightLine(ctx);
            FinalAction(ctx, ctx.messageAction);
        }
        // 14. Confirmation requests.
        ConfirmationStep(ctx);
        // 15. Event log.
        if (g.eventLogOn) ReportEvent(ctx);
        // 16.
        FlushJunkLog(ctx);
    });
    if (ended) return;

    // 17. Hand-back.
    if (ctx.passOn == 1) {
        // Guarded too: a fault here must not take the whole service down.
        // The moves touch only this message's own files, so they run outside
        // the global lock: holding it here queued every worker's disk work
        // behind one another.
        Guarded(ctx, [&] {
            LOG_JUNK(ctx, 100, "passiton set - args [%s]", ctx.argString.c_str());
            PassOn(ctx, ctx.argString.view());
        });
    }
    // 18. Pop-up lines.
    Guarded(ctx, [&] { PopUpStep(ctx); });
    // 19. Relay statistics.
    if (g.relayStatsActive) Guarded(ctx, [&] { UpdateRelayStatistics(ctx); });
    // 20. Done.
    ctx.netTime += TickMs() - ctx.netTimerStart;
    ReleaseMessage(ctx);
    CountDown(ctx);
}

namespace {

// The record is large (fixed buffers of every subsystem, about 260 KB), so it
// never lives on the thread's stack. Its memory is kept for the next message:
// a fresh allocation of that size per message is paid for in page faults and
// in the address-space lock that every worker's faults contend for. Each
// message still gets a newly built record: every field starts at its own
// initial value, and a FixedText starts empty. Only the unused room of the
// text buffers, behind their terminators, keeps what the last message left
// there; nothing reads it, so clearing those 200 KB per message was wasted.
constexpr std::size_t kMaxSpareRecords = 64;
struct SpareRecords {
    std::mutex lock;
    std::vector<void*> memory;
};
// Never destroyed: a worker may still give its record back while the
// process ends.
SpareRecords& Spares() {
    static SpareRecords* spares = new SpareRecords;
    return *spares;
}

void* TakeRecordMemory() {
    {
        SpareRecords& s = Spares();
        std::lock_guard<std::mutex> lock(s.lock);
        if (!s.memory.empty()) {
            void* mem = s.memory.back();
            s.memory.pop_back();
            return mem;
        }
    }
    return ::operator new(sizeof(MessageContext), std::align_val_t(alignof(MessageContext)));
}

void GiveBackRecordMemory(void* mem) {
    {
        SpareRecords& s = Spares();
        std::lock_guard<std::mutex> lock(s.lock);
        if (s.memory.size() < kMaxSpareRecords) {
            s.memory.push_back(mem);
            return;
        }
    }
    ::operator delete(mem, std::align_val_t(alignof(MessageContext)));
}

struct PooledRecord {
    void* mem = TakeRecordMemory();
    // Default-initialised on purpose: "MessageContext()" would zero-fill the
    // whole record before building it.
    MessageContext* ctx = new (mem) MessageContext;
    PooledRecord() = default;
    PooledRecord(const PooledRecord&) = delete;
    PooledRecord& operator=(const PooledRecord&) = delete;
    ~PooledRecord() {
        ctx->~MessageContext();
        GiveBackRecordMemory(mem);
    }
};

}  // namespace

void ProcessMessage(const WorkerArgs* args) {
    SettingsRound settings;  // a settings edit counts from the next message
    PooledRecord record;
    RunPipeline(*record.ctx, args);
}

void SetFilterStepHookForTests(void (*hook)(MessageContext&)) { filterStepHook = hook; }
