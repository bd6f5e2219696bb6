/*
 * Checks how the main configuration file is read, by writing Brellum.CFG into a temporary
 * installation, calling ReadMainConfiguration and looking at the settings. Some values land in the
 * message record passed in, others in the process-wide Globals(), so both are set up afresh for
 * each test. The cases cover defaults, line syntax, limits on numbers, edits between two reads,
 * and keys that count only until startupDone is set.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "service/global_settings.h"
#include "service/log.h"
#include "service/main_config.h"
#include "service/message_context.h"
#include "support/temp_dir.h"

namespace {

class MainConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGlobals();
        Globals().installDir = dir.path();
        Globals().junkLogPath = dir.Join("junk.log");
        ctx = std::make_unique<MessageContext>();
    }
    // Replaces the whole file, then reads it into the current ctx. Neither ctx nor Globals() is
    // reset here, so values from an earlier Read in the same test stay unless the new text changes
    // them.
    int Read(const std::string& text) {
        dir.Write("Brellum/Brellum.CFG", text);
        return ReadMainConfiguration(*ctx);
    }
    TempDir dir;
    std::unique_ptr<MessageContext> ctx;
};

TEST_F(MainConfigTest, MissingFileKeepsDefaults) {
    // A missing file is reported as 0, a file that was read as 1.
    EXPECT_EQ(ReadMainConfiguration(*ctx), 0);
    EXPECT_EQ(ctx->threads, 15);
    EXPECT_EQ(Globals().waitForMail, 5000);
    EXPECT_EQ(Globals().waitForThreads, 1500);
    EXPECT_EQ(Globals().avgUpdateInterval, 86400);
    EXPECT_EQ(Globals().homeRegion, 3);
}

TEST_F(MainConfigTest, LineRules) {
    // The default of 15 shows that a line was ignored, as with the comment line. A value of 0, -4
    // or abc is taken but raised to the least allowed, 1. An unknown key does not stop the lines
    // after it.
    struct Case {
        const char* text;
        int threads;
    } cases[] = {
        {"threads 8\r\n", 8},
        {"  # THREADS 3\r\n", 15},
        {"THREADS\t\t7\n", 7},
        {"   THREADS    9   \n", 9},
        {"THREADS 0\n", 1},
        {"THREADS -4\n", 1},
        {"THREADS abc\n", 1},
        {"NOSUCHKEY 5\nTHREADS 6\n", 6},
    };
    for (const Case& c : cases) {
        // A new record starts again from 15; otherwise the comment case would still see the 8 of
        // the case before it.
        ctx = std::make_unique<MessageContext>();
        EXPECT_EQ(Read(c.text), 1);
        EXPECT_EQ(ctx->threads, c.threads) << c.text;
    }
}

// The file is read for every message: an edit that keeps the size, made
// right after a read, counts for the next one, also when it leaves the
// modification time as it was (an edit within the timestamp granularity).
TEST_F(MainConfigTest, AnEditRightAfterAReadCountsForTheNextMessage) {
    const std::string path = dir.Join("Brellum/Brellum.CFG");
    for (int i = 0; i < 20; ++i) {
        // Alternates between 4 and 5, one digit each, so the file size never changes.
        const int threads = 4 + i % 2;
        std::filesystem::file_time_type written;
        if (i == 0) {
            Read("THREADS 4\r\n");
        } else {
            written = std::filesystem::last_write_time(path);
            dir.Write("Brellum/Brellum.CFG", "THREADS " + std::to_string(threads) + "\r\n");
            // Puts the old time back, so that size and modification time both match the previous
            // read; a reader that trusted those two would return the old number.
            std::filesystem::last_write_time(path, written);
        }
        ctx = std::make_unique<MessageContext>();
        EXPECT_EQ(ReadMainConfiguration(*ctx), 1);
        EXPECT_EQ(ctx->threads, threads) << i;
    }
}

TEST_F(MainConfigTest, Values) {
    Read("WAITFORMAIL 250\nWAITFORTHREADS -3\nWAITBETWEENTHREADS 2\nAUTOREVIEW YES\nWINSOCKCLEANUP on\n"
         "CONCATENATELOGS ON\nCONCATENATELOGSTHRESHOLD 4\nKEEPINDIVIDUALLOGS ON\nBLKLST ON\nINVITEFIX ON\n"
         "POSTINIFIX ON\nAVGUPDATE OFF\n");
    GlobalSettings& g = Globals();
    EXPECT_EQ(g.waitForMail, 250);
    // The -3 in the file is raised to 0, the least for this wait, where THREADS has a least value
    // of 1.
    EXPECT_EQ(g.waitForThreads, 0);
    EXPECT_EQ(g.waitBetweenThreads, 2);
    // YES does not switch a setting on, while ON does in either case, as the next line shows.
    EXPECT_EQ(g.autoReview, 0);
    EXPECT_EQ(g.winsockCleanup, 1);
    EXPECT_EQ(ctx->concatLogs, 1);
    EXPECT_EQ(ctx->concatThreshold, 4);
    EXPECT_EQ(ctx->keepIndividualLogs, 1);
    EXPECT_EQ(ctx->blklst, 1);
    EXPECT_EQ(g.inviteFix, 1);
    EXPECT_EQ(g.postiniFix, 1);
    EXPECT_EQ(g.avgUpdate, 0);
}

TEST_F(MainConfigTest, UpdateIntervalIsClamped) {
    // The key is in hours and the setting in seconds, kept between 1 and 24 hours: 0 becomes 3600,
    // 48 becomes 86400, and 5 passes as 5 * 3600 = 18000.
    Read("AVGUPDATEFREQHRS 0\n");
    EXPECT_EQ(Globals().avgUpdateInterval, 3600);
    Read("AVGUPDATEFREQHRS 48\n");
    EXPECT_EQ(Globals().avgUpdateInterval, 86400);
    Read("AVGUPDATEFREQHRS 5\n");
    EXPECT_EQ(Globals().avgUpdateInterval, 18000);
}

TEST_F(MainConfigTest, HomeRegionAndBannedCharsetsAtStartUpOnly) {
    std::string text = "HOMEREGION europe\n";
    // 120 names are offered and the first 99 kept, cs0 to cs98, so index 98 holds cs98 and the
    // rest are dropped.
    for (int i = 0; i < 120; ++i) text += "BANCHARSET cs" + std::to_string(i) + "\n";
    Read(text);
    // The complaint about the unknown region is still in the record's buffer and must be flushed
    // before the file is read.
    FlushJunkLog(*ctx);
    EXPECT_EQ(Globals().homeRegion, 3);
    EXPECT_NE(dir.Read("junk.log").find("Specify home region not found. Set to default ARIN"), std::string::npos);
    ASSERT_EQ(Globals().bannedCharsetCount, 99);
    EXPECT_EQ(Globals().bannedCharsets[98].view(), "cs98");

    Read("HOMEREGION ripe_ncc\n");
    EXPECT_EQ(Globals().homeRegion, 5);

    // From here on both keys are passed over: apnic leaves the region at 5.
    Globals().startupDone = 1;
    Read("HOMEREGION apnic\nBANCHARSET late\n");
    EXPECT_EQ(Globals().homeRegion, 5);
    EXPECT_EQ(Globals().bannedCharsetCount, 99);
}

}  // namespace
