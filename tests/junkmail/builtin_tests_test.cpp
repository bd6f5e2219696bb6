/*
 * Runs the built-in junk mail tests on small messages and checks whether they fire, what they log
 * and what weight they end with. Most cases are table rows: a loop starts a fresh message, sets
 * its text, parses one definition line, runs the tests and reads the result back by name. SetBody
 * keeps the message, the collected text and the body offset in step. The last two cases call the
 * supertest by itself and then the whole runner, where the weights add up.
 */
#include <functional>
#include <string>

#include "junkmail/families_fixture.h"
#include "platform/clock.h"

namespace {

class BuiltInTest : public FamilyTest {
protected:
    // The runner's collected text: headers, then the body.
    void SetBody(std::string_view headers, std::string_view body) {
        // The headers passed in must end with their own line break; the one added here then makes
        // the empty line after them.
        std::string text = std::string(headers) + "\r\n" + std::string(body);
        SetMessage(text);
        ctx->collectedText = text;
        // For headers of "From: a\r\n", 9 characters, the body starts at 11, past the empty line.
        ctx->bodyText = headers.size() + 2;
    }
};

// The definition is a borrowed pointer. Rows that take it from a std::string with c_str() need
// that string to outlive the table.
struct Case {
    const char* definition;  // one global.CFG line; the test is named T
    std::function<void(MessageContext&)> setUp;
    bool fires;
};

}  // namespace

TEST_F(BuiltInTest, TypesFireOnTheirSigns) {
    const int hour = GetLocalTime().hour;
    // The range starts an hour after now and ends at the current hour: at 14 it reads 15 to 14 and
    // has to wrap past midnight to hold 14. At 23 it is 0 to 23 and does not wrap.
    const std::string wrapHour = "T hour " + std::to_string((hour + 1) % 24) + " " + std::to_string(hour) + " 1 0";
    const std::string notHour =
        "T hour " + std::to_string((hour + 1) % 24) + " " + std::to_string((hour + 1) % 24) + " 1 0";
    // The entry is found only if the reader gets past the comment line and the empty line. It
    // pairs a sender domain with the host name expected in the reverse DNS.
    const std::string spamDomains = dir.Write("spamdomains.txt", "# list\r\n\r\nbank.test mail.bank.test\r\n");
    const std::string spamLine = "T spamdomains " + spamDomains + " x 1 0";
    auto subject = [](const char* s) { return [s](MessageContext& c) { c.subject = s; }; };
    auto helo = [](const char* s) { return [s](MessageContext& c) { c.helo = s; }; };
    auto sender = [](const char* s) { return [s](MessageContext& c) { c.sender = s; }; };
    auto nothing = [](MessageContext&) {};
    // Many rows sit on either side of a limit: five trailing blanks fire at 5 and not at 6, and
    // 2048 bytes reach a msgsize of 2 where 2047 do not. For dynhelo the name needs four numbers
    // in a row that could be an address: host-1-2-3 has three, and in h-12345-1-2-3 the first is
    // too long. A spamdomains row whose reverse DNS timed out must stay silent, since there is no
    // name to compare.
    const Case cases[] = {
        {"T contspaces 5 x 1 0", subject("word     "), true},
        {"T contspaces 6 x 1 0", subject("word     "), false},
        {"T subjectspaces 3 x 1 0", subject("a b c d"), true},
        {"T subjectchars 8 x 1 0", subject("1234567"), false},
        {"T subjectchars 7 x 1 0", subject("1234567"), true},
        {"T nonenglish x x 1 0", subject("=?big5?B?pKSk5Q==?="), true},
        {"T nonenglish x x 1 0", subject("=?ISO-8859-5?Q?=D0=9F?="), true},
        {"T nonenglish x x 1 0", subject("=?ISO-8859-2?Q?x?="), false},
        {"T nonenglish x x 1 0", subject("caf\xc3\xa9 \xc3\xa9t\xc3\xa9"), true},
        {"T dynhelo x x 1 0", helo("host-10-1-2-3.example"), true},
        {"T dynhelo x x 1 0", helo("1.2.3.4.pool.example"), true},
        {"T dynhelo x x 1 0", helo("dsl-1-2-3-45"), true},
        {"T dynhelo x x 1 0", helo("[10.1.2.3]"), false},
        {"T dynhelo x x 1 0", helo("a1234.example"), false},
        {"T dynhelo x x 1 0", helo("host-1-2-3.example"), false},
        {"T dynhelo x x 1 0", helo("h-12345-1-2-3.example"), false},
        {"T probes x x 1 0", helo("X1"), true},
        {"T probes x x 1 0", sender("mailrelay%x@y.test"), true},
        {"T probes x x 1 0", helo("mail.example"), false},
        {"T envfrom x x 1 0", sender("<>"), false},
        {"T envfrom x x 1 0", sender("bob"), true},
        {"T fromnomatch x x 1 0", [](MessageContext& c) { c.sender = "a@b.test", c.fromHeader = "A@B.test"; }, false},
        {"T fromnomatch x x 1 0", [](MessageContext& c) { c.sender = "a@b.test", c.fromHeader = "x@b.test"; }, true},
        {"T msgsize 2 x 1 0", [](MessageContext& c) { c.dataFileSize = 2048; }, true},
        {"T msgsize 2 x 1 0", [](MessageContext& c) { c.dataFileSize = 2047; }, false},
        {"T cmdspace x x 1 0", [](MessageContext& c) { c.cmdSpace = 1; }, true},
        {"T percent x x 1 0",
         [](MessageContext& c) { c.recipCount = 1, c.recips[0].resolvedAddress = "a%b@c.test"; }, true},
        {"T revdnsexists x x 1 0", [](MessageContext& c) { c.reverseDns = "[No Reverse DNS]"; }, true},
        {"T revdnsexists x x 1 0", [](MessageContext& c) { c.reverseDns = "mail.b.test"; }, false},
        {"T badheaders x x 1 0", [](MessageContext& c) { c.headerFlags = 0x84000000; }, true},
        {"T spamheaders x x 1 0", [](MessageContext& c) { c.headerFlags = 0x84000000; }, false},
        {"T spamrouting x x 1 0", [](MessageContext& c) { c.headerFlags = 0x20000100; }, true},
        {"T catchallmails x x 1 0", nothing, true},
        {"T tofrommatch x x 1 0", nothing, false},
        {"T urlbl x x 1 0", nothing, false},
        {wrapHour.c_str(), nothing, true},
        {notHour.c_str(), nothing, hour == (hour + 1) % 24},
        {"T dow 0 6 1 0", nothing, true},
        {"T dow 6 0 1 0", [](MessageContext&) {}, GetLocalTime().weekday == 6 || GetLocalTime().weekday == 0},
        {spamLine.c_str(),
         [](MessageContext& c) { c.sender = "alert@bank.test", c.reverseDns = "evil.example"; }, true},
        {spamLine.c_str(),
         [](MessageContext& c) { c.sender = "alert@bank.test", c.reverseDns = "out.mail.bank.test"; }, false},
        {spamLine.c_str(),
         [](MessageContext& c) { c.sender = "alert@bank.test", c.reverseDns = "[1.2.3.4] (timeout)"; }, false},
        {"T ipnotinmx x x 1 0", [](MessageContext& c) { c.mxAddressesSeen = 1; }, true},
        {"T ipnotinmx x x 1 0", [](MessageContext& c) { c.mxAddressesSeen = 1, c.remoteInMx = 1; }, false},
        // No lookup that carried the sender domain's addresses: no verdict.
        {"T ipnotinmx x x 1 0", nothing, false},
        {"T nosuchtype x x 1 0", nothing, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.definition);
        NextMessage();
        SetBody("From: a@b.test\r\nTo: c@d.test\r\n", "Hello\r\n");
        Config({c.definition});
        // The row's setUp runs after the text and the definition are in place, so the fields it
        // sets are what the tests read.
        c.setUp(*ctx);
        RunBuiltInTests(*ctx);
        EXPECT_EQ(Test("T").triggered, c.fires ? 1 : 0);
    }
}

TEST_F(BuiltInTest, BodyChecks) {
    // The base64 test looks for the text type within 200 characters before
    // the Content-Transfer-Encoding line: here it starts 200 and 201 before.
    auto base64Headers = [](std::size_t pad) {
        // The fixed parts come to 35 characters: 26 for the Content-Type line with its line break,
        // 7 for "X-Pad: " and 2 for the break after the padding. A pad of 165 gives 200, one of
        // 166 gives 201.
        return "From: a\r\nContent-Type: text/plain\r\nX-Pad: " + std::string(pad, 'p') +
               "\r\nContent-Transfer-Encoding: base64\r\n";
    };
    const std::string base64AtEdge = base64Headers(165), base64PastEdge = base64Headers(166);
    // The codes rows hold three-digit decimal character codes: 072 101 108 108 111 spells Hello,
    // also when a line break splits the run. An HTML comment counts when it splits a word, as
    // between Vi and agra, and not when a blank follows it. A References header or a quoting line
    // such as "Bob WROTE:" silences nolegitcontent.
    struct BodyCase {
        const char* definition;
        const char* headers;
        const char* body;
        bool fires;
    } cases[] = {
        {"T codes x x 1 0", "From: a\r\n", "072101108108111\r\n", true},
        {"T codes x x 1 0", "From: a\r\n", "072101\r\n108108111\r\n", true},
        {"T codes x x 1 0", "From: a\r\n", "\r\n\r\n", false},  // no digit at all
        {"T codes x x 1 0", "From: a\r\n", "0721 abc\r\n", false},
        {"T comments 1 x 1 0", "From: a\r\n", "Vi<!-- x -->agra\r\n", true},
        {"T comments 1 x 1 0", "From: a\r\n", "<!-- x --> hello\r\n", false},
        {"T comments 2 x 1 0", "From: a\r\n", "Vi<!-- x -->agra\r\n", false},
        {"T base64 x x 1 0",
         "From: a\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n", "SGk=\r\n", true},
        {"T base64 x x 1 0",
         "From: a\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n", "SGk=\r\n", false},
        {"T base64 x x 1 0", base64AtEdge.c_str(), "SGk=\r\n", true},
        {"T base64 x x 1 0", base64PastEdge.c_str(), "SGk=\r\n", false},
        {"T nolegitcontent x x 1 0", "From: a\r\n", "Buy now\r\n", true},
        {"T nolegitcontent x x 1 0", "From: a\r\nReferences: <x@y>\r\n", "Buy now\r\n", false},
        {"T nolegitcontent x x 1 0", "From: a\r\n", "Bob WROTE:\r\n", false},
        {"T habeas x x 1 0", "From: a\r\nX-Habeas-SWE-3: like habeas swe (tm)\r\n", "x\r\n", true},
        {"T probes x x 1 0", "From: a\r\nX-Mailer: orbl v2\r\n", "x\r\n", true},
        {"T bcc 1 x 1 0", "From: a\r\nTo: one@d.test\r\n", "x\r\n", true},
        {"T bcc 2 x 1 0", "From: a\r\nTo: one@d.test\r\n", "x\r\n", false},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(std::string(c.definition) + " / " + c.body);
        NextMessage();
        SetBody(c.headers, c.body);
        ctx->recipCount = 2;
        ctx->recips[0].address = "one@d.test";
        ctx->recips[1].address = "two@d.test";
        Config({c.definition});
        RunBuiltInTests(*ctx);
        EXPECT_EQ(Test("T").triggered, c.fires ? 1 : 0);
    }
}

TEST_F(BuiltInTest, ResultTextsAndLogs) {
    SetBody("From: a\r\n", "072101108108111\r\n072101108108111\r\nVi<!-- a -->ag<!-- b -->ra\r\n");
    ctx->headerFlags = 0x84000000;
    ctx->recipCount = 2;
    ctx->recips[0].address = "one@d.test";
    ctx->recips[1].address = "two@d.test";
    // With the word weight in place of a number, the comments test adds its count to its weight: 1
    // from the line plus 2 comments gives the 3 checked below.
    Config({"CODES codes x x 1 0", "COMMENTS comments weight x 1 0", "BAD badheaders p s 1 0", "BCC bcc 2 x 1 0"});
    RunBuiltInTests(*ctx);
    EXPECT_TRUE(Logged("CODE:HelloHello"));
    EXPECT_EQ(Test("COMMENTS").weight, 3);
    EXPECT_EQ(Test("COMMENTS").resultText.view(), "2 HTML comments found that are used to bypass filtering");
    EXPECT_EQ(Test("BAD").resultText.view(), "This E-mail was sent from a broken mail client [84000000].");
    EXPECT_TRUE(Test("BAD").parameter.empty());
    EXPECT_EQ(Test("BCC").resultText.view(), "2 Bcc:'s detected.");
    EXPECT_TRUE(Logged("Finished Final Test #0: CODES [codes]"));
    EXPECT_TRUE(Logged("Anti-Filtering Comment found: i<!-- a --"));
}

TEST_F(BuiltInTest, CodesDecodeTheFirst999BytesOfTheBody) {
    // 333 codes are 999 digits and fill the limit exactly. 334 are 1002, so the last code lies
    // past it and the log must still show 333 letters; 065 is the letter A.
    for (int codes : {333, 334}) {
        SCOPED_TRACE(codes);
        NextMessage();
        std::string body;
        for (int i = 0; i < codes; ++i) body += "065";
        SetBody("From: a\r\n", body + "\r\n");
        Config({"CODES codes x x 1 0"});
        RunBuiltInTests(*ctx);
        EXPECT_EQ(Test("CODES").triggered, 1);
        EXPECT_TRUE(Logged("CODE:" + std::string(333, 'A')));
        EXPECT_FALSE(Logged("CODE:" + std::string(334, 'A')));
    }
}

TEST_F(BuiltInTest, Supertest) {
    // The product becomes p as product / (product + 1): 2.69 / 3.69 is about 0.73, above 0.7 and
    // below 0.75. A fired BADHEADERS lifts p past 0.99 but not past 0.999, and "wrote:" in the
    // text pulls it below 0.5.
    struct SuperCase {
        const char* threshold;
        const char* extra;  // another test and whether it fired
        bool extraFired;
        const char* text;
        bool fires;
    } cases[] = {
        // No sign present: the product of the absent factors, about 2.69, p 0.73.
        {"0.7", nullptr, false, "Hello", true},
        {"0.75", nullptr, false, "Hello", false},
        {"0", nullptr, false, "Hello", false},  // 0 and 2 count as 0.999
        {"2", nullptr, false, "Hello", false},
        {"0.99", "BADHEADERS", true, "Hello", true},
        {"0.999", "BADHEADERS", true, "Hello", false},
        {"0.5", nullptr, false, "Bob wrote:", false},
    };
    for (const SuperCase& c : cases) {
        SCOPED_TRACE(c.threshold);
        NextMessage();
        SetBody("From: a\r\n", c.text);
        Config({(std::string("T supertest ") + c.threshold + " x 1 0").c_str()});
        if (c.extra) {
            // The extra test has the type catchallmails, so its name is what ties it to
            // BADHEADERS. This second Config call adds to the definitions, and T is still there to
            // be read at the end.
            Config({(std::string(c.extra) + " catchallmails x x 0 0").c_str()});
            // Set by hand, because RunSupertest is called without the run that would decide
            // whether the extra test fires.
            Test(c.extra).triggered = c.extraFired ? 1 : 0;
        }
        RunSupertest(*ctx);
        EXPECT_EQ(Test("T").triggered, c.fires ? 1 : 0);
    }
}

TEST_F(BuiltInTest, TheRunnerDrivesEveryFamily) {
    // Only Received, Date, From and Subject headers: a broken client.
    const std::string message =
        "Received: from h (h [24.1.2.3]) by mx\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
        "From: Bob <bob@b.test>\r\nSubject: cheap     pills\r\n\r\nBuy cheap pills today\r\n";
    ctx->dataPath = dir.Write("m.eml", message);
    SetMessage(message);
    ctx->subject = "cheap     pills";
    const std::string rules = dir.Write("rules.txt", "BODY 4 PCRE cheap\\s+pills\r\n");
    Config({"BADHEADERS badheaders x x 10 0", "SPAMHEADERS spamheaders x x 2 0", "SPACES contspaces 5 x 1 0",
            ("RULES filter " + rules + " x 1 0").c_str(), "SUPER supertest 0.9 x 3 0", "LIMIT weight x x 20 0"});
    RunJunkMailTests(*ctx);
    EXPECT_EQ(ctx->headerFlags & 0x84000000u, 0x84000000u);
    EXPECT_EQ(Test("BADHEADERS").triggered, 1);
    EXPECT_EQ(Test("SPAMHEADERS").triggered, 1);  // the subject's run of blanks
    EXPECT_EQ(Test("SPACES").triggered, 1);
    EXPECT_EQ(Test("RULES").triggered, 1);
    EXPECT_EQ(Test("SUPER").triggered, 1);  // BADHEADERS and SPAMHEADERS fired
    // RULES gives 5: the 4 of its matching rule line and the 1 of its definition. LIMIT adds
    // nothing; its 20 is what the total is compared with.
    EXPECT_EQ(ctx->totalWeight, 10 + 2 + 1 + 5 + 3);
    // 21 reaches the limit of 20. Without SUPER's 3 the total would be 18, so the weight test has
    // to be judged after the supertest.
    EXPECT_EQ(Test("LIMIT").triggered, 1);
}
