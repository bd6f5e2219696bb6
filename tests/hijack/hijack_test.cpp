// The outgoing-spam filter inside this process: messages run through the
// whole worker pipeline, the relay monitor is run directly, and the counting
// windows follow a clock the tests move.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "hijack/hijack.h"
#include "hijack/hold_files.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "service/pipeline.h"
#include "support/failing_moves.h"
#include "support/install.h"
#include "text/limits.h"

namespace {

using Files = std::vector<std::string>;

// Milliseconds handed to the filter as its time. It sits at namespace scope because FakeClock
// takes no arguments, and it is atomic because one test runs a message on a second thread.
std::atomic<std::int64_t> fakeNow{0};
std::int64_t FakeClock() { return fakeNow.load(); }

// The clock counts milliseconds while the RELAYTHRESHOLD lines give their windows in minutes, so a
// window of 60 is 60 * 60000 = 3600000.
constexpr std::int64_t kMinute = 60000;

class HijackTest : public ::testing::Test {
protected:
    // The clock starts at 600000 instead of zero, which leaves room for entries dated in the past,
    // such as the console test's, 97000 ms before now.
    void SetUp() override {
        ASSERT_EQ(install.UseInThisProcess(), 1);
        fakeNow = 10 * kMinute;
        SetRelayClockForTests(FakeClock);
    }
    // The clock hook and the retry setting belong to the process, not to the fixture, so a test
    // that left them changed would alter the tests after it. The values 300 and 100 are tries and
    // milliseconds between them.
    void TearDown() override {
        SetRelayClockForTests(nullptr);
        SetHoldMoveRetriesForTests(300, 100);
    }

    // Replaces the whole file. Messages run afterwards go by the new settings, so a test may
    // change them halfway.
    void Config(const std::string& text) { install.WriteProductFile("Hijack.CFG", text); }

    // Runs one message through a worker, as the poller would.
    void Run(const std::string& name, const std::string& ip, const std::string& sender,
             const std::string& recipients, const std::vector<std::string>& facts = {}) {
        // The data file and its envelope share one base name, and both must exist before the
        // worker starts, which is given just the .eml path. A failing ASSERT in here leaves Run
        // but not the calling test.
        std::string data = JoinPath(install.workDir(), name + ".eml");
        ASSERT_TRUE(WriteFileAtomic(data, MakeMessage(ip, sender, "Subject " + name)));
        ASSERT_TRUE(WriteFileAtomic(JoinPath(install.workDir(), name + ".hdr"), MakeEnvelope(sender, recipients, facts)));
        // The running count and the pending flag are set before the call. ProcessMessage runs on
        // the calling thread, so the test can look at the folders as soon as Run returns.
        Globals().runningWorkers.fetch_add(1);
        Globals().argsPending = 1;
        WorkerArgs args;
        args.count = 2;
        args.values[0] = "brellumproc";
        args.values[1] = data.c_str();
        ProcessMessage(&args);
    }

    std::string Spool() const { return install.spoolDir(); }
    std::string Hold(int n) const { return JoinPath(JoinPath(install.spoolDir(), "spam"), "hold" + std::to_string(n)); }
    // Gives bare file names, not paths. Tests compare the result with fixed lists, so they also
    // depend on the order in which ListFiles returns names.
    Files In(const std::string& folder, const char* pattern = "*") const { return ListFiles(folder, pattern); }
    // Whether the read succeeded is not checked, so a log that does not exist yet simply lacks the
    // text searched for. The test that polls the log depends on this.
    std::string HijackLog() const {
        std::string text;
        ReadWholeFile(JoinPath(JoinPath(install.productDir(), "logs"), "hijack.log"), text);
        return text;
    }
    // Dereferences a pointer, so the statistics must exist by then. Each test here runs a message
    // before its first call.
    RelayStatistics& Stats() { return *Globals().relayStatistics; }
    // Keeps empty lines, but a final line feed adds no extra one: "a\n\nb\n" gives "a", "" and
    // "b". Without a final line feed the rest of the text becomes the last line.
    static std::vector<std::string> LinesOf(const std::string& text) {
        std::vector<std::string> lines;
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t lf = text.find('\n', pos);
            lines.push_back(text.substr(pos, lf - pos));
            pos = lf == std::string::npos ? text.size() : lf + 1;
        }
        return lines;
    }

    // googletest builds a new fixture object for each test, so each gets a TestInstall of its own.
    TestInstall install;
};

// With limits of 3 and 6, a count equal to the limit still passes that threshold. m1 to m3 go out,
// m4 to m6 wait in hold1, and m7, the seventh, takes the waiting three with it into hold2.
TEST_F(HijackTest, PastThresholdOneHeldInHold1AndPastTwoEverythingMovesToHold2) {
    Config("RELAYTHRESHOLD1 5 3\r\nRELAYTHRESHOLD2 60 6\r\n");
    for (int i = 1; i <= 5; ++i) Run("m" + std::to_string(i), "192.0.2.7", "a@remote.test", "r@far.test");
    // A message that passed lies in the spool with "x" before its name.
    EXPECT_EQ(In(Spool(), "x*.eml"), (Files{"xm1.eml", "xm2.eml", "xm3.eml"}));
    Files held = In(Hold(1));
    ASSERT_EQ(held.size(), 4u);
    // A held name is made of the sender's IP, "IP.", a hexadecimal part, the message name and the
    // extension. The message name at the end lets other tests find a held pair by "*m1.*".
    std::regex name(R"(192\.0\.2\.7IP\.[0-9a-f]+\.m[45]\.(eml|hdr))");
    for (const std::string& f : held) EXPECT_TRUE(std::regex_match(f, name)) << f;

    Run("m6", "192.0.2.7", "a@remote.test", "r@far.test");
    // The sixth message is not over the limit of 6, so m4, m5 and m6 make three pairs in hold1.
    EXPECT_EQ(In(Hold(1)).size(), 6u);
    Run("m7", "192.0.2.7", "a@remote.test", "r@far.test");
    EXPECT_TRUE(In(Hold(1)).empty());
    // These are m4 to m7. Data files and envelopes are counted apart, so a pair torn in the move
    // would show up.
    EXPECT_EQ(In(Hold(2), "*.eml").size(), 4u);
    EXPECT_EQ(In(Hold(2), "*.hdr").size(), 4u);
    Run("m8", "192.0.2.7", "a@remote.test", "r@far.test");
    EXPECT_EQ(In(Hold(2), "*.eml").size(), 5u);
    // Messages that left before the threshold was crossed are not called back.
    EXPECT_EQ(In(Spool(), "x*.eml").size(), 3u);
    EXPECT_TRUE(In(install.workDir()).empty());

    std::string log = HijackLog();
    EXPECT_NE(log.find("Outgoing from 192.0.2.7:       OK."), std::string::npos) << log;
    EXPECT_NE(log.find("Outgoing from 192.0.2.7:       Sent over 3 E-mails within 5 minutes; quarantining to hold1."),
              std::string::npos);
    EXPECT_NE(log.find("Outgoing from 192.0.2.7:      ; threshold 1 reached; holding temporarily."), std::string::npos);
    EXPECT_NE(log.find("Outgoing from 192.0.2.7:       Sent over 6 E-mails within 60 minutes; quarantining to hold2."),
              std::string::npos);
    EXPECT_NE(log.find("threshold 2 reached; SPAM: HOLDING PERMANENTLY"), std::string::npos);
    EXPECT_NE(log.find("r@far.test is not local."), std::string::npos);
}

// m1 passes, m2 goes to hold1, and m3 exceeds the limit of 2 and moves both to hold2. m4 follows
// it there, which makes three held messages but still one notice.
TEST_F(HijackTest, ThresholdTwoNotifiesOncePerSender) {
    Config("RELAYTHRESHOLD1 5 1\r\nRELAYTHRESHOLD2 60 2\r\nHIJNOTIFY ON\r\n");
    install.WriteProductFile("HijackNotify.eml",
                             "From: postmaster@example.com\r\nTo: admin@example.com\r\nSubject: Relay stopped\r\n"
                             "\r\nA sender was held.\r\n");
    for (int i = 1; i <= 4; ++i) Run("m" + std::to_string(i), "192.0.2.12", "a@remote.test", "r@far.test");
    EXPECT_EQ(In(Hold(2), "*.eml").size(), 3u);
    // The notice takes the name of the message that crossed the limit, with "X0" in front. A
    // second notice, for m4, would appear in this list as X0m4.
    Files sent = In(Spool(), "X0*");
    ASSERT_EQ(sent, (Files{"X0m3.eml", "X0m3.hdr"}));
    std::string envelope = install.dir().Read("spool/X0m3.hdr");
    // The notice's recipient comes from the To line of HijackNotify.eml, the one place where this
    // address is written.
    EXPECT_NE(envelope.find("admin@example.com"), std::string::npos) << envelope;
    EXPECT_NE(install.dir().Read("spool/X0m3.eml").find("Subject: Relay stopped"), std::string::npos);
}

// The count grows by remote recipients, not by messages. Mail to local users alone does not even
// create an entry for its sender.
TEST_F(HijackTest, RemoteRecipientsAreCountedAndIncomingMailChangesNothing) {
    Config("RELAYTHRESHOLD1 5 3\r\nRELAYTHRESHOLD2 60 100\r\n");
    Run("in", "192.0.2.8", "a@remote.test", "u1@example.com,u2@example.com");
    EXPECT_EQ(Stats().relayCount, 0);
    EXPECT_NE(HijackLog().find("Incoming from 192.0.2.8:       OK."), std::string::npos);
    Run("two", "192.0.2.8", "a@remote.test", "r1@far.test,u1@example.com,r2@far.test");
    ASSERT_EQ(Stats().relayCount, 1);
    EXPECT_EQ(Stats().relayTable[0].relayed, 2u);
    Run("more", "192.0.2.8", "a@remote.test", "r1@far.test,r2@far.test");
    // The held message is counted as well: 2 + 2 = 4, which is over the limit of 3.
    EXPECT_EQ(Stats().relayTable[0].relayed, 4u);
    EXPECT_EQ(In(Spool(), "x*.eml"), (Files{"xin.eml", "xtwo.eml"}));
    EXPECT_EQ(In(Hold(1), "*.eml").size(), 1u);
}

// Threshold 1 allows a single message, so the second of each four would be held if the case's
// exemption did not work. In the last case the missing RELAYTHRESHOLD2 turns the filter off, and
// mail flows instead of being stopped.
TEST_F(HijackTest, AllowListsAndMissingThresholds) {
    struct Case {
        const char* config;
        const char* ip;
        std::vector<std::string> facts;
        const char* logText;
    };
    const Case cases[] = {
        {"RELAYTHRESHOLD2 60 2\r\nALLOWIP 192.168.\r\n", "192.168.4.4", {}, "Allowing IP address 192.168.4.4."},
        {"RELAYTHRESHOLD2 60 2\r\nALLOWADDR boss@\r\n", "192.0.2.91", {"auth: boss@example.com"},
         "Allowing outgoing E-mail with return address of boss@example.com."},
        {"RELAYTHRESHOLD2 60 2\r\nALLOWADDR tool\r\n", "192.0.2.92", {"auth: tool-account"},
         "Allowing outgoing E-mail with authenticated user tool-account."},
        {"# no second threshold\r\n", "192.0.2.93", {},
         "ERROR: One of thresholds is invalid (less than 1); disabling Brellum Hijack."},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        Config(std::string("RELAYTHRESHOLD1 5 1\r\n") + c.config);
        // Gives each case names of its own, such as c1m0 to c1m3, so that the pattern below does
        // not count messages left in the spool by earlier cases.
        std::string prefix = "c" + std::to_string(++k) + "m";
        for (int i = 0; i < 4; ++i) Run(prefix + std::to_string(i), c.ip, "boss@example.com", "r@far.test", c.facts);
        EXPECT_EQ(In(Spool(), ("x" + prefix + "*.eml").c_str()).size(), 4u);
        // The log is shared by the cases, which is why each looks for a text with its own address,
        // user or error in it.
        EXPECT_NE(HijackLog().find(c.logText), std::string::npos);
    }
    EXPECT_TRUE(In(Hold(1)).empty());
}

TEST_F(HijackTest, AClaimedSenderAloneIsNotAllowed) {
    // Anybody can put an allowed address into MAIL FROM.
    Config("RELAYTHRESHOLD1 5 1\r\nRELAYTHRESHOLD2 60 100\r\nALLOWADDR boss@example.com\r\n");
    // The sender equals the ALLOWADDR entry, but the envelope has no "auth:" fact as in the test
    // above. So the limit of 1 applies: the first message passes and the other two are held.
    for (int i = 0; i < 3; ++i) Run("m" + std::to_string(i), "192.0.2.9", "boss@example.com", "r@far.test");
    EXPECT_EQ(In(Spool(), "x*.eml").size(), 1u);
    EXPECT_EQ(In(Hold(1), "*.eml").size(), 2u);
}

TEST_F(HijackTest, ByAddressSendersBehindOneAddressCountApart) {
    Config("RELAYTHRESHOLD1 5 2\r\nRELAYTHRESHOLD2 60 100\r\nHIJADDR ON\r\n");
    for (int i = 0; i < 2; ++i) {
        Run("a" + std::to_string(i), "192.0.2.20", "alice@remote.test", "r@far.test");
        Run("b" + std::to_string(i), "192.0.2.20", "bob@remote.test", "r@far.test");
    }
    // Alice and Bob stand at 2 each, which is not yet over the limit.
    EXPECT_EQ(In(Spool(), "x*.eml").size(), 4u);
    ASSERT_EQ(Stats().relayCount, 2);
    EXPECT_EQ(Stats().relayTable[0].key.str(), "alice@remote.test");
    Run("a2", "192.0.2.20", "alice@remote.test", "r@far.test");
    // Alice's third message is held while Bob's count stays as it was.
    EXPECT_EQ(In(Hold(1), "*.eml").size(), 1u);
    EXPECT_NE(HijackLog().find("(SENDER: alice@remote.test) Sent over 2 E-mails within 5 minutes; quarantining to hold1."),
              std::string::npos);
    // Mail without a sender is counted too, not given a new entry each time.
    Run("n0", "192.0.2.20", "", "r@far.test");
    Run("n1", "192.0.2.20", "", "r@far.test");
    // Alice, Bob and one entry with an empty key, shared by n0 and n1.
    EXPECT_EQ(Stats().relayCount, 3);
    // That entry's empty key is no start of another sender.
    Run("c0", "192.0.2.20", "carol@remote.test", "r@far.test");
    ASSERT_EQ(Stats().relayCount, 4);
    EXPECT_EQ(Stats().relayTable[3].key.str(), "carol@remote.test");
    // One each for n0 and n1. A comparison by beginnings would match the empty key with any
    // sender, and carol's message would raise this to 3.
    EXPECT_EQ(Stats().relayTable[2].relayed, 2u);
}

// The first sender stops at 4 messages, which is over the first limit of 2 but not over the second
// of 4, so m3 and m4 wait in hold1. The other sender's fifth message exceeds 4 and takes b3 and b4
// along to hold2.
TEST_F(HijackTest, MonitorReleasesAfterTheWindowButNeverThresholdTwo) {
    Config("RELAYTHRESHOLD1 5 2\r\nRELAYTHRESHOLD2 60 4\r\n");
    for (int i = 1; i <= 4; ++i) Run("m" + std::to_string(i), "192.0.2.30", "a@remote.test", "r@far.test");
    for (int i = 1; i <= 5; ++i) Run("b" + std::to_string(i), "192.0.2.31", "b@remote.test", "r@far.test");
    ASSERT_EQ(In(Hold(1)).size(), 4u);  // m3, m4
    ASSERT_EQ(In(Hold(2)).size(), 6u);  // b3, b4, b5
    // A name already taken in the spool: the pair moves under one new name.
    ASSERT_TRUE(WriteFileAtomic(JoinPath(Spool(), "m4.hdr"), "other\r\n"));

    RunRelayMonitor();  // the window is not over yet
    EXPECT_EQ(In(Hold(1)).size(), 4u);
    // The monitor still has work while messages wait in hold1, so the request for it stays set.
    EXPECT_EQ(Globals().monitorWanted.load(), 1);

    // Six minutes outlast the first window of 5 but not the second of 60.
    fakeNow += 6 * kMinute;
    RunRelayMonitor();
    EXPECT_TRUE(In(Hold(1)).empty());
    // Released messages return under their own names, without the "x". For m4 the character before
    // the extension goes from '4' to '5', and the data file takes the new name too, though m4.eml
    // was free, because a pair has to share one base name.
    EXPECT_EQ(In(Spool(), "m*"), (Files{"m3.eml", "m3.hdr", "m4.hdr", "m5.eml", "m5.hdr"}));
    // The file that already had the name must not be overwritten by the release.
    EXPECT_EQ(install.dir().Read("spool/m4.hdr"), "other\r\n");
    EXPECT_NE(install.dir().Read("spool/m5.hdr").find("r@far.test"), std::string::npos);
    EXPECT_EQ(In(Hold(2)).size(), 6u);
    // The released sender's entry is gone and may start again from zero. The one past threshold 2
    // stays in the table.
    ASSERT_EQ(Stats().relayCount, 1);
    EXPECT_EQ(Stats().relayTable[0].ip, (192u << 24) | (2u << 8) | 31u);

    // Ten times the second window, so what keeps b3 to b5 in hold2 is the state of their sender
    // and not a window still running.
    fakeNow += 600 * kMinute;
    RunRelayMonitor();
    EXPECT_EQ(Stats().relayCount, 1);
    EXPECT_EQ(In(Hold(2)).size(), 6u);
}

// A released message whose move is refused is tried again with the
// character before its extension raised, both files under one name. The
// raise runs out at '~' before the 100 rounds; a file that has to follow its
// partner's name is tried for all 100. A message that cannot go back whole
// stays in hold1.
TEST_F(HijackTest, ReleaseRoundsAtTheirEdges) {
    // Refusing chosen moves depends on a kernel feature, so the test is skipped where that is
    // missing.
    if (!FailingMoves::Supported()) GTEST_SKIP() << "needs seccomp";
    // "m3" raised from '3' to '~', passing over '\\'.
    int names = 0;
    // '3' is 51 and '~' is 126, which makes 76 characters, or 75 names without the backslash.
    for (char c = '3'; c <= '~'; ++c) names += c != '\\';
    ASSERT_LT(names, kRelayReleaseTries);
    struct Case {
        const char* what;
        // How many moves of the data file and of the envelope are refused before one is let
        // through.
        int dataRefused, envelopeRefused;
        Files spool;  // the pair's names there; none: still in hold1
    } cases[] = {
        {"both refused until the last raised name", names - 1, names - 1, {"m~.eml", "m~.hdr"}},
        {"both refused under every name", names, names, {}},
        {"the envelope refused once", 0, 1, {"m3.eml", "m3.hdr"}},
        {"the envelope refused until the last round", 0, kRelayReleaseTries - 1, {"m3.eml", "m3.hdr"}},
        {"the envelope refused every round", 0, kRelayReleaseTries, {}},
    };
    Config("RELAYTHRESHOLD1 5 2\r\nRELAYTHRESHOLD2 60 4\r\n");
    int sender = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ip = "192.0.2." + std::to_string(60 + sender++);
        for (int i = 1; i <= 3; ++i) Run("m" + std::to_string(i), ip, "a@remote.test", "r@far.test");
        ASSERT_EQ(In(Hold(1)).size(), 2u);  // m3
        fakeNow += 6 * kMinute;
        // Moves are told apart by how the file name ends. The order here gives the index for
        // tries(): 0 is the data file, 1 the envelope.
        FailingMoves moves({{".eml", c.dataRefused}, {".hdr", c.envelopeRefused}});
        ASSERT_TRUE(moves.Run([] { RunRelayMonitor(); }));
        // A successful release needs one try more than were refused. After a failure the number of
        // tries equals the refusals, which shows that the monitor stopped there.
        EXPECT_EQ(moves.tries(1), c.spool.empty() ? c.envelopeRefused : c.envelopeRefused + 1);
        EXPECT_EQ(In(Spool(), "m*"), c.spool);
        // In the last case the data file had already reached the spool, so finding two files here
        // means it was taken back to hold1.
        EXPECT_EQ(In(Hold(1)).size(), c.spool.empty() ? 2u : 0u);
        // The next case uses the same message names. A leftover m3 in the spool would force a
        // raised name and spoil the expected lists.
        for (const std::string& name : In(Spool(), "*m*")) DeleteFile(JoinPath(Spool(), name));
        for (const std::string& name : In(Hold(1))) DeleteFile(JoinPath(Hold(1), name));
    }
}

// The monitor has to take the window from the settings of the latest message. With those of the
// first one, which had no configuration, m2 would have no window of 2 minutes to wait for.
TEST_F(HijackTest, ExpiryFollowsTheSettingsInForceNow) {
    // No Hijack.CFG at the first message: its settings cannot decide.
    Run("first", "192.0.2.40", "a@remote.test", "r@far.test");
    Config("RELAYTHRESHOLD1 2 1\r\nRELAYTHRESHOLD2 60 100\r\n");
    Run("m1", "192.0.2.40", "a@remote.test", "r@far.test");
    Run("m2", "192.0.2.40", "a@remote.test", "r@far.test");
    // Just m2 is held, so the message sent without a configuration was not counted. Otherwise m1
    // would already have been over the limit of 1.
    ASSERT_EQ(In(Hold(1), "*.eml").size(), 1u);
    // Past the configured window of 2 minutes.
    fakeNow += 3 * kMinute;
    RunRelayMonitor();
    EXPECT_TRUE(In(Hold(1)).empty());
    EXPECT_EQ(In(Spool(), "m2.*"), (Files{"m2.eml", "m2.hdr"}));
}

// The limits of 100 and 200 keep m1 from being held. It is run to create the statistics and to
// supply the one line in the list of messages.
TEST_F(HijackTest, ConsoleListsTheTenHighestSendersInOrder) {
    Config("RELAYTHRESHOLD1 5 100\r\nRELAYTHRESHOLD2 60 200\r\n");
    Run("m1", "192.0.2.50", "a@remote.test", "r@far.test");
    {
        // This context exists just to log a virus line under the name v1, without running a
        // message.
        MessageContext ctx;
        install.PrepareContext(ctx);
        ctx.messageName = "v1";
        LogVirusLine(ctx, kLineNormal, 30, "Virus found in v1");
    }
    RelayStatistics& s = Stats();
    // Drops the entry made by m1, so that the table holds exactly the twelve senders written
    // below.
    s.relayCount = 0;
    for (int i = 1; i <= 12; ++i) {
        RelayEntry& e = s.relayTable[s.relayCount++];
        e.ip = (10u << 24) | static_cast<std::uint32_t>(i);
        // Sender i relayed i messages, except that the fifth has a six-digit count, which fills
        // its column completely. Out of table order, it must still come first.
        e.relayed = static_cast<std::uint32_t>(i == 5 ? 123456 : i);
        e.windowStart = fakeNow.load() - (90 * 1000 + 7000);  // 1:37 ago
        e.state = i == 5 ? (kRelayThreshold1 | kRelayThreshold2) : 0;
    }
    RunRelayMonitor();
    std::string console;
    ASSERT_TRUE(ReadWholeFile(JoinPath(install.productDir(), "console.txt"), console));
    const std::vector<std::string> lines = LinesOf(console);
    // Four heading lines, one message, one virus line and ten senders.
    ASSERT_GE(lines.size(), 4u + 1 + 1 + 10) << console;
    // Virus stays 0 although a virus line was logged, because this number comes from the flags of
    // finished messages. Relay High is the largest count in the table.
    EXPECT_EQ(lines[0], "1\t[Spam: 0\tVirus: 0]\tRelay High: 123456 ");
    EXPECT_EQ(lines[1] + lines[2] + lines[3], "");
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(\d\d:\d\d:\d\d O   r@far.test a@remote.test Subject m1)")))
        << lines[4];
    EXPECT_NE(console.find(" v1  Virus found in v1\n"), std::string::npos) << console;
    const std::size_t table = lines.size() - 10;
    // The "12" is not a number but the marks of thresholds 1 and 2, both set for this sender. The
    // age of 1:37 is shown rounded down, as 01:30.
    EXPECT_EQ(lines[table], "10.0.0.5         12 relayed123456 E-mails [time: 01:30]");
    EXPECT_EQ(lines[table + 1], "10.0.0.12           relayed    12 E-mails [time: 01:30]");
    EXPECT_EQ(lines[table + 9], "10.0.0.3            relayed     3 E-mails [time: 01:30]");
    // The line before the ten is not a sender, so there is no eleventh.
    EXPECT_EQ(lines[table - 1].find("10.0.0."), std::string::npos);
}

// m0 creates the statistics and is message number one. The hundred that follow push it out of the
// list, while the total goes on counting to 101.
TEST_F(HijackTest, StatisticsKeepTheLastHundredMessages) {
    Run("m0", "192.0.2.60", "a@remote.test", "u@example.com");
    for (int i = 1; i <= 100; ++i) {
        auto ctx = std::make_unique<MessageContext>();
        ctx->sender = "s" + std::to_string(i) + "@remote.test";
        // One message carries both flags and must raise both counters by one.
        ctx->messageFlags = i == 100 ? (kMsgVirusFound | kMsgJunkFired) : 0;
        UpdateRelayStatistics(*ctx);
    }
    RelayStatistics& s = Stats();
    EXPECT_EQ(s.messagesProcessed, 101u);
    // The list is ordered from oldest to newest, so s1 comes first once m0 has dropped out.
    EXPECT_EQ(s.recentMessages[0].sender.str(), "s1@remote.test");
    EXPECT_EQ(s.recentMessages[99].sender.str(), "s100@remote.test");
    EXPECT_EQ(s.virusMessages, 1u);
    EXPECT_EQ(s.spamMessages, 1u);
}

// More messages and virus lines than the statistics keep: the console lists
// the ten newest of each, oldest first, and a virus line is cut at 127
// characters whatever its head and text.
TEST_F(HijackTest, ConsoleListsTheNewestAfterMoreThanAHundredRecords) {
    Run("m0", "192.0.2.80", "a@remote.test", "r@far.test");
    const std::string longHead(130, 'h');
    const std::string longText(200, 't');
    for (int i = 1; i <= 250; ++i) {
        const std::string n = std::to_string(i);
        auto ctx = std::make_unique<MessageContext>();
        ctx->sender = "s" + n + "@remote.test";
        ctx->recips[0].address = "r" + n + "@far.test";
        ctx->subject = "subject " + n;
        UpdateRelayStatistics(*ctx);
        // Three records among the last ten try the cut at 127: a short head with a long text, a
        // head that is too long by itself, and a head of 126 that leaves room for just the space
        // after it.
        if (i == 245)
            RecordVirusLogLine("v" + n, longText);
        else if (i == 246)
            RecordVirusLogLine(longHead, "Virus found in v" + n);
        else if (i == 247)
            RecordVirusLogLine(std::string(126, 'h'), "Virus found in v" + n);
        else
            RecordVirusLogLine("v" + n, "Virus found in v" + n);
    }
    RunRelayMonitor();
    std::string console;
    ASSERT_TRUE(ReadWholeFile(JoinPath(install.productDir(), "console.txt"), console));
    const std::vector<std::string> lines = LinesOf(console);
    ASSERT_GE(lines.size(), 4u + 10 + 10) << console;
    // m0 and the 250 messages of the loop. The count of all messages is not limited by the number
    // of records kept.
    EXPECT_EQ(lines[0], "251\t[Spam: 0\tVirus: 0]\tRelay High: 0 ");
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(241 + i);
        const std::string tail = " O   r" + n + "@far.test s" + n + "@remote.test subject " + n;
        // The 8 characters in front are the time of day as hh:mm:ss. It depends on when the test
        // runs, so its length is checked and not its digits.
        EXPECT_TRUE(lines[4 + i].size() == 8 + tail.size() && lines[4 + i].ends_with(tail)) << lines[4 + i];
    }
    // Four heading lines and ten messages come before, so the virus lines are numbers 14 to 23.
    std::vector<std::string> virus(lines.begin() + 14, lines.begin() + 24);
    std::vector<std::string> expected;
    for (int i = 241; i <= 250; ++i) expected.push_back("v" + std::to_string(i) + " Virus found in v" + std::to_string(i));
    // Index 4 is record 245, as the list starts at 241. "v245 " has 5 characters, which leaves 122
    // for the text.
    expected[4] = "v245 " + std::string(122, 't');
    expected[5] = std::string(127, 'h');
    expected[6] = std::string(126, 'h') + " ";
    EXPECT_EQ(virus, expected);
}

// m0 makes the first entry and the loop fills up to 4999. The next new sender finds the table
// full, which clears out everyone not past threshold 2.
TEST_F(HijackTest, AFullTableKeepsThePermanentlyHeld) {
    Config("RELAYTHRESHOLD1 5 1\r\nRELAYTHRESHOLD2 60 2\r\n");
    Run("m0", "192.0.2.70", "a@remote.test", "r@far.test");
    RelayStatistics& s = Stats();
    for (int i = s.relayCount; i < kRelayTableSize - 1; ++i) {
        RelayEntry& e = s.relayTable[s.relayCount++];
        e.ip = static_cast<std::uint32_t>(i + 1000);
        e.relayed = 5;
        // The remainder is 0 for i = 1000, 2000, 3000 and 4000, so four entries are held for good
        // and must survive the clearing.
        e.state = i % 1000 == 0 ? (kRelayThreshold2 | kRelayThreshold2Logged) : kRelayThreshold1;
    }
    Run("new", "192.0.2.71", "a@remote.test", "r@far.test");
    EXPECT_NE(HijackLog().find("Hit maximum of 5000 IPs in list..."), std::string::npos);
    // The new sender does not get an entry on this occasion, otherwise there would be five. Its
    // message passes uncounted, as the spool shows below.
    EXPECT_EQ(s.relayCount, 4);
    for (int i = 0; i < s.relayCount; ++i) EXPECT_TRUE(s.relayTable[i].state & kRelayThreshold2);
    EXPECT_EQ(In(Spool(), "xnew.eml"), (Files{"xnew.eml"}));
}

// The worker waits between tries without holding the global lock, so that other workers can log
// and go on. The test takes that lock from outside while the tries are running.
TEST_F(HijackTest, AMoveThatKeepsFailingLetsOthersLogAndEndsInTheErrorFolder) {
    Config("RELAYTHRESHOLD1 5 1\r\nRELAYTHRESHOLD2 60 100\r\n");
    Run("m0", "192.0.2.80", "a@remote.test", "r@far.test");
    // A file where the hold folder should be: every move into it fails.
    ASSERT_TRUE(WriteFileAtomic(Hold(1), "not a folder"));
    // Fifty retries, 100 ms apart, keep the worker busy for about 5 seconds. That is long enough
    // to catch it in the middle and far shorter than the usual 300.
    SetHoldMoveRetriesForTests(50, 100);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        Run("m1", "192.0.2.80", "a@remote.test", "r@far.test");
        done = true;
    });
    // This limit uses real time, because fakeNow stands still during the test.
    std::int64_t until = TickMs() + 20000;
    while (HijackLog().find("threshold 1 reached; holding temporarily") == std::string::npos && TickMs() < until)
        SleepMs(10);
    // If the worker held the lock while retrying, this call would wait until it had finished. Then
    // done would be set or m1.eml gone from the work folder, and stillRetrying would be false.
    LockGlobal();
    bool stillRetrying = !done.load() && FileExists(JoinPath(install.workDir(), "m1.eml"));
    UnlockGlobal();
    // The thread has to be joined before the test can end, since destroying a joinable std::thread
    // terminates the program.
    worker.join();
    EXPECT_TRUE(stillRetrying);
    EXPECT_EQ(In(install.errorDir()), (Files{"m1.eml", "m1.hdr"}));
    EXPECT_NE(HijackLog().find("Hijack File Move Error # 4"), std::string::npos);
}

// Moves into hold1 get a first try and 300 more, 100 ms apart, and moves
// into the error folder 100 tries, 10 ms apart (on the simulated clock). A pair that
// cannot be held goes to the error folder whole; one that cannot go there
// either stays whole in the work folder.
TEST_F(HijackTest, HoldAndErrorFolderMovesAtTheirLastTry) {
    if (!FailingMoves::Supported()) GTEST_SKIP() << "needs seccomp";
    constexpr int kHoldTries = kRelayHoldMoveTries + 1;
    // Where the pair has to be found when the worker is done with it.
    enum Where { kHeld, kInError, kInWork };
    struct Case {
        const char* what;
        int holdRefused, errorRefused;
        Where where;
        const char* logged;
    } cases[] = {
        {"held at the last try", kHoldTries - 1, 0, kHeld, nullptr},
        {"refused every try", kHoldTries, 0, kInError, "Hijack File Move Error # 4"},
        {"in the error folder at its last try", kHoldTries, kErrorFolderMoveTries - 1, kInError, nullptr},
        {"refused there too", kHoldTries, kErrorFolderMoveTries, kInWork, "Couldn't move file from "},
    };
    Config("RELAYTHRESHOLD1 5 1\r\nRELAYTHRESHOLD2 60 100\r\n");
    const Files pair{"m1.eml", "m1.hdr"};
    int sender = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ip = "192.0.2." + std::to_string(90 + sender++);
        // Uses up the limit of 1 for this address, so that m1 is the message to be held.
        Run("m0", ip, "a@remote.test", "r@far.test");
        // The hold name ends in ".m1.eml"; the error folder's in "/m1.eml".
        FailingMoves moves({{".m1.eml", c.holdRefused}, {"error/m1.eml", c.errorRefused}});
        moves.SimulateTime();
        ASSERT_TRUE(moves.Run([&] { Run("m1", ip, "a@remote.test", "r@far.test"); }));
        // When the refusals reach the limit, the smaller value is the limit itself: 301 refusals
        // give 301 tries, not 302.
        EXPECT_EQ(moves.tries(0), std::min(c.holdRefused + 1, kHoldTries));
        // A pair that was held must not touch the error folder, so there are no tries. If the
        // error folder takes it at once, there is one.
        EXPECT_EQ(moves.tries(1), c.where == kHeld ? 0 : std::min(c.errorRefused + 1, kErrorFolderMoveTries));
        EXPECT_EQ(In(Hold(1), "*m1.*").size(), c.where == kHeld ? 2u : 0u);
        auto pairIn = [&](const std::string& folder) {
            Files found;
            for (const std::string& name : pair)
                if (FileExists(JoinPath(folder, name))) found.push_back(name);
            return found;
        };
        // Only moves of the data file are refused, so a full pair here or in the work folder shows
        // that the envelope was not left behind on its own.
        EXPECT_EQ(pairIn(install.errorDir()), c.where == kInError ? pair : Files{});
        EXPECT_EQ(pairIn(install.workDir()), c.where == kInWork ? pair : Files{});
        if (c.logged) {
            EXPECT_NE(HijackLog().find(c.logged), std::string::npos) << HijackLog();
        }
        // Both names come back in the next case, so their files are removed from each folder they
        // may have reached.
        for (const std::string& folder : {Hold(1), install.errorDir(), install.workDir(), Spool()})
            for (const char* pattern : {"*m0.*", "*m1.*"})
                for (const std::string& name : In(folder, pattern)) DeleteFile(JoinPath(folder, name));
    }
}

TEST_F(HijackTest, ConfigurationWords) {
    // The last line has 1023 characters before its ALLOWIP. A reader that takes 1023 characters at
    // a time would see that word at the start of the next piece and accept an entry out of a
    // remark.
    Config("LOGLEVEL BOGUS\r\nHIJNOTIFY ON\r\nHIJADDR ON\r\nLOG_OK NONE\r\n"
           "RELAYTHRESHOLD1 99999999 3\r\nRELAYTHRESHOLD2 60 4\r\nALLOWIP\r\n# ALLOWIP 1.\r\n"
           "# " + std::string(1021, 'x') + "ALLOWIP 2.\r\n");
    auto ctx = std::make_unique<MessageContext>();
    install.PrepareContext(*ctx);
    EXPECT_EQ(LoadHijackConfiguration(*ctx), 1);
    // An unknown word for the level gives the most detailed logging, with a warning, and does not
    // stop the configuration from loading.
    EXPECT_EQ(Globals().hijackLogLevel, 100);
    EXPECT_EQ(ctx->hijackNotify, 1);
    EXPECT_EQ(ctx->hijackByAddress, 1);
    // LOG_OK NONE clears this switch, yet the warning and the CFG lines checked below are still
    // written.
    EXPECT_EQ(ctx->logHijackOn, 0);
    // 99999999 minutes are about 6 * 10^12 ms, more than 32 bits can hold, so the window stays at
    // the largest int instead of wrapping to a small or negative one.
    EXPECT_EQ(ctx->relayWindow1Ms, 2147483647);
    EXPECT_EQ(ctx->relayLimit2, 4);
    EXPECT_EQ(ctx->relayWindow2Ms, 3600000);
    // Neither the ALLOWIP without a value nor the two inside remarks make an entry. An empty entry
    // would be a beginning of every address.
    EXPECT_EQ(ctx->allowedIpCount, 0);
    std::string log = HijackLog();
    EXPECT_NE(log.find("Warning: Log Level in CFG file invalid; setting to debug level."), std::string::npos);
    EXPECT_NE(log.find("CFG: Setting relay threshold2 to 4 E-mails in 3600000ms"), std::string::npos);
    EXPECT_NE(log.find("CFG: Setting HIJADDR = ON"), std::string::npos);

    DeleteFile(JoinPath(install.productDir(), "Hijack.CFG"));
    auto other = std::make_unique<MessageContext>();
    // Without the file the function returns 0 and the filter's bit is not set, so mail goes on
    // unfiltered.
    EXPECT_EQ(LoadHijackConfiguration(*other), 0);
    EXPECT_EQ(other->enabledFilters & kFilterHijack, 0);
}

}  // namespace
