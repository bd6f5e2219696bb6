// Pairs that a kill left in the work folder come round again through
// review. One whose data file had been rewritten is not altered twice,
// while mail that merely carries the same footer and tag is altered as
// usual; the envelope keeps one weight line; what the cut-short round
// left beside the pair is removed; a notification it left half-moved is
// completed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mailserver/mailserver.h"
#include "platform/fs.h"
#include "support/installation.h"
#include "text/format.h"

namespace {

TEST(InterruptedE2E, ARewrittenDataFileIsNotAlteredAgain) {
    Installation inst;
    inst.WriteProductFile("Brellum.CFG", "AUTOREVIEW ON\r\n");
    inst.WriteProductFile("senders.txt", "alice@example.net\r\n");
    const std::string list = inst.productDir() + "/senders.txt";
    inst.WriteProductFile("global.CFG", "LOGFILE Brellum/logs/junk.log\r\nTAG fromfile " + list +
                                            " x 1 0\r\nFOOT fromfile " + list + " x 1 0\r\n");
    inst.WriteProductFile("$default$.junkmail", "TAG SUBJECT [SCANNED]\r\nFOOT FOOTER Scanned.\r\n");
    const std::string env = Installation::Envelope("Written", "alice@example.net", "bob@example.com");
    // What a first round made of the message before the kill.
    const std::string rewritten =
        "From: <alice@example.net>\r\nSubject: [SCANNED]Hello\r\nContent-Type: text/plain\r\nX-Brellum-RefID: \r\n\r\n"
        "Body.\r\n"
        "\r\n\r\n---\r\nScanned.\r\n";
    inst.WriteFile("spool/proc/work/cut.eml", rewritten);
    inst.WriteFile("spool/proc/work/cut.hdr", env);
    const unsigned long long sum = ContinueChecksum(kChecksumStart, rewritten.data(), rewritten.size());
    const std::string note =
        FormatString("%llu %016llx\n", static_cast<unsigned long long>(rewritten.size()), sum);
    inst.WriteFile("spool/proc/work/cut.eml.altered", note);
    // The same text arriving as new mail, and a note that no longer fits.
    inst.DropPair("fresh", rewritten, env);
    inst.WriteFile("spool/proc/work/stale.eml", rewritten + "changed\r\n");
    inst.WriteFile("spool/proc/work/stale.hdr", env);
    inst.WriteFile("spool/proc/work/stale.eml.altered", note);

    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(inst.ReadFile(inst.spool() + "/xcut.eml"), rewritten);
    const std::string fresh = inst.ReadFile(inst.spool() + "/xfresh.eml");
    EXPECT_NE(fresh.find("Subject: [SCANNED]Hello\r\n"), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("Scanned.\r\n\r\n\r\n---\r\nScanned.\r\n"), std::string::npos) << fresh;
    EXPECT_NE(inst.ReadFile(inst.spool() + "/xstale.eml").find("changed\r\n\r\n\r\n---\r\nScanned.\r\n"),
              std::string::npos);
    EXPECT_TRUE(inst.FilesIn(inst.proc() + "/work").empty());
    EXPECT_NE(inst.ReadFile(inst.productDir() + "/logs/junk.log")
                  .find("cut.eml was rewritten before an interruption; it is not altered again"),
              std::string::npos);
}


// A pair sent round again by a kill after its envelope got the weight line:
// that line of this service's own is replaced, so one is handed back. A line
// of that name that is not the envelope's last, or not in the service's
// form, was written by someone else and stays.
TEST(InterruptedE2E, AnEnvelopeIsHandedBackWithOneWeightLineOfItsOwn) {
    Installation inst;
    inst.WriteProductFile("Brellum.CFG", "AUTOREVIEW ON\r\n");
    inst.WriteProductFile("global.CFG", "LOGFILE Brellum/logs/junk.log\r\n");
    const std::string env = Installation::Envelope("Written", "alice@example.net", "bob@example.com");
    const std::string data = Installation::Message("alice@example.net", "bob@example.com", "Hello");
    struct Case {
        const char* name;
        const char* tail;      // after the envelope, as the kill left it
        const char* expected;  // after the envelope, as handed back
    } cases[] = {
        {"once", "brellumWt: 7\r\n", "brellumWt: 0\r\n"},
        {"negative", "brellumWt: -12\r\n", "brellumWt: 0\r\n"},
        {"fresh", "", "brellumWt: 0\r\n"},
        {"notlast", "brellumWt: 7\r\nrouted: yes\r\n", "brellumWt: 7\r\nrouted: yes\r\nbrellumWt: 0\r\n"},
        {"notours", "brellumWt: seven\r\n", "brellumWt: seven\r\nbrellumWt: 0\r\n"},
    };
    for (const Case& c : cases) {
        inst.WriteFile(std::string("spool/proc/work/") + c.name + ".eml", data);
        inst.WriteFile(std::string("spool/proc/work/") + c.name + ".hdr", env + c.tail);
    }
    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inst.ReadFile(inst.spool() + "/x" + c.name + ".hdr"), env + c.expected);
        EXPECT_TRUE(FileExists(inst.spool() + "/x" + c.name + ".eml"));
    }
}

// What a kill in the middle of a scan or a data-file rewrite leaves is
// removed at start-up by the names of the pairs in the work folder: the
// scan's folder below Virus.CFG's TEMPDIR and the half-written "NAME.em$"
// and "NAME.hdr.tmp".
// The same names of pairs that are not in the work folder are not touched.
TEST(InterruptedE2E, StartUpRemovesTheScanFolderAndHalfRewriteOfAPairInWork) {
    Installation inst;
    inst.WriteProductFile("Brellum.CFG", "AUTOREVIEW ON\r\n");
    inst.WriteProductFile("global.CFG", "LOGFILE Brellum/logs/junk.log\r\n");
    // Below the installation folder.
    inst.WriteProductFile("Virus.CFG", "LOGFILE Brellum/logs/virus.log\r\nTEMPDIR scantmp\r\n");
    // Held before any scan or rewrite, so only start-up can tidy up.
    inst.WriteProductFile("bannedip.lst", "192.0.2.10/32\r\n");
    const std::string env = Installation::Envelope("Written", "alice@example.net", "bob@example.com");
    const std::string data = Installation::Message("alice@example.net", "bob@example.com", "Hello");
    inst.WriteFile("spool/proc/work/cut.eml", data);
    inst.WriteFile("spool/proc/work/cut.hdr", env);
    inst.WriteFile("spool/proc/work/cut.em$", data.substr(0, 20));
    inst.WriteFile("spool/proc/work/cut.hdr.tmp", env.substr(0, 10));
    inst.WriteFile("bin/scantmp/cut.vir/part1.txt", "decoded\r\n");
    inst.WriteFile("bin/scantmp/cut.vir/inner/part2.txt", "decoded\r\n");
    // A pair from another address comes round again and is handed back.
    const std::string other = Installation::Message("alice@example.net", "bob@example.com", "Again", "192.0.2.11");
    inst.WriteFile("spool/proc/work/back.eml", other);
    inst.WriteFile("spool/proc/work/back.hdr", env);
    inst.WriteFile("spool/proc/work/back.em$", other.substr(0, 20));
    inst.WriteFile("spool/proc/work/back.hdr.tmp", env.substr(0, 10));
    inst.WriteFile("bin/scantmp/back.vir/part1.txt", "decoded\r\n");
    // No pair of these names is in the work folder.
    inst.WriteFile("bin/scantmp/other.vir/part1.txt", "another scan\r\n");
    inst.WriteFile("spool/proc/work/gone.em$", "not a pair of the work folder\r\n");

    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* name : {"cut", "back"}) {
        EXPECT_FALSE(FolderExists(inst.programDir() + "/scantmp/" + name + ".vir")) << name;
        EXPECT_FALSE(FileExists(inst.proc() + "/work/" + name + ".em$")) << name;
        EXPECT_FALSE(FileExists(inst.proc() + "/work/" + name + ".hdr.tmp")) << name;
    }
    EXPECT_EQ(inst.ReadFile(inst.programDir() + "/scantmp/other.vir/part1.txt"), "another scan\r\n");
    EXPECT_EQ(inst.ReadFile(inst.proc() + "/work/gone.em$"), "not a pair of the work folder\r\n");
    // The pair itself is whole where the banned-address hold put it.
    EXPECT_EQ(inst.ReadFile(inst.spool() + "/spam/bandip/cut.eml"), data);
    EXPECT_EQ(inst.ReadFile(inst.spool() + "/spam/bandip/cut.hdr"), env);
    const std::string back = inst.ReadFile(inst.spool() + "/xback.eml");
    EXPECT_TRUE(back.ends_with(other.substr(other.find("\r\n\r\n")))) << back;
    EXPECT_EQ(inst.ReadFile(inst.spool() + "/xback.hdr"), env + "brellumWt: 0\r\n");
}

// What start-up does about a kill's leftovers is logged before any worker
// runs: those lines reach the junk-mail log of global.CFG at its level, or
// the day's default log without global.CFG, after the head line of a new
// file. So does a start-up setting the service cannot use.
TEST(InterruptedE2E, StartUpLinesReachTheJunkMailLog) {
    struct Case {
        const char* what;
        const char* globalCfg;  // nullptr: no global.CFG
        bool warnings;          // level 20 and 30 lines kept
    } cases[] = {
        {"configured log", "LOGFILE Brellum/logs/junk.log\r\n", true},
        {"configured level", "LOGFILE Brellum/logs/junk.log\r\nLOGLEVEL ERROR\r\n", false},
        {"default log", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation inst;
        inst.WriteProductFile("Brellum.CFG", "HOMEREGION NOWHERE\r\n");
        if (c.globalCfg) inst.WriteProductFile("global.CFG", c.globalCfg);
        const std::string env = Installation::Envelope("Written", "alice@example.net", "bob@example.com");
        const std::string data = Installation::Message("alice@example.net", "bob@example.com", "Hello");
        // An envelope whose data file was handed back; a data file without
        // any envelope; a pair with the new data file of a cut rewrite.
        inst.WriteFile("spool/proc/work/moved.hdr", env);
        inst.WriteFile("spool/xmoved.eml", data);
        inst.WriteFile("spool/proc/work/lone.eml", data);
        inst.WriteFile("spool/proc/work/cut.eml", data);
        inst.WriteFile("spool/proc/work/cut.hdr", env);
        inst.WriteFile("spool/proc/work/cut.em$", data.substr(0, 20));

        RunResult r = inst.Run();
        ASSERT_EQ(r.exitCode, 0) << r.output;
        EXPECT_TRUE(FileExists(inst.spool() + "/xmoved.hdr"));
        std::vector<std::string> logs = inst.FilesIn(inst.productDir() + "/logs", c.globalCfg ? "junk.log" : "brl*.log");
        ASSERT_EQ(logs.size(), 1u);
        const std::string log = inst.ReadFile(inst.productDir() + "/logs/" + logs[0]);
        // The line that holds `start`, checked for the names it must give
        // (the folders are the platform's paths).
        auto logged = [&log](const std::string& start, std::vector<std::string> names) {
            const std::size_t at = log.find(start);
            if (at == std::string::npos) return false;
            const std::string line = log.substr(at, log.find('\n', at) - at);
            for (const std::string& n : names)
                if (line.find(n) == std::string::npos) return false;
            return true;
        };
        EXPECT_TRUE(logged("Half a pair in the work folder: ", {"lone.eml moved to ", "error", "lone.eml"})) << log;
        EXPECT_EQ(logged("Brellum v", {}), c.warnings);
        EXPECT_EQ(logged("Completed an interrupted move: ", {"moved.hdr to ", "xmoved.hdr"}), c.warnings);
        EXPECT_EQ(logged("Removed the new data file of an interrupted rewrite: ", {"cut.em$"}), c.warnings);
        EXPECT_EQ(logged("Specify home region not found. Set to default ARIN", {}), c.warnings);
        // The head line comes first.
        if (c.warnings) {
            EXPECT_LT(log.find("Brellum v"), log.find('\n')) << log;
        }
    }
}

// A kill between the two moves of a notification leaves its data file in
// the spool without an envelope. When the message comes round again, its
// notification completes that data file instead of being dropped beside it;
// a data file of that name that is another notification is left alone.
TEST(InterruptedE2E, ANotificationCutShortBetweenItsMovesIsCompleted) {
    Installation inst;
    inst.WriteProductFile("Brellum.CFG", "AUTOREVIEW ON\r\n");
    inst.WriteProductFile("spammers.txt", "@spam.test\r\n");
    inst.WriteProductFile("global.CFG", "LOGFILE Brellum/logs/junk.log\r\nSPAMMER fromfile " + inst.productDir() +
                                            "/spammers.txt x 5 0\r\n");
    inst.WriteProductFile("$default$.junkmail", "SPAMMER BOUNCEONLYIFYOUMUST\r\n");
    const std::string spam = "From: <seller@spam.test>\r\nTo: <bob@example.com>\r\nSubject: Offer\r\n\r\nBuy.\r\n";
    const std::string env = Installation::Envelope("Written", "seller@spam.test", "bob@example.com");
    auto bounce = [](const char* to) {
        return std::string("Message-Id: <1@localhost>\r\nDate: Fri, 18 Dec 2026 12:00:00 +0000\r\n"
                           "From: <postmaster@example.com>\r\nTo: <") +
               to + ">\r\nSubject: Undeliverable Mail\r\n\r\nDelivery Failed: the earlier round\r\n";
    };
    struct Case {
        const char* name;
        std::string earlier;  // the data file in the spool
        bool completed;
    } cases[] = {{"cut", bounce("seller@spam.test"), true}, {"other", bounce("someone@else.test"), false}};
    for (const Case& c : cases) {
        inst.WriteFile(std::string("spool/proc/work/") + c.name + ".eml", spam);
        inst.WriteFile(std::string("spool/proc/work/") + c.name + ".hdr", env);
        inst.WriteFile(std::string("spool/X0") + c.name + ".eml", c.earlier);
    }
    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = inst.spool() + "/X0" + c.name;
        EXPECT_EQ(inst.ReadFile(base + ".eml"), c.earlier);
        EXPECT_EQ(FileExists(base + ".hdr"), c.completed);
        if (c.completed) {
            EXPECT_EQ(inst.ReadFile(base + ".hdr"), "Written\r\npostmaster@example.com\r\nseller@spam.test\r\n");
        }
    }
    // The bounced messages are gone, and nothing of theirs is left in work.
    EXPECT_TRUE(inst.FilesIn(inst.proc() + "/work").empty());
    EXPECT_EQ(inst.FilesIn(inst.spool()), (std::vector<std::string>{"X0cut.eml", "X0cut.hdr", "X0other.eml"}));
}

// A kill between the two moves that bring a pair back from review leaves
// its data file in the queue and its envelope alone in review: the next
// pass brings the envelope after it, and the pair is handed back whole.
TEST(InterruptedE2E, AnEnvelopeLeftInReviewFollowsItsDataFile) {
    Installation inst;
    inst.WriteProductFile("Brellum.CFG", "AUTOREVIEW ON\r\n");
    inst.WriteFile("spool/proc/half.eml", Installation::Message("alice@example.net", "bob@example.com", "Hello"));
    inst.WriteFile("spool/proc/review/half.hdr", Installation::Envelope("Written", "alice@example.net", "bob@example.com"));

    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(FileExists(JoinPath(inst.spool(), "xhalf.eml")));
    EXPECT_TRUE(FileExists(JoinPath(inst.spool(), "xhalf.hdr")));
    EXPECT_TRUE(inst.FilesIn(inst.proc() + "/review").empty());
    EXPECT_TRUE(inst.FilesIn(inst.proc() + "/error").empty());
}

}  // namespace
