#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
    void TearDown() override { SetFilterStepHookForTests(nullptr); }

    // Drops a pair straight into the work folder and runs one worker on it,
    // as the poller would.
    void RunOne(const std::string& name, const std::string* envelope) {
        std::string data = JoinPath(install.workDir(), name + ".eml");
        WriteFileAtomic(data, MakeMessage("192.0.2.1"));
        if (envelope) WriteFileAtomic(JoinPath(install.workDir(), name + ".hdr"), *envelope);
        Globals().runningWorkers = 1;
        Globals().argsPending = 1;
        WorkerArgs args;
        args.count = 2;
        args.values[0] = "brellumproc";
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
    std::thread([&] {
        locked = GlobalLockDepth() == 0;
        LockGlobal();
        UnlockGlobal();
    }).join();
    EXPECT_TRUE(locked);
    EXPECT_EQ(GlobalLockDepth(), 0);
}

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
    ctx->concatThreshold = 1;
    SetUpTempLogs(*ctx, JoinPath(install.workDir(), "r.eml"));
    Globals().runningWorkers = 1;
    ReleaseMessage(*ctx);
    ReleaseMessage(*ctx);
    EndWorker(*ctx);
    EndWorker(*ctx);
    EXPECT_EQ(Globals().runningWorkers.load(), 0);
}

// The worker threads of one pass: THREADS bounds the messages under way,
// threads are used again for later messages, and every message still gets a
// record of its own (the hook marks the record, the next message must not
// see the mark) and is handed back.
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
    constexpr int kMessages = 12;
    for (int i = 0; i < kMessages; ++i) install.DropPair("p" + std::to_string(i), env, MakeMessage("192.0.2.1"));
    SetFilterStepHookForTests(CountWorker);
    PollerOptions once;
    once.once = true;
    Globals().serviceRunning = 1;
    EXPECT_EQ(RunPoller(once), 0);
    Globals().serviceRunning = 0;
    for (int i = 0; i < kMessages; ++i)
        EXPECT_TRUE(FileExists(JoinPath(install.spoolDir(), "xp" + std::to_string(i) + ".eml"))) << i;
    EXPECT_EQ(Globals().runningWorkers.load(), 0);
    EXPECT_LE(gMostUnderWay.load(), 2);
    EXPECT_EQ(gMarked.load(), 0);
    EXPECT_GT(gMostOnOneThread.load(), 1);
}

}  // namespace
