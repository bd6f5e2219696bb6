// The virus filter's step: the scan's result becomes the message's fate.
#include "service/log.h"
#include "virus_test_util.h"

namespace {

const char* const kClean = "From: a@remote.test\r\nSubject: hi\r\n\r\nhello\r\n";
// This message is reported under the default settings, so the tests get a positive result without
// any scanner program.
const char* const kPartial =
    "From: a@remote.test\r\nSubject: hi\r\nMIME-Version: 1.0\r\n"
    "Content-Type: message/partial; id=\"x\"; number=1\r\n\r\nx\r\n";

class VerdictTest : public VirusTest {
protected:
    void SetUp() override {
        VirusTest::SetUp();
        keepWork = 0;
        ctx->sender = "a@remote.test";
        ctx->senderDomain = "remote.test";
        ctx->remoteIp = "192.0.2.7";
        ctx->subject = "hi";
        ctx->recips[0].address = "copyall_account";
        ctx->recips[1].address = "b@local.test";
        ctx->recipCount = 2;
        ctx->directionFlags = kDirIncoming;
    }
    // Stores the message in the spool and runs the whole filter step. Nothing is returned; the
    // tests read the outcome from ctx and the log.
    void Run(const std::string& message, const std::string& name = "D1234.eml") {
        ctx->dataPath = tmp.Write("spool/" + name, message);
        RunVirusFilter(*ctx);
    }
};

TEST_F(VerdictTest, CleanMessageGoesOn) {
    Run(kClean);
    EXPECT_EQ(ctx->messageAction, 0);
    EXPECT_EQ(ctx->virusFlags, 0);
    EXPECT_TRUE(Logged("Scanned: Virus Free"));
    EXPECT_FALSE(FolderExists(WorkDir()));
}

TEST_F(VerdictTest, VulnerabilityHoldsAndMarks) {
    Run(kPartial);
    // Action 17 is the held message; the next test gets 20, deletion, for the same text.
    EXPECT_EQ(ctx->messageAction, 17);
    EXPECT_EQ(ctx->virusFlags & 1, 1);
    EXPECT_EQ(ctx->messageFlags & kMsgVirusFound, kMsgVirusFound);
    EXPECT_EQ(ctx->virusHeaderLine.view(),
              "X-Brellum-Virus: Detected [Partial Vulnerability] [from IP 192.0.2.7 (%REVDNS%)].\r\n");
    // Both direction headers must equal the one header line, in which %REVDNS% is still unreplaced
    // at this point.
    EXPECT_EQ(ctx->xInHeader.view(), ctx->virusHeaderLine.view());
    EXPECT_EQ(ctx->xOutHeader.view(), ctx->virusHeaderLine.view());
    EXPECT_TRUE(Logged("Scanned: CONTAINS A VIRUS"));
    // The shown recipient skips the copy-all account.
    EXPECT_TRUE(Logged("From: a@remote.test To: b@local.test [outgoing from 192.0.2.7]"));
}

TEST_F(VerdictTest, DeleteVulnerabilitiesDeletes) {
    ApplyVirusSettingLine(*ctx, "DELETEVULNERABILITIES ON");
    Run(kPartial);
    EXPECT_EQ(ctx->messageAction, 20);
    EXPECT_TRUE(Logged("Deleting E-mail with vulnerability!"));
}

TEST_F(VerdictTest, ScanThatCannotBePreparedIsHeldUnlessErrorsAreDelivered) {
    for (int deliver : {0, 1}) {
        SCOPED_TRACE(deliver);
        // Both passes share one context, so the fields are cleared by hand; otherwise the hold and
        // the flag bit of the first pass would still be there in the second.
        ctx->messageAction = 0;
        ctx->virusFlags = 0;
        ctx->messageFlags = 0;
        ctx->scanResult = 0;
        ctx->deliverErrors = deliver;
        // The path has no extension and no file is written for it, which makes the preparation
        // fail before any scanning.
        ctx->dataPath = tmp.Join("spool/NODOT");
        RunVirusFilter(*ctx);
        EXPECT_EQ(ctx->messageAction, deliver ? 0 : 17);
        EXPECT_EQ(ctx->virusFlags & 1, deliver ? 0 : 1);
        // The failure flag is expected in both passes, so a message delivered in spite of the
        // error is still marked.
        EXPECT_EQ(ctx->messageFlags & kMsgVirusScanFailed, kMsgVirusScanFailed);
    }
    EXPECT_TRUE(Logged("Invalid file name2"));
    EXPECT_TRUE(Logged("Scanned: Error starting scanner"));
}

TEST_F(VerdictTest, SkippedScanDropsTheVirusTexts) {
    // SetUp marks the message as incoming, so this setting turns off the scan for it.
    ApplyVirusSettingLine(*ctx, "INCOMING OFF");
    ApplyVirusSettingLine(*ctx, "FOOTERIN scanned");
    ApplyVirusSettingLine(*ctx, "SUBJECT [ok]");
    Run(kPartial);
    EXPECT_EQ(ctx->messageAction, 0);
    // The whole flag word is compared, so a virus-found bit beside the skipped bit would fail the
    // test, although kPartial is otherwise detected.
    EXPECT_EQ(ctx->messageFlags, kMsgVirusScanSkipped);
    EXPECT_TRUE(ctx->virusFooterIn.empty());
    EXPECT_TRUE(ctx->virusSubject.empty());
}

TEST_F(VerdictTest, NoScanWeight) {
    ApplyVirusSettingLine(*ctx, "NOAVSCANWEIGHT 10");
    // The limit itself still gets scanned: 11 is greater than 10 and skips the scan, while 10 is
    // not and the message is held.
    ctx->totalWeight = 11;
    Run(kPartial);
    EXPECT_EQ(ctx->messageAction, 0);
    EXPECT_TRUE(Logged("Skipping AV test since TotalWeight( 11 ) is greater than 10"));
    ctx->totalWeight = 10;
    Run(kPartial);
    EXPECT_EQ(ctx->messageAction, 17);
}

TEST_F(VerdictTest, BannedCharsetHolds) {
    Globals().bannedCharsets[0] = "koi8-r";
    // The count has to go with the array entry. Both are global, and the fixture's TearDown resets
    // them for the next test.
    Globals().bannedCharsetCount = 1;
    Run("From: a@b\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\nx\r\n");
    EXPECT_EQ(ctx->messageAction, 17);
    EXPECT_EQ(ctx->virusFlags & 1, 1);
    // The junk log has to be flushed to its file before the test can read it.
    FlushJunkLog(*ctx);
    std::string junk;
    ReadWholeFile(tmp.Join("junk.log"), junk);
    EXPECT_NE(junk.find("Banned character set: koi8-r"), std::string::npos);
}

}  // namespace
