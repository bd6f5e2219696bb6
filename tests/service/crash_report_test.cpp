#include "service/crash_report.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/fault_guard.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "support/temp_dir.h"
#include "support/paths.h"
#include "text/limits.h"

namespace {

// The outer volatile forces the pointer to be loaded at run time and the inner one keeps the
// store, so the compiler cannot see the null and drop the write.
volatile int* volatile gNull = nullptr;

// With the undefined-behaviour check off, the null store is not reported by the sanitizer first
// but reaches the processor and faults there.
__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull() { *gNull = 7; }

volatile int gDepthLeft = 0;
// Faults depth calls below itself; the store after each call keeps the
// calls from becoming jumps.
__attribute__((noinline)) void FaultCallsDown(int depth) {
    if (depth == 0)
        WriteThroughNull();
    else
        FaultCallsDown(depth - 1);
    gDepthLeft = depth;
}

class CrashReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGlobals();
        Globals().installDir = dir.path();
        Globals().junkLogPath = dir.Join("junk.log");
        ctx = std::make_unique<MessageContext>();
        ctx->messageName = "MSG00042";
    }
    void TearDown() override { ResetGlobals(); }

    std::string JunkLog() {
        FlushJunkLog(*ctx);
        return dir.Read("junk.log");
    }
    std::string Gp1() { return dir.Read("Brellum/BRELLUM.GP1"); }

    TempDir dir;
    std::unique_ptr<MessageContext> ctx;
};

TEST_F(CrashReportTest, FaultGivesReportFileAndErrorLine) {
    LOG_JUNK(*ctx, kLevelLow, "Checking the headers of the message");
    FaultInfo info;
    ASSERT_FALSE(RunGuarded([] { WriteThroughNull(); }, info));
    WriteCrashReport(*ctx, info);

    std::string log = JunkLog();
    EXPECT_NE(log.find(" MSG00042 (Error 5 at "), std::string::npos) << log;
    EXPECT_NE(log.find("(attempt to write at 0)"), std::string::npos) << log;
    EXPECT_NE(log.find("(log part 1 saved as " + dir.Join("Brellum/BRELLUM.GP1") + ")"), std::string::npos) << log;

    std::string gp1 = Gp1();
    EXPECT_NE(gp1.find("(Error 5 at "), std::string::npos);
    EXPECT_NE(gp1.find("\r\nMSG00042 Checking the headers of the message\r\n"), std::string::npos) << gp1;
    EXPECT_NE(gp1.find("\n------------------------------------------\n\n"), std::string::npos);
    // A frame line names the module that holds the code.
    EXPECT_NE(gp1.find(" " + ProgramFileName("test_service") + ")"), std::string::npos) << gp1;

    // The raw stack: a 4-byte length, then that many bytes.
    std::string gp2 = dir.Read("Brellum/BRELLUM.GP2");
    ASSERT_GE(gp2.size(), 4u);
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(gp2[i])) << (8 * i);
    EXPECT_EQ(n, gp2.size() - 4);
}

// A trace line below the log's level is not written, yet the report names
// it as the message's last step.
TEST_F(CrashReportTest, TheReportShowsTheLastLineEvenWhenItWasDropped) {
    ctx->junkLogLevel = kLevelLow;
    LOG_JUNK(*ctx, kLevelLow, "Checking the headers of the message");
    LOG_JUNK(*ctx, kLevelDebug, "Walking the Received headers");
    FaultInfo info;
    ASSERT_FALSE(RunGuarded([] { WriteThroughNull(); }, info));
    WriteCrashReport(*ctx, info);
    EXPECT_NE(Gp1().find("\r\nMSG00042 Walking the Received headers\r\n"), std::string::npos) << Gp1();
    EXPECT_EQ(JunkLog().find("Walking"), std::string::npos);
}

TEST_F(CrashReportTest, FrameLinesFollowTheCallsOutOfTheFault) {
    FaultInfo info;
    ASSERT_FALSE(RunGuarded([] { FaultCallsDown(2); }, info));
    WriteCrashReport(*ctx, info);
    // WriteThroughNull and the three calls of FaultCallsDown at least, each a
    // frame line naming the test program.
    std::string gp1 = Gp1();
    int frames = 0;
    for (std::size_t p = gp1.find(" test_service"); p != std::string::npos; p = gp1.find(" test_service", p + 1))
        ++frames;
    EXPECT_GE(frames, 4) << gp1;
}

TEST_F(CrashReportTest, ReportsAreAppended) {
    FaultInfo info;
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(RunGuarded([] { WriteThroughNull(); }, info));
        WriteCrashReport(*ctx, info);
    }
    std::string gp1 = Gp1();
    std::size_t first = gp1.find("------------------------------------------");
    ASSERT_NE(first, std::string::npos);
    // Searching from first + 1 cannot match the same 42-dash rule again, so a hit means a second
    // report follows the first.
    EXPECT_NE(gp1.find("------------------------------------------", first + 1), std::string::npos);
}

TEST_F(CrashReportTest, EscapedExceptionIsReported) {
    FaultInfo info;
    ASSERT_FALSE(RunGuarded([] { throw std::runtime_error("bad part"); }, info));
    WriteCrashReport(*ctx, info);
    std::string log = JunkLog();
    EXPECT_NE(log.find("(Error 206d7363 at 0 v"), std::string::npos) << log;
    EXPECT_NE(log.find("bad part"), std::string::npos) << log;
    EXPECT_NE(Gp1().find("MSG00042"), std::string::npos);
}

// The report text holds lines up to its limit with their CRLF; a line that
// would pass it is left out, and a shorter one after it still goes in.
TEST(CrashReportText, LinesUpToItsLimit) {
    const std::size_t limit = kCrashReportTextLimit;
    const std::string first(100, 'a');
    struct Case {
        std::size_t length;  // of the second line
        bool added;
    } cases[] = {{limit - 104, true}, {limit - 103, false}, {limit, false}};
    for (const Case& c : cases) {
        std::string report;
        ASSERT_TRUE(AddCrashReportLine(report, first));
        EXPECT_EQ(AddCrashReportLine(report, std::string(c.length, 'b')), c.added) << c.length;
        EXPECT_EQ(report.size(), c.added ? limit : 102) << c.length;
        EXPECT_EQ(report.substr(0, 102), first + "\r\n");
        if (!c.added) {
            EXPECT_TRUE(AddCrashReportLine(report, "(c)"));
            EXPECT_EQ(report, first + "\r\n(c)\r\n");
        }
    }
}

TEST_F(CrashReportTest, NoInstallFolderMeansNoFiles) {
    Globals().installDir = "";
    // With no install folder a relative path would land in the current directory. A Brellum folder
    // may already be there, so the state before is compared, not absence.
    const bool before = FolderExists("Brellum");
    FaultInfo info;
    ASSERT_FALSE(RunGuarded([] { WriteThroughNull(); }, info));
    WriteCrashReport(*ctx, info);
    EXPECT_NE(JunkLog().find("(Error 5 at "), std::string::npos);
    EXPECT_EQ(FolderExists("Brellum"), before);
}

}  // namespace
