/*
 * Runs ProcessMessage directly on the test's thread with files placed in the work folder, then
 * checks where they end up and that the worker counts itself out exactly once. A hook in the
 * filter step lets a test raise a fault in the middle of a message. The worker counters are
 * global, so each test sets them before it starts a worker or ends one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "mailserver/mailserver.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "service/log.h"
#include "service/pipeline.h"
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

}  // namespace
