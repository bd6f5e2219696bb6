/*
 * Follows a message through its last step, where the chosen action decides what becomes of the
 * pair. Each test starts with one pair in the work folder, sets the findings on the context by
 * hand and then calls FinalAction. The results are read from the folders and from passOn: a hold
 * moves the pair away and stops delivery, while an alert sends a notice and lets the message go
 * on.
 */
#include <string>

#include "action_fixture.h"
#include "actions/action_steps.h"
#include "actions/actions.h"
#include "junkmail/junkmail.h"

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
    // Asks for the sender line, whose presence in the held file shows that headers are written for
    // held mail too.
    ctx->xHeaderFlags = kXSender;
    FinalAction(*ctx, kActionHold);
    EXPECT_EQ(ctx->passOn, 0);
    const std::string charset = inst.spoolDir() + "/charset";
    ASSERT_EQ(In(charset), kPair);
    // The header lines were added before the move.
    EXPECT_NE(Read(charset + "/m1.eml").find("\r\nX-Brellum-Sender: s@remote.test [192.0.2.1]\r\n"), std::string::npos);

    // The first hold has moved the pair out of the work folder, so the next case needs a new pair
    // and a context without the earlier flags.
    ctx = std::make_unique<MessageContext>();
    inst.PrepareContext(*ctx);
    Drop(MakeEnvelope("s@remote.test", "bob@example.com"), MakeMessage("192.0.2.1"));
    const std::string virus = inst.spoolDir() + "/virus";
    ctx->virusFlags = 1;
    // The virus hold takes its target from these three fields, so the test fills them in itself.
    ctx->virusQuarantineDir = virus;
    ctx->virusDataPath = virus + "/m1.eml";
    ctx->virusEnvelopePath = virus + "/m1.hdr";
    FinalAction(*ctx, kActionHold);
    EXPECT_EQ(In(virus), kPair);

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

}  // namespace
