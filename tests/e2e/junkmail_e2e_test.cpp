// The junk-mail filter in the pipeline, against a real DNS server on loopback.
#include <gtest/gtest.h>

#include "support/installation.h"
#include "support/dns_server.h"

namespace {

TEST(JunkMailE2E, AListedSenderFiresItsTestAndIsStillHandedBack) {
    DnsTestServer dns;
    dns.AddA("10.2.0.192.zen.test", "127.0.0.2");
    ASSERT_TRUE(dns.Start()) << dns.error();
    Installation inst;
    inst.WriteProductFile("global.CFG", "LOGFILE Brellum/logs/junk.log\r\nLOGLEVEL DEBUG\r\nDNS " + dns.server() +
                                            "\r\nZenList ip4r zen.test 127.0.0.2 5 0\r\nOther ip4r other.test "
                                            "127.0.0.2 7 0\r\n");
    inst.DropPair("listed", Installation::Message("a@remote.test", "bob@example.com", "s", "192.0.2.10"),
                  Installation::Envelope("Written", "a@remote.test", "bob@example.com"));
    // The two messages differ only in the last byte, .11 against .10, so the missing zen.test
    // record is what keeps ZenList quiet here.
    inst.DropPair("clean", Installation::Message("a@remote.test", "bob@example.com", "s", "192.0.2.11"),
                  Installation::Envelope("Written", "a@remote.test", "bob@example.com"));
    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The x prefix marks a pair as handed back, so firing a test alone must not hold or delete the
    // mail.
    EXPECT_EQ(inst.FilesIn(inst.spool(), "x*.eml"), (std::vector<std::string>{"xclean.eml", "xlisted.eml"}));
    std::string log = inst.ReadFile(inst.productDir() + "/logs/junk.log");
    EXPECT_NE(log.find(" listed Test ZenList fired"), std::string::npos) << log;
    EXPECT_EQ(log.find(" clean Test ZenList fired"), std::string::npos);
    // No record exists under other.test, so that test must stay silent for both messages.
    EXPECT_EQ(log.find("Test Other fired"), std::string::npos);
}

}  // namespace
