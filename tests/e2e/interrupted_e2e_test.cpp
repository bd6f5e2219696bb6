// A pair that a kill left in the work folder after its data file had been
// rewritten comes round again through review: it is not altered twice,
// while mail that merely carries the same footer and tag is altered as
// usual.
#include <gtest/gtest.h>

#include <string>

#include "support/installation.h"
#include "mailserver/mailserver.h"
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

}  // namespace
