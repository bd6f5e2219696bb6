/*
 * Checks the service's log writers by logging through a message record and reading the resulting
 * files back from a temporary folder. Junk lines gather in the record's junkLogBuffer and reach
 * the file on a flush, so those tests flush before they read; virus lines are read straight away.
 * The same calls also feed lastLogLine and, when the event log is on, eventText, each with its own
 * limit. Further tests cover date marks in log paths, the joining of per-message temporary logs at
 * a threshold, and several threads starting one new log together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "support/temp_dir.h"
#include "text/limits.h"

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Globals() is shared by the whole process and some tests switch on eventLogOn or clear
        // junkLogPath, so the reset has to come before the paths of this test are set.
        ResetGlobals();
        Globals().installDir = dir.path();
        Globals().junkLogPath = dir.Join("junk.log");
        ctx = std::make_unique<MessageContext>();
        ctx->messageName = "M1";
        ctx->virusLogPath = dir.Join("virus.log");
    }
    // Flushes first, because lines still in the record's buffer are not in the file yet. An empty
    // result stands for "nothing was written", so a test that looks at the buffering itself must
    // do so before calling this.
    std::string JunkLog() {
        FlushJunkLog(*ctx);
        return dir.Read("junk.log");
    }
    // Declared before ctx, so that ctx is destroyed first, while the folder still exists.
    TempDir dir;
    std::unique_ptr<MessageContext> ctx;
};

TEST_F(LogTest, LineHasTimeNameAndOneLineFeed) {
    LOG_JUNK(*ctx, 30, "hello %d", 5);
    LOG_JUNK(*ctx, 30, "ends in a line feed\n");
    std::string log = JunkLog();
    // regex_match has to cover the whole log, so an extra blank line fails the test: the second
    // text brings its own line feed and must not get another.
    std::regex line(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} M1 hello 5\n)"
                    R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} M1 ends in a line feed\n)");
    EXPECT_TRUE(std::regex_match(log, line)) << log;
}

TEST_F(LogTest, LevelsAndOkSwitch) {
    // The threshold is a ceiling on the level: 30 under a threshold of 30 is written, 30 under 10
    // is dropped. The kLineOk rows use level 10 under 30, which passes, so that logJunkOn alone
    // decides them.
    struct Case {
        int threshold, level, kind, okOn;
        bool written;
    } cases[] = {
        {30, 30, kLineNormal, 1, true},  {10, 30, kLineNormal, 1, false}, {100, 100, kLineNormal, 1, true},
        {30, 10, kLineOk, 0, false},     {30, 10, kLineOk, 1, true},
    };
    for (const Case& c : cases) {
        // Without this a line written by an earlier case would make a dropped one look written.
        DeleteFile(dir.Join("junk.log"));
        ctx->junkLogLevel = c.threshold;
        ctx->logJunkOn = c.okOn;
        LogLine(*ctx, LogId::Junk, c.kind, c.level, "line");
        EXPECT_EQ(JunkLog().empty(), !c.written) << c.threshold << " " << c.level << " " << c.kind;
    }
}

TEST_F(LogTest, EmptyPathDropsTheLineAndLastLineSkipsParenthesised) {
    // With no path there is nowhere to flush to, so the lines must not pile up in the buffer
    // either; lastLogLine is still updated.
    Globals().junkLogPath.clear();
    LOG_JUNK(*ctx, 10, "visible");
    LOG_JUNK(*ctx, 10, "(hidden from lastLogLine)");
    EXPECT_EQ(ctx->lastLogLine.view(), "visible");
    EXPECT_TRUE(ctx->junkLogBuffer.empty());
}

// lastLogLine (shown by a crash report) follows every line, written or
// dropped, cut to its own width and to the writer's limit.
TEST_F(LogTest, LastLineFollowsWrittenAndDroppedLines) {
    // A 5000-character junk line is expected to leave this many characters in lastLogLine. The
    // virus cases expect kVirusLogTextLimit instead, since there the writer's own limit cuts
    // first.
    const std::size_t width = kLastLogLineWidth - 1;
    const struct {
        const char* name;
        bool virus, written;
        int kind;
        std::string text, last;
    } cases[] = {
        {"junk written", false, true, kLineNormal, "written", "written"},
        {"junk dropped", false, false, kLineNormal, "dropped", "dropped"},
        {"ok line dropped", false, false, kLineOk, "message ok", "message ok"},
        {"parenthesised dropped", false, false, kLineNormal, "(frame)", "before"},
        {"parenthesised written", false, true, kLineNormal, "(frame)", "before"},
        {"long junk dropped", false, false, kLineNormal, std::string(5000, 'd'), std::string(width, 'd')},
        {"long junk written", false, true, kLineNormal, std::string(5000, 'w'), std::string(width, 'w')},
        {"long virus dropped", true, false, kLineNormal, std::string(3000, 'v'), std::string(kVirusLogTextLimit, 'v')},
        {"long virus written", true, true, kLineNormal, std::string(3000, 'x'), std::string(kVirusLogTextLimit, 'x')},
        {"empty dropped", false, false, kLineNormal, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFile(dir.Join("junk.log"));
        DeleteFile(dir.Join("virus.log"));
        ctx->junkLogBuffer.clear();
        // A marker that tells "left alone" from "set": a parenthesised line must leave it
        // standing, while an empty line must replace it with an empty text.
        ctx->lastLogLine = "before";
        ctx->junkLogLevel = ctx->virusLogLevel = 30;
        ctx->logJunkOn = ctx->logVirusOn = c.kind == kLineOk ? 0 : 1;
        // Against the threshold of 30 set above, level 30 is written and level 40 is dropped.
        const int level = c.written ? 30 : 40;
        if (c.virus)
            LogVirusLine(*ctx, c.kind, level, "%s", c.text.c_str());
        else
            LogLine(*ctx, LogId::Junk, c.kind, level, "%s", c.text.c_str());
        EXPECT_EQ(ctx->lastLogLine.view(), c.last);
        // The virus log is read without a flush, the junk log only after one.
        const std::string log = c.virus ? dir.Read("virus.log") : JunkLog();
        EXPECT_EQ(log.empty(), !c.written) << log;
        if (c.written) {
            // Looks for no more than the first 1000 characters, because the texts of 3000 and 5000
            // are cut on their way to the file.
            EXPECT_NE(log.find(" M1 " + c.text.substr(0, 1000)), std::string::npos) << log;
        }
    }
}

TEST_F(LogTest, JunkLinesAreBufferedUntilSixteenThousand) {
    // A line takes 23 characters of time, a space, M1, a space, the text and a line feed: 1018
    // with 990 characters of text. Fifteen lines make 15270 and stay below 16000; the sixteenth
    // would make 16288.
    std::string text(990, 'a');
    for (int i = 0; i < 15; ++i) LOG_JUNK(*ctx, 30, "%s", text.c_str());
    EXPECT_FALSE(FileExists(dir.Join("junk.log")));  // all still in the buffer
    LOG_JUNK(*ctx, 30, "%s", text.c_str());           // would pass 16000: flush first
    EXPECT_TRUE(FileExists(dir.Join("junk.log")));
    std::string log = JunkLog();
    // Fifteen lines came from the flush in between and the last from JunkLog, so 16 line feeds
    // show that none was lost or written twice.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 16);
}

TEST_F(LogTest, VirusLinesGoStraightToTheFileCutAt1023) {
    std::string text(3000, 'v');
    LogVirusLine(*ctx, kLineNormal, 30, "%s", text.c_str());
    std::string log = dir.Read("virus.log");
    ASSERT_FALSE(log.empty());
    // Neither the time nor M1 contains a v, so the first one found is where the text begins.
    std::size_t at = log.find('v');
    EXPECT_EQ(log.size() - at, 1024u);  // 1023 characters and the line feed
}

// A log moved, deleted or replaced by an administrator between two lines:
// the next line goes to a new file at the log's path, never after the moved
// one; every line is in its file as soon as it is logged.
TEST_F(LogTest, ALogMovedOrDeletedIsStartedAgainAtItsPath) {
    const struct {
        const char* name;
        // A lambda without captures converts to this plain pointer. It returns void, as the ASSERT
        // macros require, and a failing ASSERT leaves only the lambda, not the test.
        void (*change)(TempDir& dir);
        const char* moved;  // what the moved file holds afterwards
    } cases[] = {
        {"moved", [](TempDir& d) { ASSERT_TRUE(MoveFileNoReplace(d.Join("virus.log"), d.Join("old.log"))); },
         "one\n"},
        {"deleted", [](TempDir& d) { ASSERT_TRUE(DeleteFile(d.Join("virus.log"))); }, nullptr},
        {"replaced", [](TempDir& d) { ASSERT_TRUE(ReplaceFile(d.Write("new.log", "new\n"), d.Join("virus.log"))); },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is kept from case to case, so the log it wrote last is removed here before
        // the next case begins.
        DeleteFile(dir.Join("virus.log"));
        DeleteFile(dir.Join("old.log"));
        ctx->virusLogLevel = 30;
        LOG_VIRUS(*ctx, 30, "one");
        EXPECT_NE(dir.Read("virus.log").find("M1 one\n"), std::string::npos);
        LOG_VIRUS(*ctx, 30, "one more");  // on the kept handle
        c.change(dir);
        LOG_VIRUS(*ctx, 30, "two");
        LOG_VIRUS(*ctx, 30, "three");  // on the new file's kept handle
        const std::string log = dir.Read("virus.log");
        // This also rules out "one more", which was logged before the change.
        EXPECT_EQ(log.find("one"), std::string::npos) << log;
        EXPECT_NE(log.find("M1 two\n"), std::string::npos) << log;
        EXPECT_NE(log.find("M1 three\n"), std::string::npos) << log;
        // rfind with position 0 tests for a prefix. A replacement file is appended to, not
        // emptied, so its own "new" line must still come first.
        EXPECT_EQ(log.rfind("new\n", 0) == 0, std::string(c.name) == "replaced") << log;
        if (c.moved) {
            const std::string moved = dir.Read("old.log");
            EXPECT_NE(moved.find("M1 one\n"), std::string::npos) << moved;
            EXPECT_NE(moved.find("M1 one more\n"), std::string::npos) << moved;
            EXPECT_EQ(moved.find("two"), std::string::npos) << moved;
            EXPECT_EQ(moved.find("three"), std::string::npos) << moved;
        }
    }
}

TEST_F(LogTest, LongLinesAreCutAtTheirLimit) {
    // The exact limit and one character more must give the same length, which catches a cut that
    // is off by one in either direction.
    for (std::size_t length : {kLogTextLimit, kLogTextLimit + 1}) {
        SCOPED_TRACE(length);
        DeleteFile(dir.Join("junk.log"));
        LOG_JUNK(*ctx, 30, "%s", std::string(length, 'j').c_str());
        std::string log = JunkLog();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.size() - log.find('j'), kLogTextLimit + 1);  // the text and the line feed
    }
}

TEST_F(LogTest, EventTextStopsAtItsLimit) {
    Globals().eventLogOn = 1;
    // Three long lines, then one that just fits or one character more.
    for (int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        ctx->eventText = std::make_unique<FixedText<kEventTextWidth>>();
        // Three such lines fill most of the event text, so that the rest fits in one line; a last
        // line longer than kLogTextLimit would itself be cut and spoil the sum below.
        const std::string text(kLogTextLimit, 'e');
        for (int i = 0; i < 3; ++i) LOG_JUNK(*ctx, 30, "%s", text.c_str());
        const std::size_t used = ctx->eventText->size();
        // used is 3 + 3 * (overhead + text.size()), so this gives back what one line costs beyond
        // its text, line feed included.
        const std::size_t overhead = (used - 3) / 3 - text.size();  // "M1\n" first, then time and name a line
        // With extra at 0 the last line brings the size exactly to kEventTextLimit, with 1 it
        // would pass it by one.
        const std::size_t last = kEventTextLimit - used - overhead + static_cast<std::size_t>(extra);
        LOG_JUNK(*ctx, 30, "%s", std::string(last, 'f').c_str());
        // A line that does not fit is left out whole, not cut: the size stays at used.
        EXPECT_EQ(ctx->eventText->size(), extra ? used : kEventTextLimit);
    }
}

TEST_F(LogTest, ExpandDate) {
    LocalTime t;
    t.year = 2026;
    t.month = 3;
    t.day = 5;
    // The mark becomes a two-digit day, a three-letter month and the year. Months count from 1, so
    // 3 gives Mar.
    EXPECT_EQ(ExpandDate("/logs/brl%date%.log", t), "/logs/brl05Mar2026.log");
    EXPECT_EQ(ExpandDate("/logs/plain.log", t), "/logs/plain.log");
}

TEST_F(LogTest, TemporaryLogsJoinAtTheThreshold) {
    for (bool keep : {false, true}) {
        // Each round has its own folder, so that files left by one cannot enter the counts of the
        // other.
        std::string work = dir.Join(keep ? "work2" : "work1");
        CreateFolders(work);
        DeleteFile(dir.Join("junk.log"));
        for (int i = 1; i <= 10; ++i) {
            MessageContext m;
            m.messageName = "msg" + std::to_string(i);
            m.concatLogs = 1;
            m.concatThreshold = 10;
            m.keepIndividualLogs = keep;
            // The TempLogs folder is made beside the message's data file, which is why all ten
            // messages share one.
            SetUpTempLogs(m, JoinPath(work, "msg" + std::to_string(i) + ".eml"));
            LOG_JUNK(m, 30, "line of message %d", i);
            FinishTempLogs(m);
            std::string temp = JoinPath(work, "TempLogs");
            // The first nine messages only leave a finished log each; the tenth reaches the
            // threshold and its FinishTempLogs joins them all into junk.log.
            if (i < 10) {
                EXPECT_EQ(CountFiles(temp, "JM_*.DONE"), i);
                EXPECT_FALSE(FileExists(dir.Join("junk.log")));
            } else {
                EXPECT_EQ(CountFiles(temp, "JM_*.DONE"), 0);
                EXPECT_EQ(CountFiles(temp, "JM_*.SAVE"), keep ? 10 : 0);
                // A lock file left behind would hold off every later join, as the next test shows.
                EXPECT_FALSE(FileExists(JoinPath(temp, "LockLogging.dat")));
            }
        }
        std::string log = dir.Read("junk.log");
        // The space after the number and the closing line feed keep the line of message 10 from
        // counting as that of message 1.
        for (int i = 1; i <= 10; ++i)
            EXPECT_NE(log.find(" msg" + std::to_string(i) + " line of message " + std::to_string(i) + "\n"),
                      std::string::npos);
    }
}

TEST_F(LogTest, AJoinInProgressIsLeftAlone) {
    std::string work = dir.Join("work");
    std::string temp = JoinPath(work, "TempLogs");
    CreateFolders(temp);
    // The lock file marks a join as under way. With a threshold of 1 this message would otherwise
    // join at once; instead its log stays as a DONE file.
    WriteFileAtomic(JoinPath(temp, "LockLogging.dat"), "x");
    MessageContext m;
    m.concatLogs = 1;
    m.concatThreshold = 1;
    SetUpTempLogs(m, JoinPath(work, "a.eml"));
    LOG_JUNK(m, 30, "kept");
    FinishTempLogs(m);
    EXPECT_EQ(CountFiles(temp, "JM_*.DONE"), 1);
    EXPECT_FALSE(FileExists(dir.Join("junk.log")));
}

TEST_F(LogTest, EventTextCollectsTheMessagesLines) {
    Globals().eventLogOn = 1;
    ctx->eventText = std::make_unique<FixedText<kEventTextWidth>>();
    LOG_JUNK(*ctx, 30, "first");
    LOG_JUNK(*ctx, 30, "second");
    std::string ev = ctx->eventText->str();
    // The message name heads the text once, before the first line.
    EXPECT_EQ(ev.substr(0, 3), "M1\n");
    EXPECT_NE(ev.find("M1 first\n"), std::string::npos);
    EXPECT_NE(ev.find("M1 second\n"), std::string::npos);
}

}  // namespace

// Workers that start a new log at the same moment write its head once.
TEST_F(LogTest, WorkersStartingANewLogTogetherWriteItsHeadOnce) {
    constexpr int kWorkers = 8;
    for (int round = 0; round < 20; ++round) {
        DeleteFile(dir.Join("junk.log"));
        DeleteFile(dir.Join("virus.log"));
        // A starting gate: each worker counts itself in and spins until all eight are there, since
        // threads started one after another would seldom meet at the new file.
        std::atomic<int> ready{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            // w is copied because the loop goes on changing it; what is captured by reference
            // outlives the threads, which are joined within the round.
            workers.emplace_back([&, w] {
                MessageContext mine;
                mine.messageName.format("W%d", w);
                mine.virusLogPath = dir.Join("virus.log");
                ready.fetch_add(1);
                while (ready.load() < kWorkers) std::this_thread::yield();
                LogIfNewJunkFile(mine, 30, "head of junk");
                // The head only sits in this worker's own buffer until now, so the flush is part
                // of the race being tested.
                FlushJunkLog(mine);
                LogIfNewVirusFile(mine, 30, "head of virus");
            });
        }
        for (std::thread& t : workers) t.join();
        for (const char* name : {"junk.log", "virus.log"}) {
            const std::string log = dir.Read(name);
            // One line feed means one head: none would mean it was lost, two that a second worker
            // also took the file for new.
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << name << " in round " << round << ":\n" << log;
        }
    }
}
