// Junk-mail actions from end to end: a fired test changes what the mail
// server gets, per recipient. The tests fire by the sender (a fromfile
// list), so no DNS is needed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/installation.h"
#include "platform/fs.h"
#include "service/log.h"
#include "text/limits.h"

namespace {

using Files = std::vector<std::string>;

// global.CFG with the test SPAMMER (weight 5) that fires for senders of
// spam.test, SPAMMER2 (weight 0) when asked for, and the given action lines.
void Configure(const Installation& inst, const std::string& lines, bool second = false) {
    inst.WriteProductFile("spammers.txt", "@spam.test\r\n");
    const std::string list = inst.productDir() + "/spammers.txt";
    // Both tests read the same list, so they fire together, and SPAMMER2's weight 0 leaves the
    // total at 5. LOGFILE is relative to the program folder and names the file that JunkLog()
    // reads. The caller's lines come last and must bring their own CRLF.
    inst.WriteProductFile("global.CFG", "LOGFILE Brellum/logs/junk.log\r\nLOGLEVEL DEBUG\r\nSPAMMER fromfile " + list +
                                            " x 5 0\r\n" + (second ? "SPAMMER2 fromfile " + list + " x 0 0\r\n" : "") +
                                            lines);
}

std::string JunkLog(const Installation& inst) { return inst.ReadFile(inst.productDir() + "/logs/junk.log"); }

// Without a Received line: no remote address, so no reverse lookup either.
std::string Spam(const char* to = "bob@example.com", const char* subject = "Offer") {
    return "From: <seller@spam.test>\r\nTo: <" + std::string(to) + ">\r\nSubject: " + subject +
           "\r\nMessage-ID: <1@spam.test>\r\n\r\nHello.\r\n";
}
// The third envelope line takes `to` as it stands, so several recipients go in as one string with
// commas between them.
std::string SpamEnvelope(const char* to = "bob@example.com") {
    return Installation::Envelope("Written", "seller@spam.test", to);
}

// A pair handed back to the mail server has an x before its name: what was dropped as m1 is read
// here as xm1.eml and xm1.hdr.
std::string Data(const Installation& inst, const std::string& name) { return inst.ReadFile(inst.spool() + "/x" + name); }

// Three pairs go through one run, and the tests tell them apart by the action each recipient gets:
// SUBJECT from global.CFG for the remote one, WARN from the domain file for the local one, and
// nothing for the clean message.
TEST(ActionsE2E, SubjectTagWarnLineAndWeightLine) {
    Installation inst;
    Configure(inst, "SPAMMER SUBJECT [SPAM %WEIGHT%]\r\n");
    inst.WriteProductFile("example.com/$default$.junkmail", "SPAMMER WARN X-Spam-Test: %TESTNAME% %SUBJECT%\r\n");
    inst.WriteProductFile("$default$.junkmail", "# not read for remote recipients\r\n");
    // A remote recipient gets the global.CFG action, a local one its domain file's.
    inst.DropPair("m1", Spam("carol@remote.test"), SpamEnvelope("carol@remote.test"));
    inst.DropPair("m2", Spam(), SpamEnvelope());
    // The sender is not of spam.test, so no test fires. This pair shows what a message gets even
    // without an action.
    inst.DropPair("clean", "From: <a@friend.test>\r\nSubject: Hi\r\n\r\nHello.\r\n",
                  Installation::Envelope("Written", "a@friend.test", "bob@example.com"));
    ASSERT_EQ(inst.Run().exitCode, 0);
    // %WEIGHT% becomes the total of 5, and the tag is put straight before the old subject without
    // a space.
    EXPECT_NE(Data(inst, "m1.eml").find("\r\nSubject: [SPAM 5]Offer\r\n"), std::string::npos) << Data(inst, "m1.eml");
    const std::string m2 = Data(inst, "m2.eml");
    EXPECT_NE(m2.find("\r\nSubject: Offer\r\n"), std::string::npos) << m2;
    // %TESTNAME% and %SUBJECT% give "SPAMMER Offer". Searching up to the body also fixes the
    // place: the new lines are the last of the header, the warning before the RefID line.
    EXPECT_NE(m2.find("\r\nX-Spam-Test: SPAMMER Offer\r\nX-Brellum-RefID: \r\n\r\nHello.\r\n"), std::string::npos) << m2;
    // The whole file is compared, so one header line is the sole change that clean mail may show.
    EXPECT_EQ(Data(inst, "clean.eml"), "From: <a@friend.test>\r\nSubject: Hi\r\nX-Brellum-RefID: \r\n\r\nHello.\r\n");
    // The weight line is added after the envelope's own lines even when the total is 0.
    EXPECT_EQ(Data(inst, "clean.hdr"), Installation::Envelope("Written", "a@friend.test", "bob@example.com") +
                                           "brellumWt: 0\r\n");
    EXPECT_EQ(Data(inst, "m2.hdr"), SpamEnvelope() + "brellumWt: 5\r\n");
    const std::string log = JunkLog(inst);
    EXPECT_NE(log.find("Using [outgoing] CFG file global.cfg."), std::string::npos) << log;
    // One line belongs to m1 and the other to m2. Neither shows both actions, because a
    // recipient's actions come from the one file chosen for it and are not added up over the
    // files.
    EXPECT_NE(log.find("Cumulative action(s) on this email = SUBJECT  [LAST ACTION=SUBJECT]"), std::string::npos);
    EXPECT_NE(log.find("Cumulative action(s) on this email = WARN  [LAST ACTION=WARN]"), std::string::npos);
}

// Each file's tag names its source, so the subject of the delivered message tells which file was
// used. The most specific file that exists wins and the others add nothing, otherwise a subject
// would carry two tags.
TEST(ActionsE2E, UserFileOverDomainFileOverDefaultFile) {
    Installation inst;
    Configure(inst, "SPAMMER SUBJECT [GLOBAL]\r\n");
    inst.WriteProductFile("$default$.junkmail", "SPAMMER SUBJECT [DEFAULT]\r\n");
    inst.WriteProductFile("example.com/$default$.junkmail", "SPAMMER SUBJECT [DOMAIN]\r\n");
    // Looked up without regard to case.
    inst.WriteProductFile("example.com/Bob.JunkMail", "SPAMMER SUBJECT [USER]\r\n");
    inst.WriteProductFile("example.org/$default$.junkmail", "SPAMMER SUBJECT [ALIAS]\r\n");
    inst.DropPair("u", Spam(), SpamEnvelope());
    inst.DropPair("d", Spam("dan@example.com"), SpamEnvelope("dan@example.com"));
    // example.net is not in the domain list that Installation writes, so eve counts as remote and
    // gets the action of global.CFG.
    inst.DropPair("g", Spam("eve@example.net"), SpamEnvelope("eve@example.net"));
    // An address that is no plain file name reads no user file.
    inst.DropPair("t", Spam("../bob@example.com"), SpamEnvelope("../bob@example.com"));
    ASSERT_EQ(inst.Run().exitCode, 0);
    EXPECT_NE(Data(inst, "u.eml").find("Subject: [USER]Offer"), std::string::npos);
    EXPECT_NE(Data(inst, "d.eml").find("Subject: [DOMAIN]Offer"), std::string::npos);
    EXPECT_NE(Data(inst, "g.eml").find("Subject: [GLOBAL]Offer"), std::string::npos);
    // Just the user file is passed over for such an address; the domain part is still good, so the
    // domain file applies as it does for dan.
    EXPECT_NE(Data(inst, "t.eml").find("Subject: [DOMAIN]Offer"), std::string::npos);
    EXPECT_NE(JunkLog(inst).find("Warning: no user or domain action file for [../bob@example.com]"), std::string::npos);
}

TEST(ActionsE2E, BodyHeaderAndFooterInPlainAndAlternativeMessages) {
    Installation inst;
    // The last argument defines SPAMMER2. Both tests then fire on one message, so one can supply
    // the header and the other the footer.
    Configure(inst, "", true);
    // bob has a file of his own, so this one must not be merged in. The exact comparisons below
    // would fail if its text turned up.
    inst.WriteProductFile("$default$.junkmail", "SPAMMER2 FOOTER not this one\r\n");
    inst.WriteProductFile("example.com/bob.junkmail",
                          "SPAMMER FOOTER Filtered by %VERSION%\r\nSPAMMER2 HEADER Suspected spam\r\n");
    const std::string head = "From: <seller@spam.test>\r\nSubject: s\r\n";
    const std::string plain = head + "Content-Type: text/plain\r\n\r\nBody\r\n";
    const std::string alt = head +
                            "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"ab\"\r\n\r\n"
                            "--ab\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
                            "--ab\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--ab--\r\n";
    inst.DropPair("p", plain, SpamEnvelope());
    inst.DropPair("a", alt, SpamEnvelope());
    ASSERT_EQ(inst.Run().exitCode, 0);
    // The header text becomes the first line of the body, and the footer follows the body after
    // blank lines and a "---" line. %VERSION% is spelled out here, so a new version number needs
    // this text and the one below changed.
    EXPECT_EQ(Data(inst, "p.eml"), head + "Content-Type: text/plain\r\nX-Brellum-RefID: \r\n\r\nSuspected spam\r\nBody\r\n"
                                          "\r\n\r\n---\r\nFiltered by 4.12.11\r\n");
    // Both alternatives must carry the texts, since a mail reader shows just one of them. The
    // plain part gets them as bare lines and the HTML part as small HTML blocks, each placed
    // inside its part, before the next boundary line.
    EXPECT_EQ(Data(inst, "a.eml"),
              head + "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"ab\"\r\n"
                     "X-Brellum-RefID: \r\n\r\n"
                     "--ab\r\nContent-Type: text/plain\r\n\r\nSuspected spam\r\nplain\r\n\r\n\r\n---\r\nFiltered by 4.12.11\r\n"
                     "--ab\r\nContent-Type: text/html\r\n\r\n<html><body><br>Suspected spam\r\n<br><br></body></html>\r\n"
                     "<p>html</p>\r\n"
                     "<html><body><br>---<br>Filtered by 4.12.11\r\n<br><br></body></html>\r\n--ab--\r\n");
}

TEST(ActionsE2E, Base64AttachmentIsByteIdenticalAfterTheRewrite) {
    Installation inst;
    // The subject tag alone would touch just the header. The footer makes the service rewrite the
    // body as well, which is where an attachment could be changed by mistake.
    Configure(inst, "SPAMMER SUBJECT [SPAM]\r\nSPAMMER2 FOOTER footer\r\n", true);
    std::string b64;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int line = 0; line < 200; ++line) {
        for (int i = 0; i < 76; ++i) b64 += alphabet[(line * 7 + i * 13) % 64];
        b64 += "\r\n";
    }
    // Kept as a string of its own, boundary line and part headers included, so that the output can
    // be searched for it in one piece.
    const std::string part = "--mx\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
                             "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"a.bin\""
                             "\r\n\r\n" + b64;
    const std::string msg = "From: <seller@spam.test>\r\nSubject: s\r\nContent-Type: multipart/mixed; boundary=mx\r\n\r\n"
                            "--mx\r\nContent-Type: text/plain\r\n\r\ntext\r\n" + part + "--mx--\r\n";
    inst.DropPair("b", msg, SpamEnvelope("carol@remote.test"));
    ASSERT_EQ(inst.Run().exitCode, 0);
    const std::string out = Data(inst, "b.eml");
    EXPECT_NE(out.find("Subject: [SPAM]s"), std::string::npos);
    // The closing boundary is part of the search, so a footer put after the attachment's data
    // would fail here just as a changed byte would.
    EXPECT_NE(out.find(part + "--mx--\r\n"), std::string::npos);
}

// Each recipient's own file picks a different way for the message to leave the work folder, and
// the checks then look at where each pair ended up and at its envelope.
TEST(ActionsE2E, HoldDeleteRouteAndDeleteRecipient) {
    Installation inst;
    Configure(inst, "");
    inst.WriteProductFile("example.com/hold.junkmail", "SPAMMER HOLD held%DATE%\r\n");
    inst.WriteProductFile("example.com/del.junkmail", "SPAMMER DELETE\r\n");
    inst.WriteProductFile("example.com/route.junkmail", "SPAMMER ROUTETO quarantine@example.com\r\n");
    inst.WriteProductFile("example.com/one.junkmail", "SPAMMER DELETE_RECIPIENT\r\n");
    inst.WriteProductFile("$default$.junkmail", "SPAMMER DELETE_RECIPIENT\r\n");
    inst.DropPair("h", Spam("hold@example.com"), SpamEnvelope("hold@example.com"));
    inst.DropPair("d", Spam("del@example.com"), SpamEnvelope("del@example.com"));
    inst.DropPair("r", Spam("route@example.com"), SpamEnvelope("route@example.com"));
    inst.DropPair("two", Spam("one@example.com"), SpamEnvelope("one@example.com,keep@example.com"));
    ASSERT_EQ(inst.Run().exitCode, 0);
    // The held pair h and the deleted pair d must be missing from the spool; the rerouted one and
    // the one with a recipient left are delivered.
    EXPECT_EQ(inst.FilesIn(inst.spool(), "x*"), (Files{"xr.eml", "xr.hdr", "xtwo.eml", "xtwo.hdr"}));
    // The folder name is expanded with the function from the program's own sources, so the test
    // does not repeat the date format.
    const std::string holdFolder = inst.spool() + "/spam/" + ExpandDate("held%DATE%");
    // Held files keep the names they were dropped with, without the x of a delivered pair.
    EXPECT_EQ(inst.FilesIn(holdFolder), (Files{"h.eml", "h.hdr"}));
    EXPECT_EQ(inst.ReadFile(holdFolder + "/h.hdr"), SpamEnvelope("hold@example.com") + "brellumWt: 5\r\n");
    EXPECT_TRUE(inst.FilesIn(inst.proc() + "/work").empty());
    // ROUTETO puts its address in place of the recipient instead of adding to it.
    EXPECT_EQ(Data(inst, "r.hdr"), SpamEnvelope("quarantine@example.com") + "brellumWt: 5\r\n");
    EXPECT_EQ(Data(inst, "two.hdr"), SpamEnvelope(",keep@example.com") + "brellumWt: 5\r\n");
    EXPECT_NE(JunkLog(inst).find("This action will be set to IGNORE"), std::string::npos);
}


TEST(ActionsE2E, WhitelistFileEntryLetsTheSenderPass) {
    Installation inst;
    Configure(inst, "");
    inst.WriteProductFile("friends.txt", "# friends\r\nSeller <SELLER@spam.test>\r\n");
    // WHITELISTFILE stands in bob's file and works for him alone. dan has the same DELETE without
    // it, which shows that the message would otherwise be deleted.
    inst.WriteProductFile("example.com/bob.junkmail",
                          "WHITELISTFILE " + inst.productDir() + "/friends.txt\r\nSPAMMER DELETE\r\n");
    inst.WriteProductFile("example.com/dan.junkmail", "SPAMMER DELETE\r\n");
    inst.DropPair("w", Spam(), SpamEnvelope());
    inst.DropPair("x", Spam("dan@example.com"), SpamEnvelope("dan@example.com"));
    ASSERT_EQ(inst.Run().exitCode, 0);
    EXPECT_EQ(inst.FilesIn(inst.spool(), "x*"), (Files{"xw.eml", "xw.hdr"}));
    // Whitelisting also sets the weight to 0, although SPAMMER is worth 5.
    EXPECT_EQ(Data(inst, "w.hdr"), SpamEnvelope() + "brellumWt: 0\r\n");
    const std::string log = JunkLog(inst);
    EXPECT_NE(log.find("Action(s) taken for [bob@example.com] = WHITELISTED [LAST ACTION=WHITELISTED]"),
              std::string::npos);
}

TEST(ActionsE2E, BounceIsANewPairInTheSpoolAndTheMessageIsDeleted) {
    Installation inst;
    Configure(inst, "SPAMMER BOUNCEONLYIFYOUMUST\r\n");
    inst.DropPair("b", Spam("carol@remote.test"), SpamEnvelope("carol@remote.test"));
    ASSERT_EQ(inst.Run().exitCode, 0);
    // The listing has no pattern, so it also shows that the original was not delivered: just the
    // bounce is there, named X0 and the name of the bounced pair.
    EXPECT_EQ(inst.FilesIn(inst.spool()), (Files{"X0b.eml", "X0b.hdr"}));
    // The bounce goes to the original sender. Its own sender is the postmaster at the hostName of
    // mailConfig.xml, as the failed recipient is remote.
    EXPECT_EQ(inst.ReadFile(inst.spool() + "/X0b.hdr"), "Written\r\npostmaster@mail.example.com\r\nseller@spam.test\r\n");
    const std::string bounce = inst.ReadFile(inst.spool() + "/X0b.eml");
    EXPECT_NE(bounce.find("\r\nSubject: Undeliverable Mail\r\n\r\nDelivery Failed: carol@remote.test\r\n"),
              std::string::npos) << bounce;
    EXPECT_NE(bounce.find("fails the SPAMMER spam test."), std::string::npos);
    EXPECT_NE(bounce.find("Subject: Offer\r\n"), std::string::npos);  // the original follows
    // The default template stays for the administrator to edit.
    EXPECT_TRUE(FileExists(inst.productDir() + "/SPAMMERbounce.eml"));
    EXPECT_TRUE(inst.FilesIn(inst.proc() + "/work").empty());
}

TEST(ActionsE2E, DigestGetsOneFilePerUserAndTheMessageIsDelivered) {
    Installation inst;
    Configure(inst, "SPAMMER DIGEST\r\n");
    inst.WriteProductFile("$default$.junkmail", "SPAMMER DIGEST\r\n");
    // The third address would lead out of the digest folder if it were used as a file name; the
    // listing below expects files for bob and dan alone.
    inst.DropPair("d", Spam(), SpamEnvelope("bob@example.com,dan@example.com,../x@example.com"));
    ASSERT_EQ(inst.Run().exitCode, 0);
    EXPECT_EQ(inst.FilesIn(inst.spool(), "x*"), (Files{"xd.eml", "xd.hdr"}));
    const std::string folder = inst.productDir() + "/example.com/digest";
    EXPECT_EQ(inst.FilesIn(folder), (Files{"bob.txt", "dan.txt"}));
    const std::string entry = inst.ReadFile(folder + "/bob.txt");
    // rfind with position 0 tests for a prefix. The placeholder %RANDOMSTRING% must still be
    // unexpanded in the stored entry.
    EXPECT_EQ(entry.rfind("--%RANDOMSTRING%\r\nContent-Type: text/plain;\r\n", 0), 0u) << entry;
    EXPECT_NE(entry.find("Subject:      Offer\r\nFrom:         seller@spam.test\r\n"), std::string::npos);
    EXPECT_NE(entry.find("\tfilename=\"spam.eml\"\r\n\r\nFrom: <seller@spam.test>"), std::string::npos);
}

TEST(ActionsE2E, StopOnFirstDeletePreWhitelistAndSenderActions) {
    Installation inst;
    // PREWHITELIST makes the WHITELIST line count before the tests run, and DOSENDERACTIONS brings
    // in the .sender file written below.
    Configure(inst, "STOPPROCESSINGONFIRSTDELETE ON\r\nPREWHITELIST ON\r\nWHITELIST from vip@spam.test\r\n"
                    "DOSENDERACTIONS ON\r\n");
    inst.WriteProductFile("example.com/bob.junkmail", "SPAMMER DELETE\r\n");
    inst.WriteProductFile("example.com/dan.junkmail", "SPAMMER SUBJECT [DAN]\r\n");
    inst.WriteProductFile("spam.test/$default$.sender", "SPAMMER COPYTO audit@example.com\r\n");
    // The order matters: bob's DELETE comes first, so dan's SUBJECT is not carried out and the
    // message is gone for both.
    inst.DropPair("s", Spam(), SpamEnvelope("bob@example.com,dan@example.com"));
    // vip is of spam.test too and bob's file says DELETE, so this message gets through on the
    // whitelist entry alone.
    inst.DropPair("v", "From: <vip@spam.test>\r\nSubject: v\r\n\r\nHello.\r\n",
                  Installation::Envelope("Written", "vip@spam.test", "bob@example.com"));
    inst.DropPair("c", Spam("dan@example.com"), SpamEnvelope("dan@example.com"));
    ASSERT_EQ(inst.Run().exitCode, 0);
    EXPECT_EQ(inst.FilesIn(inst.spool(), "x*"), (Files{"xc.eml", "xc.hdr", "xv.eml", "xv.hdr"}));
    const std::string log = JunkLog(inst);
    EXPECT_NE(log.find("Action(s) taken for [dan@example.com] = Prior recipient actions determined this email to be "
                       "DELETE [LAST ACTION=DELETE]"),
              std::string::npos);
    // The sender's own actions ran last, on the last recipient.
    EXPECT_EQ(Data(inst, "c.hdr"), SpamEnvelope("dan@example.com,audit@example.com") + "brellumWt: 5\r\n");
    EXPECT_NE(Data(inst, "c.eml").find("Subject: [DAN]Offer"), std::string::npos);
    // Pre-whitelisted: no test ran, the envelope gets only the weight line.
    EXPECT_EQ(Data(inst, "v.hdr"), Installation::Envelope("Written", "vip@spam.test", "bob@example.com") +
                                       "brellumWt: 0\r\n");
}

// After a DELETE with STOPPROCESSINGONFIRSTDELETE, the recipients left are
// named in one line while it stays under 3000 characters: 29 addresses of
// 100 characters and a last one that brings the line to 2999, or to 3000.
TEST(ActionsE2E, RecipientsLeftAfterADeleteUpToTheirLimit) {
    auto address = [](int i, std::size_t length) {
        const std::string tail = std::to_string(i) + "@example.com";
        return std::string(length - tail.size(), 'r') + tail;
    };
    // 29 addresses of 100 and 28 commas make 2928. One more comma and 70 characters give 2999,
    // which still fits; 71 give 3000, which does not.
    for (std::size_t last : {std::size_t{70}, std::size_t{71}}) {
        SCOPED_TRACE(last);
        Installation inst;
        Configure(inst, "STOPPROCESSINGONFIRSTDELETE ON\r\n");
        inst.WriteProductFile("example.com/bob.junkmail", "SPAMMER DELETE\r\n");
        std::string recipients = "bob@example.com", rest;
        for (int i = 0; i < 30; ++i) {
            const std::string a = address(10 + i, i < 29 ? 100 : last);
            recipients += "," + a;
            // The expected list leaves out bob, whose DELETE is the cause, and also the last
            // address when it would reach the limit. Numbers from 10 to 39 keep the tails equally
            // long.
            if (i < 29 || last == 70) rest += (rest.empty() ? "" : ",") + a;
        }
        // Ties the lengths above to the program's constant: if the limit changes, this fails
        // before the search in the log does.
        ASSERT_EQ(rest.size(), last == 70 ? kDeletedRestLimit - 1 : 2928u);
        inst.DropPair("d", Spam(), SpamEnvelope(recipients.c_str()));
        ASSERT_EQ(inst.Run().exitCode, 0);
        EXPECT_NE(JunkLog(inst).find("Action(s) taken for [" + rest +
                                     "] = Prior recipient actions determined this email to be DELETE"),
                  std::string::npos);
    }
}

TEST(ActionsE2E, BlockListLineNamesTheMessageItsActionAndItsTests) {
    Installation inst;
    Configure(inst, "SPAMMER SUBJECT [S]\r\nXSENDER ON\r\n");
    inst.WriteProductFile("Brellum.CFG", "BLKLST ON\r\n");
    inst.WriteProductFile("$default$.junkmail", "SPAMMER SUBJECT [S]\r\n");
    inst.DropPair("k", Spam(), SpamEnvelope());
    ASSERT_EQ(inst.Run().exitCode, 0);
    // Part of the file name is not fixed, so it is found by pattern; one message must give one
    // file.
    const Files lists = inst.FilesIn(inst.programDir() + "/spool", "blklst*.txt");
    ASSERT_EQ(lists.size(), 1u);
    const std::string line = inst.ReadFile(inst.programDir() + "/spool/" + lists[0]);
    const std::string fields = "|k|127.0.0.1|5|SUBJECT|bob@example.com,|seller@spam.test|Offer|SPAMMER=5,| \n";
    // Makes sure that the subtraction in the next line cannot wrap, and that something stands
    // before these fields.
    ASSERT_GT(line.size(), fields.size());
    EXPECT_EQ(line.substr(line.size() - fields.size()), fields) << line;
    EXPECT_NE(Data(inst, "k.eml").find("\r\nX-Brellum-Sender: seller@spam.test [127.0.0.1]\r\n"), std::string::npos);
}

}  // namespace
