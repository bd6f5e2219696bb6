// The engine adapters: the message classification call sequence, its
// stream callbacks and verdict word, and the file scanner's instance.
#include "virus/engines.h"

#include <atomic>
#include <mutex>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/format.h"

namespace {

// The classifier's resolver service and the two recipients it is given in
// place of the message's own.
constexpr const char* kServerAddress = "ServerAddress=resolver.brellum.invalid";
constexpr const char* kPlaceholderRecipient1 = "recipient1@brellum.invalid";
constexpr const char* kPlaceholderRecipient2 = "recipient2@brellum.invalid";

// MainCreate returns 0, which makes ClassifyWithCommtouch return before it uses a message,
// envelope or stream; the remaining methods just complete the interface.
class UnavailableCommtouch : public CommtouchSdk {
public:
    EngineHandle MainCreate(const std::string&) override { return 0; }
    EngineError LastError() override { return {0, 0, "the message classifier is not installed"}; }
    void ThreadAttach(EngineHandle) override {}
    void ThreadDetach(EngineHandle) override {}
    EngineHandle MainCreateMessage(EngineHandle) override { return 0; }
    EngineHandle MessageGetEnvelope(EngineHandle) override { return 0; }
    void EnvelopeSetSenderIp(EngineHandle, const std::string&) override {}
    void EnvelopeSetMailfrom(EngineHandle, const std::string&) override {}
    EngineHandle EnvelopeGetRecipients(EngineHandle) override { return 0; }
    void RecipientsAdd(EngineHandle, const std::string&) override {}
    EngineHandle StreamCreate() override { return 0; }
    void StreamSetContext(EngineHandle, void*) override {}
    void StreamSetSeekCallback(EngineHandle, StreamSeekFn) override {}
    void StreamSetGetSizeCallback(EngineHandle, StreamSizeFn) override {}
    void StreamSetReadCallback(EngineHandle, StreamReadFn) override {}
    void MessageSetStream(EngineHandle, EngineHandle) override {}
    EngineHandle MainClassifyMessage(EngineHandle, EngineHandle, int) override { return 0; }
    std::string ClassGetRefId(EngineHandle) override { return {}; }
    int ClassGetClass(EngineHandle) override { return 0; }
    int ClassGetVirusThreatLevel(EngineHandle) override { return 0; }
    void ClassClose(EngineHandle) override {}
    void StreamClose(EngineHandle) override {}
    void RecipientsClose(EngineHandle) override {}
    void EnvelopeClose(EngineHandle) override {}
    void MessageClose(EngineHandle) override {}
};

// GetInstanceEx reports failure, so StartAvgEngine stops at its first call and avgReady is not
// set.
class UnavailableAvg : public AvgSdk {
public:
    int GetInstanceEx(EngineHandle* instance, int, int) override {
        *instance = 0;
        return 1;
    }
    EngineHandle GetInstance(int, int) override { return 0; }
    int LoadVdbFiles(EngineHandle, const std::string&) override { return 1; }
    int ReloadVdbFiles(EngineHandle) override { return 1; }
    int GetVdbVersionInfo(EngineHandle, AvgVersionInfo*) override { return 1; }
    // The result is cleared so that the caller holds no stale pointer, and 1 differs from the
    // clean, infected and passed-over codes, so a missing engine cannot pass for a clean scan.
    int ScanFile(EngineHandle, const std::string&, const std::string&, AvgScanResult** result, int) override {
        *result = nullptr;
        return 1;
    }
    void FreeScanResult(EngineHandle, AvgScanResult*) override {}
    void ReleaseInstance(EngineHandle) override {}
};

// Owns both engines and the objects made with them. The pointers start with the unavailable
// engines and the install functions replace null with them, so callers need no null check. The
// handles are atomic because they are also read without EngineLock.
struct Engines {
    std::unique_ptr<CommtouchSdk> commtouch = std::make_unique<UnavailableCommtouch>();
    std::unique_ptr<AvgSdk> avg = std::make_unique<UnavailableAvg>();
    // The shared classifier object: made once, kept for the process's life.
    std::atomic<EngineHandle> commtouchEngine{0};
    std::atomic<EngineHandle> avgInstance{0};
};

// A local static is built on the first call, so the engines can be used whatever order other
// static objects are set up in.
Engines& TheEngines() {
    static Engines e;
    return e;
}

}  // namespace

std::unique_ptr<CommtouchSdk> MakeUnavailableCommtouch() { return std::make_unique<UnavailableCommtouch>(); }
std::unique_ptr<AvgSdk> MakeUnavailableAvg() { return std::make_unique<UnavailableAvg>(); }

// The reference lasts until the next InstallCommtouchEngine, which destroys the object behind it;
// AvgEngine follows the same rule with InstallAvgEngine.
CommtouchSdk& CommtouchEngine() { return *TheEngines().commtouch; }
AvgSdk& AvgEngine() { return *TheEngines().avg; }

void InstallCommtouchEngine(std::unique_ptr<CommtouchSdk> sdk) {
    std::lock_guard<std::recursive_mutex> hold(EngineLock());
    Engines& e = TheEngines();
    e.commtouch = sdk ? std::move(sdk) : MakeUnavailableCommtouch();
    // The old handle belonged to the engine just replaced; 0 makes the next message create a new
    // one.
    e.commtouchEngine = 0;
}

void InstallAvgEngine(std::unique_ptr<AvgSdk> sdk) {
    std::lock_guard<std::recursive_mutex> hold(EngineLock());
    Engines& e = TheEngines();
    e.avg = sdk ? std::move(sdk) : MakeUnavailableAvg();
    e.avgInstance = 0;
    // A newly installed scanner is not ready until StartAvgEngine has succeeded with it.
    Globals().avgReady = 0;
}

EngineHandle AvgInstance() { return TheEngines().avgInstance.load(); }

// Creates the instance, loads the database, and only then publishes the handle and the flag. A
// failure on the way leaves avgInstance and avgReady as they were.
int StartAvgEngine(MessageContext&) {
    Engines& e = TheEngines();
    EngineHandle instance = 0;
    // Both the return code and the handle must be good.
    if (e.avg->GetInstanceEx(&instance, 1, 7) != 0 || instance == 0) return 0;
    std::string db = JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), "scanners/AVG/db");
    if (e.avg->LoadVdbFiles(instance, db) != 0) {
        // The instance has not been stored yet, so it has to be released here or it would be lost.
        e.avg->ReleaseInstance(instance);
        return 0;
    }
    e.avgInstance = instance;
    Globals().avgReady = 1;
    return 1;
}

// The byte count goes back both as the return value and through countRead, which may be null. A
// failed read is reported as 0 bytes, just like the end of the file.
long CommtouchStreamRead(void* context, void* destination, long count, long* countRead) {
    File* f = static_cast<File*>(context);
    // A negative count would become a huge size in the cast, so it reads nothing.
    long got = count > 0 ? f->Read(destination, static_cast<std::size_t>(count)) : 0;
    if (got < 0) got = 0;
    if (countRead) *countRead = got;
    return got;
}

int CommtouchStreamSeek(void* context, long long offset) {
    return static_cast<File*>(context)->Seek(offset) ? 0 : -1;
}

long long CommtouchStreamSize(void* context) {
    // The size comes from the file's status; the reading position stays.
    return static_cast<File*>(context)->Size();
}

namespace {

// Writes a failure line with the classifier's own account of it.
void LogEngineFailure(MessageContext& ctx, CommtouchSdk& sdk, const char* what, bool print) {
    // The engine only keeps the failure of its last call, so callers log before they close any
    // handle.
    EngineError e = sdk.LastError();
    LOG_JUNK(ctx, 100, "%s Failed: Type=%d, Code=%d, Desc=%s\n", what, e.type, e.code, e.description.c_str());
    if (print) PrintDiagnostic("%s Failed: Type=%d, Code=%d, Desc=%s\n", what, e.type, e.code, e.description.c_str());
}

// Each class has a bit of its own, so it can be joined with the virus bit; a class outside 1 to 4
// adds nothing.
std::uint32_t ClassBit(int cls) {
    switch (cls) {
        case 4: return kVerdictSpam;
        case 3: return kVerdictBulk;
        case 2: return kVerdictSuspect;
        case 1: return kVerdictUnknown;
        default: return 0;
    }
}

}  // namespace

// Opens the engine objects one after another, and each failure returns 0 after closing what was
// opened so far. A result of 0 can therefore also come from a completed classification that set no
// bits.
std::uint32_t ClassifyWithCommtouch(MessageContext& ctx, std::string_view dataPath, std::string_view remoteIp,
                                    std::string_view sender, std::string_view installDir) {
    Engines& e = TheEngines();
    CommtouchSdk& sdk = *e.commtouch;
    std::string temp = JoinPath(JoinPath(installDir, kProductFolder), "scanners/CommTouch/Temp");
    // A missing temp folder is logged but does not stop the classification.
    if (!FolderExists(temp) && !CreateFolders(temp)) LOG_JUNK(ctx, 100, "ERROR: Cannot create CommTouch Temp Directory");
    // Built for each message but used only when the shared engine is created, so a later change of
    // installDir does not reach an engine that already exists.
    std::string connection = std::string(kServerAddress) + ";URI=/SpamResolverNG/SpamResolverNG.dll?DoNewRequest" +
                             ";TempDir=" + temp;
    // The first check avoids the lock once the engine exists; the second keeps two threads that
    // both saw 0 from creating it twice. After a failed creation the handle stays 0, so the next
    // message tries again.
    if (e.commtouchEngine.load() == 0) {
        std::lock_guard<std::recursive_mutex> hold(EngineLock());
        if (e.commtouchEngine.load() == 0) e.commtouchEngine = sdk.MainCreate(connection);
    }
    EngineHandle engine = e.commtouchEngine.load();
    if (engine == 0) {
        // Fetched and dropped: a missing engine is not worth a line per message.
        (void)sdk.LastError();
        return 0;
    }
    // From here on, each way out must detach the thread again; the later ones do it through
    // closeEnvelope.
    sdk.ThreadAttach(engine);
    // Cleared before the work starts, so that a failure below cannot leave an identifier from an
    // earlier classification.
    ctx.commtouchRefId.clear();
    std::uint32_t verdict = 0;
    EngineHandle message = sdk.MainCreateMessage(engine);
    if (!message) {
        LogEngineFailure(ctx, sdk, "CSDKMain_create_message", false);
        sdk.ThreadDetach(engine);
        return 0;
    }
    EngineHandle envelope = sdk.MessageGetEnvelope(message);
    if (!envelope) {
        LogEngineFailure(ctx, sdk, "CSDKMessage_get_envelope", true);
        sdk.MessageClose(message);
        sdk.ThreadDetach(engine);
        return 0;
    }
    // The sender is only passed along with an address; without remoteIp the envelope gets neither.
    if (!remoteIp.empty()) {
        sdk.EnvelopeSetSenderIp(envelope, std::string(remoteIp));
        sdk.EnvelopeSetMailfrom(envelope, std::string(sender));
    }
    EngineHandle recipients = sdk.EnvelopeGetRecipients(envelope);
    // Closes the envelope before its message and detaches last, because the close calls still use
    // the engine.
    auto closeEnvelope = [&]() {
        sdk.EnvelopeClose(envelope);
        sdk.MessageClose(message);
        sdk.ThreadDetach(engine);
    };
    if (!recipients) {
        LogEngineFailure(ctx, sdk, "CSDKEnvelope_get_recipients", true);
        closeEnvelope();
        return 0;
    }
    sdk.RecipientsAdd(recipients, kPlaceholderRecipient1);
    sdk.RecipientsAdd(recipients, kPlaceholderRecipient2);
    File data;
    if (!data.Open(dataPath, FileMode::Read)) {
        int err = data.LastError();
        LOG_JUNK(ctx, 100, "open_file_stream Failed: Error number=%d\n", err);
        PrintDiagnostic("open_file_stream Failed: Error number=%d\n", err);
        sdk.RecipientsClose(recipients);
        closeEnvelope();
        return 0;
    }
    EngineHandle stream = sdk.StreamCreate();
    if (!stream) {
        LogEngineFailure(ctx, sdk, "CSDKStream_create", true);
        data.Close();
        sdk.RecipientsClose(recipients);
        closeEnvelope();
        return 0;
    }
    // The stream keeps a pointer to this local File, so data must stay open and in scope until
    // StreamClose.
    sdk.StreamSetContext(stream, &data);
    sdk.StreamSetSeekCallback(stream, CommtouchStreamSeek);
    sdk.StreamSetGetSizeCallback(stream, CommtouchStreamSize);
    sdk.StreamSetReadCallback(stream, CommtouchStreamRead);
    sdk.MessageSetStream(message, stream);
    // The classifier reads the message through the callbacks, so context, callbacks and stream
    // must all be in place before this call.
    EngineHandle cls = sdk.MainClassifyMessage(engine, message, 1);
    if (!cls) {
        LogEngineFailure(ctx, sdk, "CSDKMain_classifyMessage", true);
        sdk.StreamClose(stream);
        data.Close();
        sdk.RecipientsClose(recipients);
        closeEnvelope();
        return 0;
    }
    std::string refId = sdk.ClassGetRefId(cls);
    if (!refId.empty()) {
        ctx.commtouchRefId = refId;
        // Logs the stored copy, the same text GetCommtouchRefId hands out.
        LOG_JUNK(ctx, 100, "COMMTOUCH: RefID = %s", ctx.commtouchRefId.c_str());
    }
    int spamClass = sdk.ClassGetClass(cls);
    LOG_JUNK(ctx, 100, "COMMTOUCH: Spam classification = %d", spamClass);
    verdict |= ClassBit(spamClass);
    int threat = sdk.ClassGetVirusThreatLevel(cls);
    LogVirusLine(ctx, kLineNormal, 100, "COMMTOUCH: Virus classification = %d", threat);
    // Levels 2 and 3 set the virus bit beside the class bit: class 4 with level 3 gives 0x10001.
    // Any other level is logged as unknown and leaves the verdict to the class alone.
    if (threat == 2 || threat == 3)
        verdict |= kVerdictVirus;
    else
        LogVirusLine(ctx, kLineNormal, 100, "COMMTOUCH: Virus Classification: Unknown");
    // Closed in reverse order of creation, with the file after the stream that reads from it.
    sdk.ClassClose(cls);
    sdk.StreamClose(stream);
    data.Close();
    sdk.RecipientsClose(recipients);
    closeEnvelope();
    return verdict;
}

// Overwrites destination even when the message has no identifier, so old text does not stay
// behind. It is only useful after ClassifyWithCommtouch has run for this message.
void GetCommtouchRefId(MessageContext& ctx, std::string& destination) { destination = ctx.commtouchRefId.view(); }
