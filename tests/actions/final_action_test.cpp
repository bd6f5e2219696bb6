#include <string>

#include "action_fixture.h"
#include "actions/action_steps.h"
#include "actions/actions.h"
#include "junkmail/junkmail.h"
#include "support/failing_moves.h"
#include "text/limits.h"

namespace {

class FinalActionTest : public ActionFixture {
protected:
    // The base class must set up the installation and the context before the pair can be dropped.
    void SetUp() override {
        ActionFixture::SetUp();
        Drop(MakeEnvelope("s@remote.test", "bob@example.com"), MakeMessage("192.0.2.1"));
    }
    std::vector<std::string> In(const std::string& folder) const { return ListFiles(folder, "*"); }
    // Compared with a whole folder listing, so a stray extra file fails the test as well.
    const std::vector<std::string> kPair{"m1.eml", "m1.hdr"};
};

TEST_F(FinalActionTest, HoldGoesToTheCharsetVirusOrSpamFolder) {
    // Charset first, even with a virus found.
    ctx->bannedCharsetFound = 1;
    ctx->virusFlags = 1;
    ctx->xHeaderFlags = kXSender;
    // A copy of the envelope under the upper-case extension goes too.
    // (Where names ignore case, m1.HDR is the envelope itself.)
    if (!FileExists(inst.workDir() + "/m1.HDR")) {
        ASSERT_TRUE(WriteFileAtomic(inst.workDir() + "/m1.HDR", "copy\r\n"));
    }
    FinalAction(*ctx, kActionHold);
    EXPECT_EQ(ctx->passOn, 0);
    const std::string charset = inst.spoolDir() + "/charset";
    ASSERT_EQ(In(charset), kPair);
    EXPECT_TRUE(In(inst.workDir()).empty());
    // The header lines were added before the move.
    EXPECT_NE(Read(charset + "/m1.eml").find("\r\nX-Brellum-Sender: s@remote.test [192.0.2.1]\r\n"), std::string::npos);

    ctx = std::make_unique<MessageContext>();
    inst.PrepareContext(*ctx);
    Drop(MakeEnvelope("s@remote.test", "bob@example.com"), MakeMessage("192.0.2.1"));
    const std::string virus = inst.spoolDir() + "/virus";
    ctx->virusFlags = 1;
    ctx->virusQuarantineDir = virus;
    ctx->virusDataPath = virus + "/m1.eml";
    ctx->virusEnvelopePath = virus + "/m1.hdr";
    if (!FileExists(inst.workDir() + "/m1.HDR")) {
        ASSERT_TRUE(WriteFileAtomic(inst.workDir() + "/m1.HDR", "copy\r\n"));
    }
    FinalAction(*ctx, kActionHold);
    EXPECT_EQ(In(virus), kPair);
    EXPECT_TRUE(In(inst.workDir()).empty());

    ctx = std::make_unique<MessageContext>();
    inst.PrepareContext(*ctx);
    Drop(MakeEnvelope("s@remote.test", "bob@example.com"), MakeMessage("192.0.2.1"));
    FinalAction(*ctx, kActionHold);  // no HOLD action: the default spam folder
    EXPECT_EQ(In(inst.spoolDir() + "/spam"), kPair);
    EXPECT_TRUE(In(inst.workDir()).empty());
}

TEST_F(FinalActionTest, AFailedSpamHoldKeepsThePairInTheErrorFolder) {
    // A hold folder that cannot be made: below a plain file.
    inst.dir().Write("blocker", "x");
    // "blocker" is a plain file, so the folder "blocker/sub" cannot be created and the move must
    // fail. The message is then still not delivered, but both files have to turn up in the error
    // folder.
    ctx->holdDataPath = inst.root() + "/blocker/sub/m1.eml";
    ctx->holdEnvelopePath = inst.root() + "/blocker/sub/m1.hdr";
    FinalAction(*ctx, kActionHold);
    EXPECT_EQ(ctx->passOn, 0);
    EXPECT_EQ(In(inst.errorDir()), kPair);
    EXPECT_TRUE(Logged("ERROR: Could not move spam to hold!"));
}

// A hold move refused once (the spam hold does not retry; the virus hold
// retries only its data file): the pair goes to the error folder whole.
TEST_F(FinalActionTest, AHoldMoveRefusedOnceKeepsThePairTogether) {
    if (!FailingMoves::Supported()) GTEST_SKIP() << "needs seccomp";
    const struct {
        bool virus;
        const char* refused;
    } cases[] = {{false, "/spam/m1.eml"}, {false, "/spam/m1.hdr"}, {true, "/virus/m1.hdr"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        ctx = std::make_unique<MessageContext>();
        inst.PrepareContext(*ctx);
        Drop(MakeEnvelope("s@remote.test", "bob@example.com"), MakeMessage("192.0.2.1"));
        const std::string folder = inst.spoolDir() + (c.virus ? "/virus" : "/spam");
        if (c.virus) {
            ctx->virusFlags = 1;
            ctx->virusQuarantineDir = folder;
            ctx->virusDataPath = folder + "/m1.eml";
            ctx->virusEnvelopePath = folder + "/m1.hdr";
        }
        FailingMoves moves({{c.refused, 1}});
        ASSERT_TRUE(moves.Run([&] { FinalAction(*ctx, kActionHold); }));
        EXPECT_EQ(moves.tries(), 1);
        EXPECT_EQ(In(inst.errorDir()), kPair);
        EXPECT_TRUE(In(folder).empty());
        for (const std::string& name : In(inst.errorDir())) DeleteFile(JoinPath(inst.errorDir(), name));
    }
}

TEST_F(FinalActionTest, OnlyTheFirstAlertIsSentAndTheMessageIsDelivered) {
    // The first two lines define the tests and the other two give them their action.
    for (const char* line : {"T1 fromfile none x 1 0", "T2 fromfile none x 1 0", "T1 ALERT", "T2 ALERT"})
        ParseJunkMailLine(*ctx, line);
    ResetActionTable(*ctx, 0);
    // Both tests ask for an alert; the single pair X0m1 with the first template's subject shows
    // that the second one was not sent.
    ctx->tests[0].triggered = ctx->tests[1].triggered = 1;
    inst.WriteProductFile("T1alert.eml", "From: pm@example.com\r\nTo: %MAILFROM%\r\nSubject: first\r\n\r\nb\r\n");
    inst.WriteProductFile("T2alert.eml", "From: pm@example.com\r\nTo: %MAILFROM%\r\nSubject: second\r\n\r\nb\r\n");
    FinalAction(*ctx, kActionAlert);
    EXPECT_EQ(ctx->passOn, 1);
    ASSERT_EQ(ListFiles(inst.spoolDir(), "X*"), (std::vector<std::string>{"X0m1.eml", "X0m1.hdr"}));
    EXPECT_NE(Read(inst.spoolDir() + "/X0m1.eml").find("Subject: first\r\n"), std::string::npos);
    // The pair, and the note of its rewrite until the worker ends.
    EXPECT_EQ(In(inst.workDir()), (std::vector<std::string>{"m1.eml", "m1.eml.altered", "m1.hdr"}));
}

// The virus and charset holds try the data file's move every 2 seconds for
// 60 seconds: a move that goes through at the try at 60 seconds holds the
// pair; one refused then too logs the time-out and the pair goes to the
// error folder together.
TEST_F(FinalActionTest, HoldMovesRetryForSixtySeconds) {
    if (!FailingMoves::Supported()) GTEST_SKIP() << "needs seccomp";
    constexpr int kTries = kHoldRetryLimitMs / kHoldRetryMs + 1;  // at 0, 2, ..., 60 seconds
    for (const char* kind : {"virus-infected", "banned charset"}) {
        const bool charset = std::string(kind) == "banned charset";
        const std::string folder = inst.spoolDir() + (charset ? "/charset" : "/virus");
        const std::string retried = charset ? "ERROR: Could not banned charset E-mail!  Code: 13 0 Error String: ["
                                            : "ERROR: Could not move virus-infected E-mail!  Code: 13 0 Error String: [";
        const std::string timedOut = std::string("ERROR: Could not move ") + kind + " E-mail: Timed out!";
        for (int refused : {kTries - 1, kTries}) {
            SCOPED_TRACE(testing::Message() << kind << ", refused " << refused);
            DeleteFile(ctx->virusLogPath.view());
            ctx = std::make_unique<MessageContext>();
            inst.PrepareContext(*ctx);
            // The charset line names no log: it reaches only the event text.
            Globals().eventLogOn = 1;
            ctx->eventText = std::make_unique<FixedText<kEventTextWidth>>();
            Drop(MakeEnvelope("s@remote.test", "bob@example.com"), MakeMessage("192.0.2.1"));
            ctx->bannedCharsetFound = charset;
            ctx->virusFlags = 1;
            ctx->virusQuarantineDir = folder;
            ctx->virusDataPath = folder + "/m1.eml";
            ctx->virusEnvelopePath = folder + "/m1.hdr";
            FailingMoves moves({{folder + "/m1.eml", refused}});
            moves.SimulateTime();
            ASSERT_TRUE(moves.Run([&] { FinalAction(*ctx, kActionHold); }));
            const bool gaveUp = refused == kTries;
            EXPECT_EQ(moves.tries(), kTries);
            EXPECT_EQ(moves.simulatedMs(), kHoldRetryLimitMs);
            const std::string log = Log();
            auto count = [&](const std::string& text) {
                int n = 0;
                for (std::size_t at = text.find(retried); at != std::string::npos; at = text.find(retried, at + 1)) ++n;
                return n;
            };
            EXPECT_EQ(count(log), charset ? 0 : refused) << log;
            EXPECT_EQ(count(ctx->eventText->str()), refused);
            EXPECT_EQ(log.find(timedOut) != std::string::npos, gaveUp) << log;
            EXPECT_EQ(In(folder), gaveUp ? std::vector<std::string>{} : kPair);
            EXPECT_EQ(In(inst.errorDir()), gaveUp ? kPair : std::vector<std::string>{});
            EXPECT_TRUE(ListFiles(inst.workDir(), "m1.*").empty());
            for (const std::string& name : In(inst.errorDir())) DeleteFile(JoinPath(inst.errorDir(), name));
            for (const std::string& name : In(folder)) DeleteFile(JoinPath(folder, name));
        }
    }
    Globals().eventLogOn = 0;
}

}  // namespace
