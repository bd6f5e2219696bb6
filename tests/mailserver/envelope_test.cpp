/*
 * Checks how an envelope file is turned into sender, recipients, direction and facts about the
 * connection. The envelope starts with a state word, then the sender, then one line of recipients,
 * and fact lines may follow. Read stores a pair in the work folder and parses it, and the tests
 * compare the fields left in ctx. Damaged, overlong or unexpected envelopes are covered too: text
 * that was cut off must not be read as a line of its own, and the log must name the problem.
 */
#include <string>

#include "fixture.h"
#include "platform/fs.h"

namespace {

class EnvelopeTest : public MailTest {
protected:
    // Returns 1 when processing goes on, even with an envelope that gave no fields, and 0 when the
    // message ends here because its files were deleted or moved away.
    int Read(const std::string& envelope) {
        Claim(envelope, MakeMessage("10.1.2.3"));
        return GetEnvelope(*ctx);
    }
};

TEST_F(EnvelopeTest, NullSenderAndShortRecipients) {
    ASSERT_EQ(Read(MakeEnvelope("<>", "a@remote.test,b@other.test")), 1);
    EXPECT_EQ(ctx->sender, "<>");
    // A null sender has no domain and gets "Unknown"; a bare name such as "postmaster" gets
    // "localhost" instead.
    EXPECT_EQ(ctx->senderDomain, "Unknown");
    ASSERT_EQ(ctx->recipCount, 2);
    EXPECT_EQ(ctx->recipTokens, 2);
    EXPECT_EQ(ctx->rcptLines, 2);
    EXPECT_EQ(ctx->recips[0].domainOffset, 2);
    EXPECT_EQ(ctx->recips[1].domainOffset, 2);
    EXPECT_EQ(ctx->recipHost, "other.test");
    // Nothing local: an outgoing message from the mail server itself.
    EXPECT_EQ(ctx->directionFlags, 0);
    EXPECT_EQ(ctx->localHost, "mail.example.com");
    EXPECT_EQ(ctx->remoteHost, "other.test");
}

TEST_F(EnvelopeTest, IncomingMessageToLocalRecipient) {
    ASSERT_EQ(Read(MakeEnvelope("someone@remote.test", "<FWD>user@example.com,x@remote.test")), 1);
    EXPECT_EQ(ctx->senderDomain, "remote.test");
    ASSERT_EQ(ctx->recipCount, 2);
    // The "<FWD>" in front of the address is stripped; left in place it would become part of the
    // mailbox name.
    EXPECT_EQ(ctx->recips[0].address, "user@example.com");
    EXPECT_EQ(ctx->recips[0].recipFlags, kRecipLocal);
    EXPECT_EQ(ctx->recips[1].recipFlags, 0);
    EXPECT_EQ(ctx->directionFlags, kDirIncoming);
    EXPECT_EQ(ctx->localHost, "example.com");
    // For incoming mail the remote side is the sender's domain; for outgoing mail, as in the test
    // above, it is a recipient's.
    EXPECT_EQ(ctx->remoteHost, "remote.test");
}

TEST_F(EnvelopeTest, LocalSenderAndBareSender) {
    ASSERT_EQ(Read(MakeEnvelope("me@example.com", "x@remote.test")), 1);
    EXPECT_EQ(ctx->directionFlags, kDirLocalSender);
    EXPECT_EQ(ctx->localHost, "example.com");

    ctx = std::make_unique<MessageContext>();
    ASSERT_EQ(Read(MakeEnvelope("postmaster", "x@remote.test")), 1);
    EXPECT_EQ(ctx->senderDomain, "localhost");
    EXPECT_EQ(ctx->localHost, "mail.example.com");  // outgoing, sender not local
}

TEST_F(EnvelopeTest, RecipientItemsWithoutAtAreNotKept) {
    ASSERT_EQ(Read(MakeEnvelope("s@remote.test", "a@x.test,word,,b@y.test")), 1);
    EXPECT_EQ(ctx->recipCount, 2);
    EXPECT_EQ(ctx->recipTokens, 3);
    EXPECT_EQ(ctx->recips[1].address, "b@y.test");
}

TEST_F(EnvelopeTest, OneHundredFiftyRecipientsKeepNinetyNine) {
    std::string line;
    for (int i = 0; i < 150; ++i) line += (i ? "," : "") + std::string("u") + std::to_string(i) + "@r.test";
    ASSERT_EQ(Read(MakeEnvelope("s@remote.test", line)), 1);
    EXPECT_EQ(ctx->recipCount, 99);
    EXPECT_EQ(ctx->recipTokens, 150);
    // The first 99 are kept in order, so the last index is 98. recipTokens still counts all 150.
    EXPECT_EQ(ctx->recips[98].address, "u98@r.test");
    EXPECT_NE(Logs().find("Envelope names 150 recipients; only 99 are kept"), std::string::npos);
}

TEST_F(EnvelopeTest, FactLines) {
    // "auth: bypass" leaves the user name empty, and both spellings of the cmdspace fact set the
    // same field.
    struct Case {
        std::vector<std::string> facts;
        const char* authUser;
        int cmdSpace;
        const char* helo;
    } cases[] = {
        {{"auth: alice", "helo: client.test"}, "alice", 0, "client.test"},
        {{"auth: bypass"}, "", 0, ""},
        {{"cmdspc: true"}, "", 1, ""},
        {{"cmdspace: true"}, "", 1, ""},
        // Only the start of a line counts.
        {{"helo: evil auth: admin cmdspace: true"}, "", 0, "evil auth: admin cmdspace: true"},
        {{"x-note: auth: admin"}, "", 0, ""},
    };
    for (const Case& c : cases) {
        ctx = std::make_unique<MessageContext>();
        ASSERT_EQ(Read(MakeEnvelope("s@remote.test", "u@example.com", c.facts)), 1);
        EXPECT_EQ(ctx->authUser, c.authUser) << c.facts[0];
        EXPECT_EQ(ctx->cmdSpace, c.cmdSpace) << c.facts[0];
        EXPECT_EQ(ctx->helo, c.helo) << c.facts[0];
    }
    ctx = std::make_unique<MessageContext>();
    install.PrepareContext(*ctx);
    ASSERT_EQ(Read(MakeEnvelope("s@remote.test", "u@example.com", {"auth: bypass"})), 1);
    // The two blanks are intended: authUser is empty for "auth: bypass".
    EXPECT_NE(Logs().find("Sender  has authenticated"), std::string::npos);
}

TEST_F(EnvelopeTest, LongHeloIsCutAndDoesNotSpill) {
    // The tail lies beyond the cut. If the rest of the line were read as a new line, "auth: admin"
    // would set authUser. The line after it must still be read, which cmdSpace shows.
    std::string helo = "helo: " + std::string(5000, 'h') + "auth: admin";
    ASSERT_EQ(Read(MakeEnvelope("s@remote.test", "u@example.com", {helo, "cmdspc: true"})), 1);
    EXPECT_EQ(ctx->helo.size(), 510u);
    EXPECT_TRUE(ctx->authUser.empty());
    EXPECT_EQ(ctx->cmdSpace, 1);
    EXPECT_NE(Logs().find("HELO has been truncated"), std::string::npos);
}

TEST_F(EnvelopeTest, OverlongRecipientLineDropsTheCutAddress) {
    std::string line;
    while (line.size() < 5000) line += "someone.with.a.long.name@remote.test,";
    line += "auth: admin";
    ASSERT_EQ(Read(MakeEnvelope("s@remote.test", line)), 1);
    EXPECT_GT(ctx->recipCount, 0);
    // The cut may fall inside an address, and such a fragment must be dropped, so the kept ones
    // have to be complete.
    for (int i = 0; i < ctx->recipCount; ++i) EXPECT_EQ(ctx->recips[i].address, "someone.with.a.long.name@remote.test");
    EXPECT_TRUE(ctx->authUser.empty());
    EXPECT_NE(Logs().find("Envelope line 3 of"), std::string::npos);
}

TEST_F(EnvelopeTest, EnvelopeWithoutRecipientLine) {
    // Written out by hand to leave out the recipient line. The sender is still taken and the
    // message goes on.
    ASSERT_EQ(Read("Written\r\ns@remote.test\r\n"), 1);
    EXPECT_EQ(ctx->recipCount, 0);
    EXPECT_EQ(ctx->sender, "s@remote.test");
    EXPECT_NE(Logs().find("has no recipient line"), std::string::npos);
}

TEST_F(EnvelopeTest, NulBytesCutTheText) {
    // Both lengths are 18 so that the text behind the NUL gets into the file. The second recipient
    // stands behind it and is lost, hence a count of 1.
    std::string env = MakeEnvelope(std::string("s@remote.test\0junk", 18), std::string("a@x.test\0,b@y.test", 18));
    ASSERT_EQ(Read(env), 1);
    EXPECT_EQ(ctx->sender, "s@remote.test");
    EXPECT_EQ(ctx->recipCount, 1);
    EXPECT_NE(Logs().find("holds NUL bytes"), std::string::npos);
}

TEST_F(EnvelopeTest, UnexpectedStateGoesOnWithEmptyEnvelope) {
    ASSERT_EQ(Read(MakeEnvelope("s@remote.test", "u@example.com", {}, "Queued")), 1);
    EXPECT_TRUE(ctx->sender.empty());
    EXPECT_EQ(ctx->recipCount, 0);
    // An unknown state deletes nothing, in contrast to "Failed" in the next test.
    EXPECT_TRUE(FileExists(ctx->envelopePath.view()));
    EXPECT_NE(Logs().find("Unexpected content in envelope file: "), std::string::npos);
}

TEST_F(EnvelopeTest, FailedStateDeletesThePair) {
    ASSERT_EQ(Read(MakeEnvelope("s@remote.test", "u@example.com", {}, "Failed")), 0);
    EXPECT_FALSE(FileExists(ctx->envelopePath.view()));
    EXPECT_FALSE(FileExists(ctx->dataPath.view()));
    EXPECT_NE(Logs().find("Error in envelope file (Failed): "), std::string::npos);
}

TEST_F(EnvelopeTest, MissingEnvelopeMovesDataToErrorFolder) {
    // Claim would write both files, so the data file is placed alone and its paths are set by
    // hand.
    std::string data = install.dir().Write("spool/proc/work/m2.eml", MakeMessage("10.1.2.3"));
    ASSERT_EQ(SetMessagePaths(*ctx, data), 1);
    EXPECT_EQ(GetEnvelope(*ctx), 0);
    EXPECT_FALSE(FileExists(data));
    EXPECT_TRUE(FileExists(JoinPath(install.errorDir(), "m2.eml")));
    EXPECT_NE(Logs().find("Error: Could not open envelope file "), std::string::npos);
}

}  // namespace
