// Trusted senders of the mail server in a real -once run: the recipient's
// address book and the server's trusted domains let mail pass a test that
// fires for everyone else.
#include <gtest/gtest.h>

#include "support/installation.h"

namespace {

// Three messages that differ in their sender go to bob in one run, under a subject test that marks
// mail with [JUNK]. Alice stands in bob's address book and carol's domain in the mail server's own
// list, so both pass unmarked and get a header naming the reason. Dave is in neither and shows
// that the test does fire.
TEST(TrustedSendersE2E, AddressBookAndServerListWhitelist) {
    Installation inst;
    // The subject "Hello there" has 11 characters, well over the 3 given to the subjectchars test,
    // so the test would mark all three messages if nobody were trusted.
    inst.WriteProductFile("global.CFG",
                          "LOGFILE Brellum/logs/junk.log\r\nLOGLEVEL DEBUG\r\nAUTOWHITELIST ON\r\nXWHITELIST ON\r\n"
                          "Long subjectchars 3 x 5 0\r\nLong SUBJECT [JUNK]\r\n");
    inst.WriteProductFile("$default$.junkmail", "Long SUBJECT [JUNK]\r\n");
    // The path spells out the recipient: domain example.com, user bob. The address book consulted
    // is that of the person who receives the mail.
    inst.WriteFile("sm/Domains/example.com/Users/bob/addressBook.xml",
                   "<?xml version=\"1.0\"?>\r\n<ArrayOfContact>\r\n  <Contact>\r\n"
                   "    <EmailAddress>alice@remote.test</EmailAddress>\r\n  </Contact>\r\n</ArrayOfContact>\r\n");
    std::string config = inst.ReadFile(inst.mailConfigPath());
    // Inserting before the closing tag keeps the XML well formed and the installation's own
    // entries, such as the spool path, in place.
    config.insert(config.find("</mailConfig>"),
                  "  <Whitelist>\r\n    <domain>trusted.test</domain>\r\n  </Whitelist>\r\n");
    inst.WriteFile("sm/mailConfig.xml", config);

    for (const char* name : {"a1", "a2", "a3"}) {
        std::string sender = std::string(name) == "a1"   ? "alice@remote.test"
                             : std::string(name) == "a2" ? "carol@trusted.test"
                                                         : "dave@remote.test";
        inst.DropPair(name, Installation::Message(sender, "bob@example.com", "Hello there"),
                      Installation::Envelope("Written", sender, "bob@example.com"));
    }
    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string a1 = inst.ReadFile(inst.spool() + "/xa1.eml");
    std::string a2 = inst.ReadFile(inst.spool() + "/xa2.eml");
    std::string a3 = inst.ReadFile(inst.spool() + "/xa3.eml");
    std::string log = inst.ReadFile(inst.productDir() + "/logs/junk.log");
    // An address book hit names the full recipient address, while the hit on the server's list
    // below names only the recipient's domain.
    EXPECT_NE(a1.find("X-Brellum-Whitelist: [Autowhitelisted; To:[bob@example.com] From[alice@remote.test]]\r\n"),
              std::string::npos)
        << a1 << log;
    EXPECT_NE(a2.find("X-Brellum-Whitelist: [Domain Trusted Sender whitelisted; To:[example.com] "
                      "From[carol@trusted.test]]\r\n"),
              std::string::npos)
        << a2;
    EXPECT_EQ(a1.find("[JUNK]"), std::string::npos) << a1;
    EXPECT_EQ(a2.find("[JUNK]"), std::string::npos) << a2;
    // Everyone else gets the test's action.
    EXPECT_NE(a3.find("[JUNK]"), std::string::npos) << a3;
    EXPECT_EQ(a3.find("X-Brellum-Whitelist"), std::string::npos) << a3;
}

}  // namespace
