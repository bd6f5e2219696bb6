// End-to-end runs of the outgoing-spam filter: many outgoing messages from
// one address in one "brellumproc -once" run.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/installation.h"

namespace {

using Files = std::vector<std::string>;

const char* const kLogSettings = "LOGFILE Brellum/logs/hijack.log\r\nLOGLEVEL DEBUG\r\n";

// The two folders answer to the two thresholds: hold1 is for mail held for the time being, hold2
// for mail in quarantine.
std::string Hold(const Installation& inst, int n) { return inst.spool() + "/spam/hold" + std::to_string(n); }

// The address goes into the Received line, where the filter finds the sending client. The
// recipients are counted from the envelope, so the To line can stay the same.
void DropOutgoing(const Installation& inst, const std::string& name, const std::string& ip, const std::string& sender,
                  const std::string& recipients) {
    inst.DropPair(name, Installation::Message(sender, "r@far.test", name, ip),
                  Installation::Envelope("Written", sender, recipients));
}

TEST(HijackE2E, ThresholdOneHoldsAndThresholdTwoTakesTheHeldAlong) {
    Installation inst;
    // Each line gives minutes and then a count: more than 3 in 5 minutes, and more than 6 in 60
    // minutes.
    inst.WriteProductFile("Hijack.CFG", std::string(kLogSettings) + "RELAYTHRESHOLD1 5 3\r\nRELAYTHRESHOLD2 60 6\r\n");
    // Messages one to three pass, four to six go to hold1, and the seventh exceeds 6 and goes to
    // hold2 with those three: four pairs, so eight files.
    for (int i = 1; i <= 7; ++i) DropOutgoing(inst, "m" + std::to_string(i), "192.0.2.10", "a@example.com", "r@far.test");
    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Three are counted within the first limit; the other four end in hold2,
    // the ones held in hold1 before the seventh moved along.
    EXPECT_EQ(inst.FilesIn(inst.spool(), "x*.eml").size(), 3u);
    EXPECT_EQ(inst.FilesIn(inst.spool(), "x*.hdr").size(), 3u);
    EXPECT_TRUE(inst.FilesIn(Hold(inst, 1)).empty());
    Files held = inst.FilesIn(Hold(inst, 2));
    ASSERT_EQ(held.size(), 8u);
    // A held file is named by address, a hexadecimal part and its old name. The pattern takes m1
    // to m7, so the test does not depend on which messages were counted first.
    std::regex name(R"(192\.0\.2\.10IP\.[0-9a-f]+\.m[1-7]\.(eml|hdr))");
    for (const std::string& f : held) EXPECT_TRUE(std::regex_match(f, name)) << f;
    EXPECT_TRUE(inst.FilesIn(inst.proc() + "/work").empty());
    std::string log = inst.ReadFile(inst.productDir() + "/logs/hijack.log");
    EXPECT_NE(log.find("threshold 1 reached; holding temporarily."), std::string::npos) << log;
    EXPECT_NE(log.find("Sent over 6 E-mails within 60 minutes; quarantining to hold2."), std::string::npos);
}

TEST(HijackE2E, AllowedAddressPassesAndEveryRemoteRecipientCounts) {
    Installation inst;
    inst.WriteProductFile("Hijack.CFG", std::string(kLogSettings) +
                                            "RELAYTHRESHOLD1 5 3\r\nRELAYTHRESHOLD2 60 100\r\nALLOWIP 192.168.\r\n");
    for (int i = 1; i <= 5; ++i) DropOutgoing(inst, "ok" + std::to_string(i), "192.168.1.5", "a@example.com", "r@far.test");
    for (int i = 1; i <= 2; ++i)
        DropOutgoing(inst, "two" + std::to_string(i), "192.0.2.30", "b@example.com", "r1@far.test,r2@far.test");
    ASSERT_EQ(inst.Run().exitCode, 0);
    EXPECT_EQ(inst.FilesIn(inst.spool(), "xok*.eml").size(), 5u);
    // Two recipients each: the second message is the fourth recipient.
    EXPECT_EQ(inst.FilesIn(inst.spool(), "xtwo*.eml").size(), 1u);
    // Two files are one pair: the first message brings the count to 2, within the limit of 3, the
    // second to 4.
    EXPECT_EQ(inst.FilesIn(Hold(inst, 1), "192.0.2.30IP.*").size(), 2u);
    EXPECT_NE(inst.ReadFile(inst.productDir() + "/logs/hijack.log").find("Allowing IP address 192.168.1.5."),
              std::string::npos);
}

TEST(HijackE2E, ByAddressSeparatesTwoSendersBehindOneAddress) {
    Installation inst;
    inst.WriteProductFile("Hijack.CFG", std::string(kLogSettings) +
                                            "RELAYTHRESHOLD1 5 2\r\nRELAYTHRESHOLD2 60 100\r\nHIJADDR ON\r\n");
    // With a limit of 2, alice's third message is held while both of bob's pass. Counted together,
    // the five messages would leave just two in the spool.
    for (int i = 1; i <= 3; ++i) DropOutgoing(inst, "a" + std::to_string(i), "192.0.2.20", "alice@example.com", "r@far.test");
    for (int i = 1; i <= 2; ++i) DropOutgoing(inst, "b" + std::to_string(i), "192.0.2.20", "bob@example.com", "r@far.test");
    ASSERT_EQ(inst.Run().exitCode, 0);
    EXPECT_EQ(inst.FilesIn(inst.spool(), "xb*.eml").size(), 2u);
    EXPECT_EQ(inst.FilesIn(inst.spool(), "xa*.eml").size(), 2u);
    Files held = inst.FilesIn(Hold(inst, 1));
    ASSERT_EQ(held.size(), 2u);
    // The name still starts with the shared address, and the listing puts the .eml file before its
    // .hdr.
    EXPECT_TRUE(std::regex_match(held[0], std::regex(R"(192\.0\.2\.20IP\.[0-9a-f]+\.a[1-3]\.eml)"))) << held[0];
}

}  // namespace
