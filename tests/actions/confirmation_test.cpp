// Confirmation requests for the list server: Confirm.CFG, holding a
// subscribe request and releasing it by the requester's reply.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "actions/actions.h"
#include "actions/confirmation.h"
#include "mailserver/mailserver.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "support/failing_moves.h"
#include "support/install.h"
#include "text/limits.h"

namespace {

// Runs ConfirmationStep on message pairs in a test installation and judges the outcome by the
// files in the work, confirmation and spool folders, by passOn and by the log. Config has to come
// before Message, because Message loads Confirm.CFG while it builds the context the step works on.
// Holding a request leaves passOn at 1, since the pair in the work folder then carries the
// question to the requester. A reply that releases a request ends with passOn 0, its own pair gone
// and the held pair in the spool.
class ConfirmationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(install.UseInThisProcess(), 1);
        // A relative LOGFILE is resolved against the installation folder, so this one ends up in
        // the product folder's logs, where Log() reads it.
        Config("CONFIRM ON\r\nLOGLEVEL DEBUG\r\nLOGFILE Brellum/logs/confirm.log\r\n");
    }
    void Config(const std::string& text) { install.WriteProductFile("Confirm.CFG", text); }
    // A message in the work folder, read as the pipeline reads it.
    std::unique_ptr<MessageContext> Message(const std::string& name, const std::string& sender,
                                            const std::string& recipients, const std::string& subject,
                                            const std::string& body = "Body text.\r\n") {
        std::string path = install.DropPairIn(install.workDir(), name, MakeEnvelope(sender, recipients, {"helo: x"}),
                                              MakeMessage("192.0.2.7", sender, subject, body));
        auto ctx = std::make_unique<MessageContext>();
        install.PrepareContext(*ctx);
        // EXPECT rather than ASSERT, because ASSERT macros can't be used in a function that
        // returns a value. A failed check here therefore still hands the context to the test.
        EXPECT_EQ(SetMessagePaths(*ctx, path), 1);
        EXPECT_EQ(GetEnvelope(*ctx), 1);
        GetHeaders(*ctx);
        EXPECT_EQ(LoadConfirmConfiguration(*ctx), 1);
        return ctx;
    }
    std::string Work(const std::string& name) { return Read(JoinPath(install.workDir(), name)); }
    std::string Held(const std::string& name) { return Read(JoinPath(ConfirmFolder(), name)); }
    std::string Spool(const std::string& name) { return Read(JoinPath(install.spoolDir(), name)); }
    static std::string Read(const std::string& path) {
        std::string text;
        // The marker keeps an absent file apart from an empty one, so tests can check that a file
        // was not created.
        return ReadWholeFile(path, text) ? text : "<missing>";
    }
    std::string Log() { return Read(JoinPath(install.productDir(), "logs/confirm.log")); }
    // Holds the request D123 from alice.
    void HoldRequest() {
        auto ctx = Message("D123", "alice@remote.test", "imailsrv@example.com", "Hello", "subscribe news\r\n");
        ConfirmationStep(*ctx);
        ASSERT_EQ(ctx->passOn, 1);
        ASSERT_NE(Held("D123.eml"), "<missing>") << Log();
    }
    TestInstall install;
};

// The number is the name without its first letter up to the first dot, then the three characters
// after that dot as hex: "eml" gives 65 6d 6c, and "Dabc.def.eml" takes "def", so 64 65 66. A
// character like '-', a shorter extension or none at all gives an empty number.
TEST_F(ConfirmationTest, NumberIsTheNameAndTheExtensionInHex) {
    EXPECT_EQ(ConfirmationNumber("D123.eml"), "123656d6c");
    EXPECT_EQ(ConfirmationNumber("Dabc.def.eml"), "abc646566");
    EXPECT_EQ(ConfirmationNumber("D1-2.eml"), "");
    EXPECT_EQ(ConfirmationNumber("D12.em"), "");
    EXPECT_EQ(ConfirmationNumber("D123"), "");
}

TEST_F(ConfirmationTest, SettingsOfConfirmCfg) {
    auto ctx = Message("M1", "alice@remote.test", "imailsrv@example.com", "s");
    EXPECT_EQ(ctx->confirmEnabled, 1);
    EXPECT_EQ(Globals().confirmLogLevel, 100);
    Config("CONFIRM maybe\r\nLOGLEVEL NONE\r\nLOGFILE logs/c####.log\r\n");
    EXPECT_EQ(LoadConfirmConfiguration(*ctx), 1);
    // A value other than ON, here "maybe", leaves confirmation off, yet the load still returns 1
    // because the file was read.
    EXPECT_EQ(ctx->confirmEnabled, 0);
    EXPECT_EQ(Globals().confirmLogLevel, 0);
    std::string path = Globals().confirmLogPath.str();
    EXPECT_EQ(path.find(JoinPath(install.installDir(), "logs/c")), 0u) << path;
    // The # signs are placeholders that loading replaces, so none may be left in the path.
    EXPECT_EQ(path.find('#'), std::string::npos) << path;
    Config("CONFIRM ON\r\nLOGLEVEL LOUD\r\n");
    LoadConfirmConfiguration(*ctx);
    // An unknown level means full logging. The level was 0 after the load before, so 100 shows
    // that it was set and not just kept.
    EXPECT_EQ(Globals().confirmLogLevel, 100);
    DeleteFile(JoinPath(install.productDir(), "Confirm.CFG"));
    // Without the file the load reports 0 and also turns confirmation off, although the last file
    // read said CONFIRM ON.
    EXPECT_EQ(LoadConfirmConfiguration(*ctx), 0);
    EXPECT_EQ(ctx->confirmEnabled, 0);
}

TEST_F(ConfirmationTest, NothingHappensWhenOffOrNotForTheListServer) {
    struct Case {
        const char* config;
        const char* recipients;
    } cases[] = {{"CONFIRM OFF\r\n", "imailsrv@example.com"},
                 {"CONFIRM ON\r\n", "a@example.com,b@example.com,imailsrv@example.com"},
                 {"CONFIRM ON\r\n", "imailsrv@remote.test"}};
    int n = 0;
    for (const Case& c : cases) {
        Config(c.config);
        std::string name = "N" + std::to_string(n++);
        auto ctx = Message(name, "alice@remote.test", c.recipients, "subscribe");
        ConfirmationStep(*ctx);
        // The subject is still the sender's own, so the message was not replaced by a confirmation
        // request.
        EXPECT_NE(Work(name + ".eml").find("Subject: subscribe"), std::string::npos) << c.recipients;
        EXPECT_EQ(Held(name + ".eml"), "<missing>") << c.recipients;
        EXPECT_EQ(ctx->passOn, 1);
    }
}

TEST_F(ConfirmationTest, SubscribeRequestIsHeldAndTheRequesterAsked) {
    install.WriteProductFile("confirm.eml", "Reply to join.\r\nYou wrote:\r\n%CONFIRMREQUEST%");
    auto ctx = Message("D123", "alice@remote.test", "bob@example.com,imailsrv@example.com", "Hello",
                       "Please subscribe me.\r\nThanks\r\n");
    // Read before the step runs, because afterwards the file of this name in the work folder is
    // the confirmation request.
    const std::string original = Work("D123.eml");
    ConfirmationStep(*ctx);
    EXPECT_EQ(ctx->passOn, 1);
    EXPECT_EQ(Held("D123.eml"), original);
    EXPECT_EQ(Held("D123.hdr"), MakeEnvelope("alice@remote.test", "bob@example.com,imailsrv@example.com", {"helo: x"}));
    // The subject carries "#0" and then the number of D123.eml, 123656d6c, which a reply's subject
    // brings back. The placeholder is replaced by the request's body, and one more CR LF follows
    // the expanded text.
    EXPECT_EQ(Work("D123.eml"),
              "From: <imailsrv@example.com>\r\nTo: <alice@remote.test>\r\n"
              "Subject: Confirmation Required (confirmation #0123656d6c)\r\n"
              "X-Confirmation: Brellum v" + std::string(VersionText()) + " confirmation request\r\n\r\n"
              "Reply to join.\r\nYou wrote:\r\nPlease subscribe me.\r\nThanks\r\n\r\n");
    // The request goes to the requester alone.
    EXPECT_EQ(Work("D123.hdr"), MakeEnvelope("imailsrv@example.com", "alice@remote.test", {"helo: x"}));
    EXPECT_NE(Log().find("Done sending confirmation."), std::string::npos) << Log();
}

// The texts of a request at their limits: the subscribe request's body
// kept for %CONFIRMREQUEST% (whole lines while they fit in 2045
// characters), the bytes read of confirm.eml and the expanded text.
TEST_F(ConfirmationTest, RequestTextsAtTheirLimits) {
    // Body lines of 100 characters with their CR LF, and a last one that
    // makes `total` characters.
    auto lines = [](std::size_t total) {
        // Stopping 200 short keeps the last line between 100 and 199 characters, so the
        // subtraction below can't go under zero. For 2045 the loop stops at 1900, and the last
        // line is 143 letters and CR LF.
        std::string body;
        while (body.size() + 200 <= total) body += std::string(98, 'r') + "\r\n";
        return body + std::string(total - body.size() - 2, 'z') + "\r\n";
    };
    const std::string atRequest = lines(kConfirmRequestLimit), overRequest = lines(kConfirmRequestLimit + 1);
    // Over the limit the last line is left out whole.
    const std::string keptOfOver = overRequest.substr(0, overRequest.rfind("\r\n", overRequest.size() - 3) + 2);
    // The capital at the end marks the last character that must survive, so a cut one place too
    // early shows up.
    const std::string atTemplate = std::string(kConfirmTemplateLimit - 1, 't') + "T";
    const std::string atText = std::string(kConfirmTextCapacity - 2, 'b') + "B";
    struct Case {
        const char* what;
        std::string confirmEml;
        std::string body;
        std::string text;  // the request's text: what follows its header block
    } cases[] = {
        {"request at", "%CONFIRMREQUEST%", atRequest, atRequest},
        {"request over", "%CONFIRMREQUEST%", overRequest, keptOfOver},
        {"template at", atTemplate, "x\r\n", atTemplate},
        {"template over", atTemplate + "U", "x\r\n", atTemplate},
        {"expanded text at", "%BODY%", atText, atText},
        {"expanded text over", "%BODY%", atText + "C", atText},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        install.WriteProductFile("confirm.eml", c.confirmEml);
        // Every case has its own name, so a pair held by an earlier case is never in the way of
        // the next.
        const std::string name = "D" + std::to_string(100 + n++);
        auto ctx = Message(name, "alice@remote.test", "imailsrv@example.com", "subscribe", c.body);
        ConfirmationStep(*ctx);
        const std::string request = Work(name + ".eml");
        const std::size_t start = request.find("\r\n\r\n");
        ASSERT_NE(start, std::string::npos) << request;
        EXPECT_EQ(request.substr(start + 4), c.text + "\r\n");
    }
}

// A reply's number may have up to 200 characters; a longer one is not one
// of ours.
TEST_F(ConfirmationTest, ReplyNumbersUpToTheirLimit) {
    for (std::size_t length : {kConfirmMaxNumber, kConfirmMaxNumber + 1}) {
        SCOPED_TRACE(length);
        // The hex of "eml" takes 6 of the characters, so a length of 200 is 194 ones and 656d6c.
        const std::string number = std::string(length - 6, '1') + "656d6c";
        auto reply = Message("R" + std::to_string(length), "alice@remote.test", "imailsrv@example.com",
                             "Re: Confirmation Required (confirmation #0" + number + ")");
        ConfirmationStep(*reply);
        EXPECT_EQ(reply->passOn, 1);
        // Both numbers are passed on, so only the log tells them apart: the one within the limit
        // is looked up and not found, the longer one is refused as not valid.
        const bool valid = length <= kConfirmMaxNumber;
        EXPECT_EQ(Log().find("Confirmation " + number + ": no held request; passing it on.") != std::string::npos,
                  valid)
            << Log();
        EXPECT_EQ(Log().find("Confirmation " + number + ") not valid") != std::string::npos, !valid) << Log();
    }
}

// The moves into the confirmation folder are tried 100 times: a data file
// that moves at its last try is held, an envelope that never moves is tried
// exactly that often, and the data file goes back, so the message goes on
// as it came. (The tries are 100 ms apart, on the simulated clock.)
TEST_F(ConfirmationTest, HoldMovesAtTheirLastTry) {
    if (!FailingMoves::Supported()) GTEST_SKIP() << "needs seccomp";
    auto ctx = Message("D55", "alice@remote.test", "imailsrv@example.com", "subscribe");
    const std::string data = Work("D55.eml"), envelope = Work("D55.hdr");
    // The data file is refused 99 times and moves at try 100; the envelope is refused at all 100
    // tries.
    FailingMoves moves({{"/confirm/D55.eml", kConfirmMoveTries - 1}, {"/confirm/D55.hdr", kConfirmMoveTries}});
    moves.SimulateTime();
    ASSERT_TRUE(moves.Run([&] { ConfirmationStep(*ctx); }));
    EXPECT_EQ(moves.tries(0), kConfirmMoveTries);
    EXPECT_EQ(moves.tries(1), kConfirmMoveTries);
    EXPECT_NE(Log().find("Couldn't move recip file " + ctx->envelopePath.str() + " (13). Error String: ["),
              std::string::npos)
        << Log();
    EXPECT_EQ(ctx->passOn, 1);
    // The pair is unchanged, so no confirmation request was written over a message that could not
    // be held.
    EXPECT_EQ(Work("D55.eml"), data);
    EXPECT_EQ(Work("D55.hdr"), envelope);
    EXPECT_TRUE(ListFiles(ConfirmFolder(), "*").empty());
}

TEST_F(ConfirmationTest, ReplyFromTheRequesterReleasesTheRequest) {
    HoldRequest();
    // Read now, because the release takes the pair out of the confirmation folder.
    const std::string heldData = Held("D123.eml"), heldEnvelope = Held("D123.hdr");
    // The sender differs from the held envelope's only in letter case, which must not matter.
    auto reply = Message("R7", "Alice@Remote.test", "imailsrv@example.com",
                         "Re: Confirmation Required (confirmation #0123656d6c)");
    ConfirmationStep(*reply);
    EXPECT_EQ(reply->passOn, 0) << Log();
    // The held pair goes to the spool under the reply's name with an x in front, not under its own
    // name D123.
    EXPECT_EQ(Spool("xR7.eml"), heldData);
    EXPECT_EQ(Spool("xR7.hdr"), heldEnvelope);
    EXPECT_EQ(Work("R7.eml"), "<missing>");
    EXPECT_EQ(Work("R7.hdr"), "<missing>");
    EXPECT_TRUE(ListFiles(ConfirmFolder(), "*").empty());
    EXPECT_NE(Log().find("Confirmation 123656d6c OK; passing on subscription to IMailSRV."), std::string::npos);
}

// Knowing the number is not enough: the reply's sender must also be the one in the held envelope.
// Otherwise the reply goes on unchanged and the request stays held.
TEST_F(ConfirmationTest, ReplyFromAnotherSenderReleasesNothing) {
    HoldRequest();
    auto reply = Message("R8", "mallory@remote.test", "imailsrv@example.com",
                         "Re: Confirmation Required (confirmation #0123656d6c)");
    const std::string replyData = Work("R8.eml");
    ConfirmationStep(*reply);
    EXPECT_EQ(reply->passOn, 1);
    EXPECT_EQ(Work("R8.eml"), replyData);
    EXPECT_NE(Held("D123.eml"), "<missing>");
    EXPECT_EQ(Spool("xR8.eml"), "<missing>");
}

TEST_F(ConfirmationTest, ForgedNumbersReachNoPath) {
    HoldRequest();
    // A file beside the confirmation folder that "../" would reach.
    install.dir().Write("spool/x123.eml", "outside\r\n");
    // Its sender is the same address the replies come from, so a number that reached this pair
    // would pass the comparison of senders.
    install.dir().Write("spool/x123.hdr", MakeEnvelope("alice@remote.test", "imailsrv@example.com"));
    int n = 0;
    for (const char* subject :
         {"confirmation #0../123656d6c)", "confirmation #0/123656d6c)", "confirmation #0123656d6c/..)",
          "confirmation #0..656d6c)", "confirmation #0*656d6c)", "confirmation #0123686472)",
          "confirmation #0123)", "confirmation #0)", "confirmation #0"}) {
        std::string name = "F" + std::to_string(n++);
        // The replies come from the true requester, so it has to be the number, not the sender,
        // that stops them.
        auto reply = Message(name, "alice@remote.test", "imailsrv@example.com", subject);
        ConfirmationStep(*reply);
        EXPECT_EQ(reply->passOn, 1) << subject;
        EXPECT_NE(Work(name + ".eml"), "<missing>") << subject;
        EXPECT_EQ(Spool("x" + name + ".eml"), "<missing>") << subject;
    }
    EXPECT_NE(Held("D123.eml"), "<missing>");
    EXPECT_NE(Held("D123.hdr"), "<missing>");
    EXPECT_EQ(Read(install.dir().Join("spool/x123.eml")), "outside\r\n");
}

}  // namespace
