#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <chrono>
#include <thread>
#include <vector>

#include "mailserver/mailserver.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "service/log.h"
#include "service/pipeline.h"
#include "service/poller.h"
#include "support/install.h"

namespace {

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(install.UseInThisProcess(), 1);
        CreateFolders(install.workDir());
    }
    // The hook outlives the fixture; left set, it would make later tests fault too.
    void TearDown() override { SetFilterStepHookForTests(nullptr); }

    // Drops a pair straight into the work folder and runs one worker on it,
    // as the poller would.
    void RunOne(const std::string& name, const std::string* envelope) {
        std::string data = JoinPath(install.workDir(), name + ".eml");
        WriteFileAtomic(data, MakeMessage("192.0.2.1"));
        if (envelope) WriteFileAtomic(JoinPath(install.workDir(), name + ".hdr"), *envelope);
        // These stand in for the poller's bookkeeping. Starting from 1, a worker that counted down
        // twice would not end at 0.
        Globals().runningWorkers = 1;
        Globals().argsPending = 1;
        WorkerArgs args;
        args.count = 2;
        args.values[0] = "brellumproc";
        // The pointer is into a local string, which is enough because ProcessMessage runs to its
        // end before this function returns.
        args.values[1] = data.c_str();
        ProcessMessage(&args);
        EXPECT_EQ(Globals().argsPending.load(), 0);
    }
    TestInstall install;
};

volatile int* gNull = nullptr;

__attribute__((noinline, no_sanitize("undefined"))) void NullWrite(MessageContext&) {
    LockGlobal();  // a fault while the lock is held must not leave it held
    *gNull = 1;
}

TEST_F(PipelineTest, AFaultInAFilterStillHandsBackAndCountsDownOnce) {
    SetFilterStepHookForTests(NullWrite);
    std::string env = MakeEnvelope("alice@remote.test", "bob@example.com");
    RunOne("m1", &env);
    EXPECT_EQ(Globals().runningWorkers.load(), 0);
    EXPECT_TRUE(FileExists(JoinPath(install.spoolDir(), "xm1.eml")));
    EXPECT_TRUE(FileExists(JoinPath(install.spoolDir(), "xm1.hdr")));
    EXPECT_TRUE(FileExists(JoinPath(install.productDir(), "BRELLUM.GP1")));
    // Another thread can take the global lock: the fault did not keep it.
    bool locked = false;
    // A second thread is used because the faulting thread might be able to take its own lock
    // again. If the lock were still held, LockGlobal would block here and the test would hang. The
    // join also makes it safe to read the plain bool afterwards.
    std::thread([&] {
        locked = GlobalLockDepth() == 0;
        LockGlobal();
        UnlockGlobal();
    }).join();
    EXPECT_TRUE(locked);
    EXPECT_EQ(GlobalLockDepth(), 0);
}

// Without its envelope a data file cannot be handed back, so it must go to the error folder and
// not to the spool.
TEST_F(PipelineTest, AMissingEnvelopeEndsTheWorkerOnce) {
    RunOne("noenv", nullptr);
    EXPECT_EQ(Globals().runningWorkers.load(), 0);
    EXPECT_FALSE(FileExists(JoinPath(install.spoolDir(), "xnoenv.eml")));
    EXPECT_TRUE(FileExists(JoinPath(install.errorDir(), "noenv.eml")));
}

TEST_F(PipelineTest, ReleaseAndEndAreSafeTwice) {
    auto ctx = std::make_unique<MessageContext>();
    install.PrepareContext(*ctx);
    ctx->concatLogs = 1;
    // A threshold of 1 gives the first release a temporary log to finish and join; the repeated
    // calls must find nothing left to do and must not take the count below 0.
    ctx->concatThreshold = 1;
    SetUpTempLogs(*ctx, JoinPath(install.workDir(), "r.eml"));
    Globals().runningWorkers = 1;
    ReleaseMessage(*ctx);
    ReleaseMessage(*ctx);
    EndWorker(*ctx);
    EndWorker(*ctx);
    EXPECT_EQ(Globals().runningWorkers.load(), 0);
}

// A settings file that a message's own step edits: the message goes on with
// the text it read first (where texts are kept), the next message on the
// same thread reads the edit.
std::string gSettingsPath;
std::vector<std::string> gSettingsSeen;

void ReadEditRead(MessageContext&) {
    std::string text;
    EXPECT_TRUE(ReadWholeSettingsFile(gSettingsPath, text));
    gSettingsSeen.push_back(text);
    EXPECT_TRUE(WriteFileAtomic(gSettingsPath, text + "X"));
    EXPECT_TRUE(ReadWholeSettingsFile(gSettingsPath, text));
    gSettingsSeen.push_back(text);
}

TEST_F(PipelineTest, ASettingsEditCountsFromTheNextMessage) {
    gSettingsPath = install.WriteProductFile("list.txt", "A");
    gSettingsSeen.clear();
    SetFilterStepHookForTests(ReadEditRead);
    const std::string env = MakeEnvelope("alice@remote.test", "bob@example.com");
    RunOne("s1", &env);
    RunOne("s2", &env);
#ifndef _WIN32
    const std::vector<std::string> expected = {"A", "A", "AX", "AX"};
#else
    const std::vector<std::string> expected = {"A", "AX", "AX", "AXX"};
#endif
    EXPECT_EQ(gSettingsSeen, expected);
    std::string text;
    ASSERT_TRUE(ReadWholeSettingsFile(gSettingsPath, text));
    EXPECT_EQ(text, "AXX");
}

// The worker threads of one pass: THREADS bounds the messages under way,
// threads are used again for later messages (a worker that has just ended
// its message takes the next one: at most THREADS threads carry the
// messages, and the relay monitor's runs, of which at most two are under way
// at once, may need a thread each), and every message still gets a record of
// its own (the hook marks the record, the next message must not see the mark)
// and is handed back.
std::atomic<int> gUnderWay{0}, gMostUnderWay{0}, gMarked{0}, gMostOnOneThread{0};

void CountWorker(MessageContext& ctx) {
    const int now = ++gUnderWay;
    for (int most = gMostUnderWay.load(); now > most && !gMostUnderWay.compare_exchange_weak(most, now);) {
    }
    if (ctx.netTime != 0) ++gMarked;
    ctx.netTime = 1000000;  // the next message's record must not start with this
    thread_local int onThisThread = 0;
    const int mine = ++onThisThread;
    for (int most = gMostOnOneThread.load(); mine > most && !gMostOnOneThread.compare_exchange_weak(most, mine);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // lets the messages overlap
    --gUnderWay;
}

TEST_F(PipelineTest, WorkerThreadsAreBoundedByThreadsAndUsedAgain) {
    install.WriteProductFile("Brellum.CFG", "THREADS 2\r\nWAITFORMAIL 50\r\n");
    const std::string env = MakeEnvelope("alice@remote.test", "bob@example.com");
    constexpr int kMessages = 24;
    for (int i = 0; i < kMessages; ++i) install.DropPair("p" + std::to_string(i), env, MakeMessage("192.0.2.1"));
    SetFilterStepHookForTests(CountWorker);
    PollerOptions once;
    once.once = true;
    Globals().serviceRunning = 1;
    const int startedBefore = PollerThreadsStarted();
    EXPECT_EQ(RunPoller(once), 0);
    const int started = PollerThreadsStarted() - startedBefore;
    Globals().serviceRunning = 0;
    for (int i = 0; i < kMessages; ++i)
        EXPECT_TRUE(FileExists(JoinPath(install.spoolDir(), "xp" + std::to_string(i) + ".eml"))) << i;
    EXPECT_EQ(Globals().runningWorkers.load(), 0);
    EXPECT_LE(gMostUnderWay.load(), 2);
    EXPECT_EQ(gMarked.load(), 0);
    EXPECT_GT(gMostOnOneThread.load(), 1);
    EXPECT_LE(started, 2 + 2);
}

// A record is built in memory that the last message used: the texts it
// filled to the brim and the part records it wrote must all read as empty
// in the next message's record, before anything sets them.
MessageContext* gLastRecord = nullptr;
int gDirtyRound = 0;
std::vector<std::string> gNotEmpty;

template <std::size_t N>
void FillUp(FixedText<N>& t) { t = std::string(N, 'Z'); }

void DirtyThenCheck(MessageContext& ctx) {
    auto& parts = ctx.virusTables->parts;
    if (gDirtyRound++ == 0) {
        gLastRecord = &ctx;
        FillUp(ctx.virusName);
        FillUp(ctx.virusAttachment);
        FillUp(ctx.scanSummary);
        FillUp(ctx.bannedExtText);
        FillUp(ctx.addedHeaderLines);
        FillUp(ctx.footerText);
        FillUp(ctx.subjectTag);
        FillUp(ctx.mimeBoundary);
        for (int i = 0; i < 3; ++i) {
            FillUp(parts[i].mimeName);
            FillUp(parts[i].extension);
            std::memset(parts[i].firstBytes, 'Z', sizeof parts[i].firstBytes);
            parts[i].checksum = 7;
        }
        ctx.scanResult = 23;
        ctx.attachmentCount = 3;
        std::memset(ctx.headerBuf, 'Z', sizeof ctx.headerBuf);
        ctx.headerLength = sizeof ctx.headerBuf;
        // Entries far beyond what a message fills, of the tables built on use.
        FillUp(ctx.recips[90].address);
        ctx.recips[90].recipFlags = 7;
        FillUp(ctx.whitelists[150].value);
        ctx.whitelists[150].kind = 3;
        FillUp(ctx.ipBypass[80]);
        FillUp(ctx.allowedAddresses[80]);
        FillUp(ctx.virusLists->banExts[150]);
        FillUp(ctx.virusLists->allowVulnerabilitiesTo[80]);
        return;
    }
    if (&ctx != gLastRecord) gNotEmpty.push_back("(the record's memory was not used again)");
    const std::pair<const char*, std::string_view> texts[] = {
        {"virusName", ctx.virusName},       {"virusAttachment", ctx.virusAttachment},
        {"scanSummary", ctx.scanSummary},   {"bannedExtText", ctx.bannedExtText},
        {"addedHeaderLines", ctx.addedHeaderLines}, {"footerText", ctx.footerText},
        {"subjectTag", ctx.subjectTag},     {"mimeBoundary", ctx.mimeBoundary},
    };
    for (const auto& [name, text] : texts)
        if (!text.empty() || text.data()[0] != '\0') gNotEmpty.push_back(name);
    for (int i = 0; i < kMaxPartRecords; ++i) {
        const PartRecord& p = parts[i];
        bool zero = true;
        for (unsigned char b : p.firstBytes) zero = zero && b == 0;
        if (!p.mimeName.empty() || !p.extension.empty() || !p.encoding.empty() || !p.tempPath.empty() || !zero ||
            p.checksum != 0 || p.firstBytesTaken != 0 || p.fileSize != 0)
            gNotEmpty.push_back("part " + std::to_string(i));
    }
    if (ctx.scanResult != 0 || ctx.attachmentCount != 0) gNotEmpty.push_back("scanResult/attachmentCount");
    if (ctx.headerLength != 0 || ctx.headerBuf[0] != '\0') gNotEmpty.push_back("headerBuf");
    const std::pair<const char*, std::string_view> tableTexts[] = {
        {"recips[90]", ctx.recips[90].address},
        {"whitelists[150]", ctx.whitelists[150].value},
        {"ipBypass[80]", ctx.ipBypass[80]},
        {"allowedAddresses[80]", ctx.allowedAddresses[80]},
        {"banExts[150]", ctx.virusLists->banExts[150]},
        {"allowVulnerabilitiesTo[80]", ctx.virusLists->allowVulnerabilitiesTo[80]},
    };
    for (const auto& [name, text] : tableTexts)
        if (!text.empty() || text.data()[0] != '\0') gNotEmpty.push_back(name);
    if (ctx.recips[90].recipFlags != 0 || ctx.whitelists[150].kind != 0) gNotEmpty.push_back("table numbers");
}

TEST_F(PipelineTest, ARecordBuiltWhereTheLastOneWasReadsEmpty) {
    SetFilterStepHookForTests(DirtyThenCheck);
    const std::string env = MakeEnvelope("alice@remote.test", "bob@example.com");
    RunOne("d1", &env);
    RunOne("d2", &env);
    EXPECT_EQ(gDirtyRound, 2);
    EXPECT_TRUE(gNotEmpty.empty()) << gNotEmpty.front();
}

}  // namespace
