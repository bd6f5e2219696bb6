// Confirmation requests in real -once runs: a subscribe request to the list
// server is held and the requester asked; only the requester's reply with
// the right number releases it.
#include <gtest/gtest.h>

#include "support/installation.h"

namespace {

// The number belongs to the pair name d123 used below and must equal the one in the request the
// service sends out; dropping the request under another name means changing both.
const char* kSubject = "Re: Confirmation Required (confirmation #0123656d6c)";

// Three runs on one installation: the first holds the request and asks, the second brings replies
// that must not release it, the third brings the right one. The held pair has to survive between
// the runs in the confirm folder.
TEST(ConfirmE2E, SubscribeIsHeldAndOnlyTheRequestersReplyReleasesIt) {
    Installation inst;
    inst.WriteProductFile("Confirm.CFG", "CONFIRM ON\r\nLOGLEVEL DEBUG\r\nLOGFILE Brellum/logs/confirm.log\r\n");
    const std::string request = Installation::Message("alice@remote.test", "imailsrv@example.com", "subscribe news");
    const std::string requestEnvelope = Installation::Envelope("Written", "alice@remote.test", "imailsrv@example.com");
    inst.DropPair("d123", request, requestEnvelope);
    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string confirm = inst.spool() + "/confirm";
    EXPECT_EQ(inst.FilesIn(confirm), (std::vector<std::string>{"d123.eml", "d123.hdr"}));
    const std::string held = inst.ReadFile(confirm + "/d123.eml");
    const std::string heldEnvelope = inst.ReadFile(confirm + "/d123.hdr");
    EXPECT_NE(held.find("Subject: subscribe news\r\n"), std::string::npos) << held;
    // Compares the start alone, so lines added after the original three are allowed.
    EXPECT_EQ(heldEnvelope.find(requestEnvelope), 0u) << heldEnvelope;
    // The question leaves under the request's own name, with sender and recipient exchanged: the
    // list server asks and the requester is asked.
    std::string asked = inst.ReadFile(inst.spool() + "/xd123.eml");
    EXPECT_EQ(asked.find("From: <imailsrv@example.com>\r\nTo: <alice@remote.test>\r\n"
                         "Subject: Confirmation Required (confirmation #0123656d6c)\r\n"),
              0u)
        << asked << inst.ReadFile(inst.productDir() + "/logs/confirm.log");
    EXPECT_EQ(inst.ReadFile(inst.spool() + "/xd123.hdr").find("Written\r\nimailsrv@example.com\r\nalice@remote.test\r\n"),
              0u);

    // Another sender, and forged numbers, release nothing: the replies go on
    // as ordinary mail.
    inst.DropPair("r1", Installation::Message("mallory@remote.test", "imailsrv@example.com", kSubject),
                  Installation::Envelope("Written", "mallory@remote.test", "imailsrv@example.com"));
    // This number and the next come from the right sender but contain path characters, which must
    // not lead to a file in the confirm folder.
    inst.DropPair("r2", Installation::Message("alice@remote.test", "imailsrv@example.com", "confirmation #0../123656d6c)"),
                  Installation::Envelope("Written", "alice@remote.test", "imailsrv@example.com"));
    inst.DropPair("r3", Installation::Message("alice@remote.test", "imailsrv@example.com", "confirmation #012/3656d6c)"),
                  Installation::Envelope("Written", "alice@remote.test", "imailsrv@example.com"));
    r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Both files must still be there, or the release further down would prove nothing.
    EXPECT_EQ(inst.FilesIn(confirm), (std::vector<std::string>{"d123.eml", "d123.hdr"}));
    for (const char* name : {"xr1.eml", "xr2.eml", "xr3.eml"})
        EXPECT_NE(inst.ReadFile(inst.spool() + "/" + name).find("Received: "), std::string::npos) << name;

    // The requester's reply releases the request in its own place.
    inst.DropPair("r4", Installation::Message("alice@remote.test", "imailsrv@example.com", kSubject),
                  Installation::Envelope("Written", "alice@remote.test", "imailsrv@example.com"));
    r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(inst.FilesIn(confirm).empty());
    // What is delivered under the name of the reply is the held request, byte for byte, with the
    // envelope it was held with. The reply itself is used up.
    EXPECT_EQ(inst.ReadFile(inst.spool() + "/xr4.eml"), held);
    EXPECT_EQ(inst.ReadFile(inst.spool() + "/xr4.hdr"), heldEnvelope);
    EXPECT_TRUE(inst.FilesIn(inst.proc() + "/work").empty());
}

}  // namespace
