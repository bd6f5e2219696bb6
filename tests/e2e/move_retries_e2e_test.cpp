// The retried queue moves at their last try: a move that fails until its
// last try still moves the pair; one that fails every try is tried exactly
// that often and leaves the pair where the service says it goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/failing_moves.h"
#include "support/installation.h"
#include "text/limits.h"

namespace {

TEST(MoveRetriesE2E, QueueMovesAtTheirLastTry) {
    if (!FailingMoves::Supported()) GTEST_SKIP() << "needs seccomp";
    // The hand-back to the spool is tried three times.
    constexpr int kHandBackTries = 3;
    enum Where { kHandedBack, kInProc, kInReview, kInWork, kInError };
    struct Case {
        const char* what;
        const char* target;  // the end of the refused move's target path
        int failures;
        int tries;
        Where where;
        const char* logLine;  // in the junk-mail log when the move gave up
    } cases[] = {
        {"claim, last try", "/proc/work/m.eml", kQueueMoveTries - 1, kQueueMoveTries, kHandedBack, nullptr},
        {"claim, every try", "/proc/work/m.eml", kQueueMoveTries, kQueueMoveTries, kInProc,
         "m.eml to the work folder; it is tried again on the next pass"},
        {"set-aside at start, last try", "/proc/review/m.eml", kQueueMoveTries - 1, kQueueMoveTries, kInReview, nullptr},
        {"set-aside at start, every try", "/proc/review/m.eml", kQueueMoveTries, kQueueMoveTries, kInWork, nullptr},
        {"hand-back, last try", "spool/xm.eml", kHandBackTries - 1, kHandBackTries, kHandedBack, nullptr},
        {"hand-back, every try", "spool/xm.eml", kHandBackTries, kHandBackTries, kInError, "Cannot move data file to spool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        inst.WriteProductFile("global.CFG", "LOGFILE Brellum/logs/junk.log\r\nLOGLEVEL DEBUG\r\n");
        const std::string env = Installation::Envelope("Written", "alice@example.net", "bob@example.com");
        // From a private address: no reverse lookup to wait for.
        const std::string data = Installation::Message("alice@example.net", "bob@example.com", "Hello", "10.1.2.3");
        const bool atStart = std::string(c.target).find("/review/") != std::string::npos;
        if (atStart) {
            inst.WriteFile("spool/proc/work/m.eml", data);
            inst.WriteFile("spool/proc/work/m.hdr", env);
        } else {
            inst.DropPair("m", data, env);
        }
        FailingMoves moves({{c.target, c.failures}});
        RunResult r;
        ASSERT_TRUE(moves.Run([&] { r = inst.Run(); }));
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(moves.tries(), c.tries);
        const std::vector<std::string> pair = {"m.eml", "m.hdr"};
        const std::vector<std::string> xPair = {"xm.eml", "xm.hdr"};
        EXPECT_EQ(inst.FilesIn(inst.spool(), "xm.*"), c.where == kHandedBack ? xPair : std::vector<std::string>{});
        EXPECT_EQ(inst.FilesIn(inst.proc(), "m.*"), c.where == kInProc ? pair : std::vector<std::string>{});
        EXPECT_EQ(inst.FilesIn(inst.proc() + "/review", "m.*"), c.where == kInReview ? pair : std::vector<std::string>{});
        EXPECT_EQ(inst.FilesIn(inst.proc() + "/work", "m.*"), c.where == kInWork ? pair : std::vector<std::string>{});
        EXPECT_EQ(inst.FilesIn(inst.proc() + "/error", "xm.*"), c.where == kInError ? xPair : std::vector<std::string>{});
        const std::string log = inst.ReadFile(inst.productDir() + "/logs/junk.log");
        if (c.logLine) {
            EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        }
    }
}

}  // namespace
