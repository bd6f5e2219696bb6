/*
 * Exercises the functions that rewrite a queued message's files on disk, and two string helpers
 * for replacing text and dropping lines. The file tests write a pair with Drop, run the edit on
 * the context, then read the envelope or data file back. A recipient edit that should reach the
 * disk takes two AlterRecip calls, the operation and then kQueueSave. Refused edits are checked by
 * finding the old text unchanged.
 */
#include <filesystem>
#include <string>

#include "action_fixture.h"
#include "actions/action_steps.h"
#include "mailserver/queue_edit.h"

namespace {

class QueueEditTest : public ActionFixture {};

const std::string kData = MakeMessage("192.0.2.1");

TEST_F(QueueEditTest, RecipientEditsChangeWholeItemsOfTheRecipientLineOnly) {
    struct Case {
        int op;
        const char* recipient;
        const char* param;
        const char* line3;  // expected recipient line
    };
    // An operation must match a whole list item, since xbob contains bob's text. A copy is
    // appended at the end unless the address is already listed in another letter case (XBOB).
    // Deleting empties the item but keeps its comma. A new address with a comma or line break is
    // refused, as it would add a recipient or an envelope line.
    const Case cases[] = {
        {kQueueCopy, "bob@example.com", "boss@example.com", "bob@example.com,xbob@example.com,boss@example.com"},
        {kQueueCopy, "bob@example.com", "XBOB@example.com", "bob@example.com,xbob@example.com"},
        {kQueueCopy, "bob@example.com", "a@b.c,evil@d.e", "bob@example.com,xbob@example.com"},
        {kQueueChangeMailbox, "bob@example.com", "spam", "bob+spam@example.com,xbob@example.com"},
        {kQueueDeleteRecipient, "bob@example.com", "", ",xbob@example.com"},
        {kQueueDeleteRecipient, "nobody@example.com", "", "bob@example.com,xbob@example.com"},
        {kQueueRoute, "bob@example.com", "quarantine@example.com", "quarantine@example.com,xbob@example.com"},
        {kQueueRoute, "bob@example.com", "a@b.c\r\nsmarthost: evil", "bob@example.com,xbob@example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.recipient) + " " + c.param);
        ctx = std::make_unique<MessageContext>();
        inst.PrepareContext(*ctx);
        // The sender holds the recipient's text too; it is never touched.
        Drop(MakeEnvelope("bob@example.com.evil", "bob@example.com,xbob@example.com", {"smarthost: relay.example"}),
             kData);
        FixedText<kAddressWidth> who = c.recipient;
        AlterRecip(*ctx, c.op, &who, c.param);
        AlterRecip(*ctx, kQueueSave, nullptr, {});
        const std::string env = Envelope();
        // 31 covers both lines: 9 for Written and its line end, 20 for the sender, 2 for the
        // sender's line end.
        EXPECT_EQ(env.substr(0, 31), "Written\r\nbob@example.com.evil\r\n");
        EXPECT_NE(env.find(std::string("\r\n") + c.line3 + "\r\n"), std::string::npos) << env;
        // A route that goes through also drops the smarthost line, while a refused one must leave
        // it, so the operation alone does not decide.
        const bool routed = c.op == kQueueRoute && std::string(c.line3).find("quarantine") == 0;
        EXPECT_EQ(env.find("smarthost:") == std::string::npos, routed) << env;
    }
}

TEST_F(QueueEditTest, RouteFindsTheRecipientUnderTheRecipientHostAndReportsTheForm) {
    Drop(MakeEnvelope("a@remote.test", "<FWD>bob@example.com"), kData);
    // The envelope lists bob under example.com, not under this alias. AlterRecip writes the form
    // it matched back through the pointer, and the FWD prefix stays in front of the new address.
    FixedText<kAddressWidth> who = "bob@alias.example";
    EXPECT_EQ(AlterRecip(*ctx, kQueueRoute, &who, "other@example.com"), 1);
    EXPECT_EQ(who.str(), "bob@example.com");
    AlterRecip(*ctx, kQueueSave, nullptr, {});
    EXPECT_NE(Envelope().find("\r\n<FWD>other@example.com\r\n"), std::string::npos) << Envelope();
}

TEST_F(QueueEditTest, WeightLineIsAppendedAndTooBigEnvelopesAreLeftAlone) {
    Drop(MakeEnvelope("a@remote.test", "bob@example.com"), kData);
    ctx->totalWeight = 17;
    const std::string before = Envelope();
    AddWeightLine(*ctx);
    EXPECT_EQ(Envelope(), before + "brellumWt: 17\r\n");

    // A last line without its line end keeps its text: the weight goes on a
    // line of its own.
    const std::string cut = before.substr(0, before.size() - 2);
    WriteFileAtomic(ctx->envelopePath.view(), cut);
    AddWeightLine(*ctx);
    EXPECT_EQ(Envelope(), before + "brellumWt: 17\r\n");

    // Past the size limit both functions leave the file alone; the recipient edit returns 0 and
    // the log gives the size in bytes.
    const std::string big = before + std::string(70000, 'x') + "\r\n";
    WriteFileAtomic(ctx->envelopePath.view(), big);
    AddWeightLine(*ctx);
    FixedText<kAddressWidth> who = "bob@example.com";
    EXPECT_EQ(AlterRecip(*ctx, kQueueCopy, &who, "c@example.com"), 0);
    EXPECT_EQ(Envelope(), big);
    EXPECT_TRUE(Logged("ERROR: Could not open recip file " + ctx->envelopePath.str() + "; too big [" + std::to_string(big.size()) + "]"));
    // No temporary file is left beside the envelope.
    EXPECT_EQ(ListFiles(inst.workDir(), "*").size(), 2u);
}

// A rewrite that a kill cut short leaves its half-written new file beside the
// envelope or the data file; the next rewrite replaces it and nothing stays.
// What stands at that name is never written through (a link to elsewhere).
TEST_F(QueueEditTest, HalfWrittenRewritesOfAKilledRunAreReplaced) {
    struct Case {
        const char* leftover;  // beside the file, after its name without the last character
        bool envelope;
        bool link;
    } cases[] = {{"r.tmp", true, false}, {"$", false, false}, {"r.tmp", true, true}, {"$", false, true}};
    const std::string outside = inst.root() + "/outside.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.leftover) + (c.link ? " link" : ""));
        ctx = std::make_unique<MessageContext>();
        inst.PrepareContext(*ctx);
        Drop(MakeEnvelope("a@remote.test", "bob@example.com"), kData);
        std::string path = (c.envelope ? ctx->envelopePath : ctx->dataPath).str();
        // Cutting the last character lets one table cover both naming schemes: m1.hdr becomes
        // m1.hd plus r.tmp, and m1.eml becomes m1.em plus a dollar sign.
        path.pop_back();
        const std::string leftover = path + c.leftover;
        if (c.link) {
            ASSERT_TRUE(WriteFileAtomic(outside, "keep"));
            std::error_code ec;
            std::filesystem::create_symlink(outside, leftover, ec);
            if (ec) {
                SUCCEED() << "no symbolic links here: " << ec.message();
                continue;
            }
        } else {
            // Much longer than the rewritten file, so old bytes would show at its end if the
            // leftover were overwritten without being cut.
            ASSERT_TRUE(WriteFileAtomic(leftover, std::string(100000, 'h')));
        }
        const std::string envelope = Envelope(), data = Data();
        if (c.envelope) {
            ctx->totalWeight = 4;
            AddWeightLine(*ctx);
            EXPECT_EQ(Envelope(), envelope + "brellumWt: 4\r\n");
        } else {
            AlterMessage(*ctx, "X-W: 1\r\n", "", "", "");
            EXPECT_NE(Data().find("X-W: 1\r\n"), std::string::npos);
            // The added header line is 6 characters plus CR LF, hence 8.
            EXPECT_EQ(Data().size(), data.size() + 8);
        }
        EXPECT_FALSE(std::filesystem::is_symlink(leftover));
        EXPECT_FALSE(FileExists(leftover));
        // The pair, and the note of the data file's rewrite.
        EXPECT_EQ(ListFiles(inst.workDir(), "*").size() - ListFiles(inst.workDir(), "*.eml.altered").size(), 2u);
        if (c.link) {
            EXPECT_EQ(Read(outside), "keep");
        }
    }
}

TEST_F(QueueEditTest, ReplaceTextAndRemoveLinePart) {
    EXPECT_EQ(ReplaceText("a-b-a", "a", "xy", false), "xy-b-xy");
    EXPECT_EQ(ReplaceText("a-b-a", "a", "xy", true), "xy-b-a");
    EXPECT_EQ(ReplaceText("A-b", "a", "x", false), "A-b");
    EXPECT_EQ(RemoveLinePart("k\r\nSmartHost: a\r\nx\r\nsmarthost: b\r\n", "smarthost:", false), "k\r\nx\r\n");
    // With true, one match is removed, from the name to the end of its line, even in mid-line.
    // What stood before it then runs on into the next line, which keeps its own smarthost: 2.
    EXPECT_EQ(RemoveLinePart("a smarthost: 1\r\nsmarthost: 2\r\n", "smarthost:", true), "a smarthost: 2\r\n");
}

}  // namespace
