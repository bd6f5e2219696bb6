// The virus filter's verdicts in a whole run: held messages and the
// notifications they send.
#include <gtest/gtest.h>

#include "support/installation.h"
#include "platform/fs.h"

namespace {

// Two messages that the virus filter must stop go through one run: a fragment of a split mail and
// one with an attachment of a banned type. Both are held in spool/spam, and the verdict decides
// which template from the product folder becomes a notification. A notification is a new pair in
// the spool, named X0 plus the name of the held message. Settings and templates have to be written
// before the run.
const char* const kPartial =
    "Received: from c ([192.0.2.10]) by mail.example.com; Fri, 18 Dec 2026 12:00:00 +0000\r\n"
    "From: <alice@remote.test>\r\nTo: <bob@example.com>\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
    "Content-Type: message/partial; id=\"x\"; number=1\r\n\r\nx\r\n";

// The attachment's content decodes to three zero bytes, so the finding can rest only on the name
// tool.exe and the BANEXT line.
const char* const kExe =
    "Received: from c ([192.0.2.10]) by mail.example.com; Fri, 18 Dec 2026 12:00:00 +0000\r\n"
    "From: <alice@remote.test>\r\nTo: <bob@example.com>\r\nSubject: tool\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
    "--b1\r\nContent-Type: application/octet-stream; name=\"tool.exe\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "AAAA\r\n--b1--\r\n";

// The percent words stay in the file as they are; the program fills them in for each message. The
// recipient may be such a word too, as in BANnotify, which is addressed to %MAILFROM%.
std::string Template(const char* to, const char* subject) {
    return std::string("From: brellum@example.com\r\nTo: ") + to + "\r\nSubject: " + subject +
           "\r\n\r\nMessage from %MAILFROM%: %VIRUSNAME%\r\n";
}

TEST(VirusE2E, AFindingHoldsTheMessageAndSendsTheRightNotifications) {
    Installation inst;
    inst.WriteProductFile("Virus.CFG", "LOGFILE Brellum/logs/virus.log\r\nLOGLEVEL DEBUG\r\nBANEXT exe\r\n");
    inst.WriteProductFile("postmaster.eml", Template("postmaster@example.com", "Virus found"));
    inst.WriteProductFile("BANnotify.eml", Template("%MAILFROM%", "Attachment refused"));
    std::string env = Installation::Envelope("Written", "alice@remote.test", "bob@example.com");
    inst.DropPair("vuln", kPartial, env);
    inst.DropPair("banned", kExe, env);
    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Both are held, not handed back.
    EXPECT_TRUE(inst.FilesIn(inst.spool(), "xvuln.*").empty());
    EXPECT_TRUE(inst.FilesIn(inst.spool(), "xbanned.*").empty());
    // Held pairs keep their names without the "x", and the envelope goes along with its data file.
    EXPECT_EQ(inst.FilesIn(inst.spool() + "/spam"),
              (std::vector<std::string>{"banned.eml", "banned.hdr", "vuln.eml", "vuln.hdr"}));
    // The vulnerability sends the virus templates; the banned attachment only BANnotify.
    std::string vulnNote = inst.ReadFile(inst.spool() + "/X0vuln.eml");
    EXPECT_NE(vulnNote.find("Subject: Virus found\r\n"), std::string::npos) << vulnNote;
    EXPECT_NE(vulnNote.find("To: <postmaster@example.com>\r\n"), std::string::npos);
    EXPECT_NE(vulnNote.find("Partial Vulnerability"), std::string::npos);
    // The notification's envelope has the usual three lines: state, sender and recipient. The last
    // two are the From and To addresses of the template.
    EXPECT_EQ(inst.ReadFile(inst.spool() + "/X0vuln.hdr"), "Written\r\nbrellum@example.com\r\npostmaster@example.com\r\n");
    std::string banNote = inst.ReadFile(inst.spool() + "/X0banned.eml");
    EXPECT_NE(banNote.find("Subject: Attachment refused\r\n"), std::string::npos) << banNote;
    // %MAILFROM% has become the sender of the held message. The angle brackets are not in the
    // template; they are added when the notification is written.
    EXPECT_NE(banNote.find("To: <alice@remote.test>\r\n"), std::string::npos);
    // A second notification would be numbered X1. Its absence shows that the postmaster template
    // was not used as well for the banned attachment.
    EXPECT_FALSE(FileExists(inst.spool() + "/X1banned.eml"));
    std::string log = inst.ReadFile(inst.productDir() + "/logs/virus.log");
    EXPECT_NE(log.find("Scanned: CONTAINS A VIRUS"), std::string::npos) << log;
    EXPECT_NE(log.find("Scanned: Banned file extension."), std::string::npos);
}

}  // namespace
