/*
 * Turns a template file into a new message and follows it into the spool. The templates are filled
 * in from the message in the context, so the sender, recipients and subject of the dropped pair
 * decide the outcome. One test checks the finished pair in full; the other runs templates that
 * must send nothing and looks for the reason in the log. Both make sure that no working file stays
 * behind.
 */
#include <regex>
#include <string>

#include "action_fixture.h"
#include "actions/notify.h"

namespace {

class NotifyTest : public ActionFixture {
protected:
    std::vector<std::string> Spool() const { return ListFiles(inst.spoolDir(), "X*"); }
};

TEST_F(NotifyTest, TemplateBecomesAPairInTheSpool) {
    Drop(MakeEnvelope("sender@remote.test", "bob@example.com"), MakeMessage("192.0.2.1"));
    // The last line looks like a condition but stands after the blank line, so it must be sent as
    // text. X-Priority does not appear in the result.
    const std::string tpl = inst.WriteProductFile(
        "n.eml",
        "From: postmaster@%LOCALHOST%\r\nTo: %MAILFROM%\r\nX-Priority: 1\r\nSubject: Note for %SUBJECT%\r\n\r\n"
        "Body for %MAILFROM%\r\nONLYSENDIFSENDER nobody\r\n");
    SendTemplateMessage(*ctx, tpl, 0, LogId::Junk);
    // The number goes into the file name, X0m1 and X1m1, so two notices about one message do not
    // overwrite each other.
    SendTemplateMessage(*ctx, tpl, 1, LogId::Junk);
    ASSERT_EQ(Spool(), (std::vector<std::string>{"X0m1.eml", "X0m1.hdr", "X1m1.eml", "X1m1.hdr"}));
    EXPECT_EQ(Read(JoinPath(inst.spoolDir(), "X0m1.hdr")), "Written\r\npostmaster@example.com\r\nsender@remote.test\r\n");
    const std::string data = Read(JoinPath(inst.spoolDir(), "X0m1.eml"));
    // A pattern is used because Message-Id and Date change from run to run. regex_match has to
    // cover the entire text, so an extra header line would fail the test.
    const std::regex shape(
        "Message-Id: <\\d{8}\\d+\\d{6}20@localhost>\r\n"
        "Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d+ [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d \\+0000\r\n"
        "From: <postmaster@example.com>\r\nTo: <sender@remote.test>\r\nSubject: Note for Hello\r\n\r\n"
        "Body for sender@remote.test\r\nONLYSENDIFSENDER nobody\r\n");
    EXPECT_TRUE(std::regex_match(data, shape)) << data;
    // Nothing is left in the work folder but the message's own pair.
    EXPECT_EQ(ListFiles(inst.workDir(), "*").size(), 2u);
}

TEST_F(NotifyTest, ConditionsAndUnknownAddressesStopTheTemplate) {
    struct Case {
        const char* sender;
        const char* lines;
        const char* logged;
    };
    // The null sender turns the To line into "<>", which cannot be written to. The recipient is at
    // remote.test, so the local-recipient condition fails, and "remote.TEST" matches the sender
    // regardless of case. The last template has no To line at all.
    const Case cases[] = {
        {"<>", "To: %MAILFROM%\r\n", "Skipping E-mail to an unknown (<>) domain"},
        {"s@remote.test", "ONLYSENDIFLOCALRECIPIENT\r\nTo: %MAILFROM%\r\n",
         "Not sending .eml file due to 'ONLYSENDIFLOCALRECIP'."},
        {"s@remote.test", "SKIPIFSENDER remote.TEST\r\nTo: %MAILFROM%\r\n",
         "Not sending .eml file due to 'SKIPIFSENDER remote.TEST'."},
        {"s@remote.test", "ONLYSENDIFRECIP zzz\r\nTo: %MAILFROM%\r\n",
         "Not sending .eml file due to 'ONLYSENDIFRECIP zzz'."},
        {"s@remote.test", "To: x@copyall_account\r\n", "Not sending .eml file to x@copyall_account."},
        {"s@remote.test", "Subject: none\r\n", "ERROR: No recipients in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // A new context per case keeps the log search from being met by the state of an earlier
        // one.
        ctx = std::make_unique<MessageContext>();
        inst.PrepareContext(*ctx);
        Drop(MakeEnvelope(c.sender, "bob@remote.test"), MakeMessage("192.0.2.1"));
        const std::string tpl =
            inst.WriteProductFile("c.eml", std::string("From: postmaster@example.com\r\n") + c.lines + "\r\nbody\r\n");
        SendTemplateMessage(*ctx, tpl, 0, LogId::Junk);
        EXPECT_TRUE(Spool().empty());
        EXPECT_TRUE(Logged(c.logged)) << Log();
        EXPECT_EQ(ListFiles(inst.workDir(), "*").size(), 2u);
    }
}

}  // namespace
