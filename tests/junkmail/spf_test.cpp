// SPF evaluation against records served by dnsmasq on loopback, and the
// spf test of the built-in loop.
#include <memory>
#include <string>
#include <vector>

#include "junkmail/delegated_tests.h"
#include "junkmail/junk_fixture.h"
#include "junkmail/spf.h"
#include "platform/clock.h"
#include "support/dns_server.h"

namespace {

// One DNS server for every test of this file: dnsmasq takes a while to start.
class SpfZone {
public:
    // The zone is a function-local static, so the server starts on the first call and later calls
    // share the same records.
    static SpfZone& Get() {
        static SpfZone zone;
        return zone;
    }
    std::string server() const { return dns_.server(); }
    bool ok() const { return ok_; }
    std::string error() const { return dns_.error(); }

private:
    // All records are added before Start, the last step. ok_ keeps its result, so a server that
    // did not come up is reported from SetUp and not as a row of wrong SPF results.
    SpfZone() {
        auto txt = [this](const char* name, std::vector<std::string> strings) { dns_.AddTxt(name, strings); };
        txt("fail.test", {"v=spf1 -all"});
        txt("neutral.test", {"v=spf1 ?all"});
        txt("soft.test", {"v=spf1 ~all"});
        // inc.test and redir.test point here, and other tests compare report text holding this
        // record, so a change here reaches them too.
        txt("net.test", {"v=spf1 ip4:203.0.113.0/24 -all"});
        // There is no "all" term, so an address that does not match ends as UNKNOWN. incnone.test
        // relies on that: its include does not match, and its own -all then gives FAIL.
        txt("nomatch.test", {"v=spf1 ip4:10.0.0.1"});
        txt("bogus.test", {"v=spf1 ip4:300.1.1.1 -all"});
        txt("host.test", {"v=spf1 a:mail.host.test -all"});
        dns_.AddA("mail.host.test", "203.0.113.5");
        txt("mx.test", {"v=spf1 mx/24 -all"});
        dns_.AddMx("mx.test", "in.mx.test", 10);
        dns_.AddA("in.mx.test", "203.0.113.77");
        txt("inc.test", {"v=spf1 include:net.test -all"});
        txt("incnone.test", {"v=spf1 include:nomatch.test -all"});
        txt("redir.test", {"v=spf1 redirect=net.test"});
        // %{i} becomes the tested address, so the name looked up is 203.0.113.5.ok.exists.test,
        // which the A record below answers.
        txt("exists.test", {"v=spf1 exists:%{i}.ok.exists.test -all"});
        dns_.AddA("203.0.113.5.ok.exists.test", "127.0.0.2");
        // The record's strings are joined: without that it would end after "ip4:198.51.100.1 ".
        txt("split.test", {"v=spf1 ip4:198.51.100.1 ", "-all"});
        // "v=spf10" starts with "v=spf1" but is another version. Taken as a prefix match, its -all
        // would give FAIL where UNKNOWN is expected.
        txt("spf10.test", {"v=spf10 -all"});
        // Either record alone would give a definite result, FAIL or PASS; two at one name must
        // give UNKNOWN.
        txt("two.test", {"v=spf1 -all"});
        txt("two.test", {"v=spf1 +all"});
        // The record includes itself, so only the recursion limit ends its evaluation.
        txt("loop.test", {"v=spf1 include:loop.test"});
        // The ip4 term behind the eleven a: terms matches the default test address, so a PASS
        // would reveal that the lookup limit did not stop the evaluation.
        std::string many = "v=spf1";
        for (int i = 1; i <= 11; ++i) many += " a:n" + std::to_string(i) + ".many.test";
        txt("many.test", {many + " ip4:203.0.113.5"});
        // ptr: the remote host's name is mail.notexample.test, which is not in example.test.
        txt("example.test", {"v=spf1 ptr:example.test -all"});
        // A bare ptr uses the record's own domain, and mail.notexample.test lies under
        // notexample.test.
        txt("notexample.test", {"v=spf1 ptr -all"});
        dns_.AddA("mail.notexample.test", "203.0.113.6");
        txt("helo.test", {"v=spf1 ip4:203.0.113.5 -all"});
        txt("macro.test", {"v=spf1 exists:%{l}.%{o}.%{d2}.%{ir}.%{v}.%{h}.m.test -all"});
        dns_.AddA("bob.macro.test.macro.test.5.113.0.203.in-addr.mx.helo.test.m.test", "127.0.0.2");
        ok_ = dns_.Start();
    }
    DnsTestServer dns_;
    bool ok_ = false;
};

class SpfTest : public JunkTest {
protected:
    void SetUp() override {
        JunkTest::SetUp();
        ASSERT_TRUE(SpfZone::Get().ok()) << SpfZone::Get().error();
        q = std::make_unique<SpfQuery>();
    }
    // Restarts the same query object, so the report and error text a test reads afterwards belong
    // to the latest call. The default address lies inside net.test's range.
    int Evaluate(std::string_view sender, std::string_view ip = "203.0.113.5", std::string_view helo = "mx.helo.test") {
        StartSpfQuery(*q, helo, ip, sender, SpfZone::Get().server());
        return EvaluateSpf(*q);
    }
    bool Reported(std::string_view text) const { return q->report.view().find(text) != std::string_view::npos; }
    std::unique_ptr<SpfQuery> q;
};

}  // namespace

TEST_F(SpfTest, ResultsOfRecords) {
    struct Case {
        const char* sender;
        int result;
    } cases[] = {
        {"bob@fail.test", kSpfFail},       {"bob@neutral.test", kSpfUnknown}, {"bob@soft.test", kSpfUnknown},
        {"bob@net.test", kSpfPass},        {"bob@nomatch.test", kSpfUnknown}, {"bob@bogus.test", kSpfError},
        {"bob@host.test", kSpfPass},       {"bob@mx.test", kSpfPass},         {"bob@inc.test", kSpfPass},
        {"bob@incnone.test", kSpfFail},    {"bob@redir.test", kSpfPass},      {"bob@exists.test", kSpfPass},
        {"bob@split.test", kSpfFail},      {"bob@spf10.test", kSpfUnknown},   {"bob@two.test", kSpfUnknown},
        {"bob@missing.test", kSpfUnknown},         {"bob@macro.test", kSpfPass},
    };
    for (const Case& c : cases) EXPECT_EQ(Evaluate(c.sender), c.result) << c.sender << "\n" << q->report.view();
    // The ptr mechanism compares whole labels.
    EXPECT_EQ(Evaluate("bob@example.test", "203.0.113.6"), kSpfFail) << q->report.view();
    EXPECT_EQ(Evaluate("bob@notexample.test", "203.0.113.6"), kSpfPass) << q->report.view();
}

TEST_F(SpfTest, ReportLinesAndReasons) {
    EXPECT_EQ(Evaluate("bob@net.test"), kSpfPass);
    // The whole report is compared, so wording, spacing and line ends count. "default" is the
    // result a term gives when it matches: PASS without a sign, FAIL for "-". The "all" term is
    // still listed after the match, but the result stays PASS.
    EXPECT_EQ(q->report.view(),
              "Processing SPF string: v=spf1 ip4:203.0.113.0/24 -all.\r\n"
              "Testing 'ip4:203.0.113.0/24' on IP=203.0.113.5, target domain 203.0.113.0, CIDR 24, default=PASS.  "
              "MATCH!\r\n"
              "Testing 'all' on IP=203.0.113.5, target domain net.test, CIDR 32, default=FAIL.  ");

    EXPECT_EQ(Evaluate("bob@soft.test"), kSpfUnknown);
    // The UNKNOWN of soft.test comes from the term not being recognized, which the result alone
    // would not show.
    EXPECT_TRUE(Reported("ERROR: unrecognized mechanism '~all'.  Returning UNKNOWN per section 3.6.\r\n"));

    EXPECT_EQ(Evaluate("bob@two.test"), kSpfUnknown);
    EXPECT_EQ(q->errorText, "Multiple SPF records returned; handling as UNKNOWN per 2.1");
    EXPECT_TRUE(Reported("Error: I could not get the SPF string [Multiple SPF records returned; handling as UNKNOWN per 2.1].\r\n"));

    EXPECT_EQ(Evaluate("bob@loop.test"), kSpfUnknown);
    EXPECT_EQ(q->errorText, "Recursion limit reached");
    EXPECT_TRUE(Reported("Error: Recursion limit reached.\r\n"));

    EXPECT_EQ(Evaluate("bob@bogus.test"), kSpfError);
    EXPECT_TRUE(Reported("ERROR: Bogus IP in ip4 mechanism.\r\n"));

    // Eleven a: terms: the eleventh is not looked up, and the ip4 after it is never reached.
    EXPECT_EQ(Evaluate("bob@many.test"), kSpfUnknown);
    // The count stays at 10 because the eleventh term is stopped before it is counted.
    EXPECT_EQ(q->dnsTerms, 10);
    EXPECT_TRUE(Reported("Error: DNS lookup limit reached.\r\n"));

    EXPECT_EQ(Evaluate("bob@missing.test"), kSpfUnknown);
    // The server's port is not fixed in the test, so only the start and the end of the message are
    // compared. In DNS, rcode 3 means that the name does not exist.
    EXPECT_TRUE(StartsWithNoCase(q->errorText.view(), "Sorry, the DNS server (127.0.0.1:")) << q->errorText.view();
    EXPECT_TRUE(EndsWithNoCase(q->errorText.view(), "did not respond with an answer (rcode=3)."));

    EXPECT_EQ(Evaluate("bob@notexample.test", "203.0.113.6"), kSpfPass);
    EXPECT_EQ(q->validatedName, "mail.notexample.test");
}

TEST_F(SpfTest, SenderCompletionAndLocalhost) {
    // An empty sender is the postmaster at the HELO name.
    EXPECT_EQ(Evaluate("", "203.0.113.5", "helo.test"), kSpfPass);
    EXPECT_EQ(q->spfSender, "postmaster@helo.test");
    EXPECT_EQ(Evaluate("<>", "203.0.113.9", "helo.test"), kSpfFail);
    // A HELO name without a dot gives UNKNOWN at once, without a lookup.
    EXPECT_EQ(Evaluate("<>", "203.0.113.5", "helo"), kSpfUnknown);
    EXPECT_TRUE(q->report.empty());
    // A sender without "@" is read by its dot: "fail.test" is taken as a domain and gets
    // postmaster, while "bob" below is taken as a mailbox at the HELO name.
    EXPECT_EQ(Evaluate("fail.test"), kSpfFail);
    EXPECT_EQ(q->spfSender, "postmaster@fail.test");
    EXPECT_EQ(Evaluate("bob", "203.0.113.5", "helo.test"), kSpfPass);
    EXPECT_EQ(q->spfSender, "bob@helo.test");

    // fail.test rejects every address, so this PASS can only come from the localhost rule, which
    // has to run before the record is used.
    EXPECT_EQ(Evaluate("bob@fail.test", "127.0.0.1"), kSpfPass);
    EXPECT_EQ(q->report, "RFC Rule: If the E-mail comes from localhost, it automatically passes.\r\n");
    EXPECT_EQ(Evaluate("bob@fail.test", "203.0.113"), kSpfError);
    EXPECT_EQ(q->report, "Error: IP address is not valid.  Returning ERROR.\r\n");
}

TEST_F(SpfTest, Macros) {
    StartSpfQuery(*q, "mx.helo.test", "203.0.113.5", "Bob.Smith@Example.test", "127.0.0.1:9");
    // Set apart from the sender's domain so that %{d} and %{o} give different text.
    q->currentDomain = "a.b.example.test";
    std::string out;
    // A digit keeps that many labels from the right, after any reversal: %{d2} of a.b.example.test
    // is example.test, while %{d1r} first turns it into test.example.b.a and keeps "a". With "-"
    // as the delimiter Bob.Smith is one piece, so reversing it changes nothing. A capital letter
    // URL-encodes the value, and an unknown letter expands to nothing.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"%{s}", "Bob.Smith@Example.test"},  {"%{l}", "Bob.Smith"},        {"%{o}", "Example.test"},
        {"%{d}", "a.b.example.test"},        {"%{d2}", "example.test"},    {"%{ir}", "5.113.0.203"},
        {"%{l-}", "Bob.Smith"},              {"%{lr-}", "Bob.Smith"},      {"%{d1r}", "a"},
        {"%{v}.%{h}", "in-addr.mx.helo.test"}, {"a%%b%_c%-d", "a%b c%20d"}, {"%x", "%x"},
        {"%{S}", "Bob.Smith%40Example.test"}, {"%{q}", ""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ExpandSpfMacros(*q, c.in, out), 1) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    EXPECT_TRUE(Reported("URL encoded to Bob.Smith%40Example.test.\r\n"));
    EXPECT_EQ(ExpandSpfMacros(*q, "%{d", out), 0);
    EXPECT_EQ(q->errorText, "Macro expansion failure - no trailing brace.");
}

TEST_F(SpfTest, EvaluationKeepsToItsBudget) {
    // Records come at once; address questions are never answered.
    ScriptedDnsResponder slow([](const std::vector<std::uint8_t>& query) -> std::vector<ScriptedDatagram> {
        // A question ends with two bytes of type and two of class, so the third byte from the end
        // is the low byte of the type. The size test keeps the index from wrapping on a short
        // packet, and an empty list sends no answer.
        if (query.size() < 4 || query[query.size() - 3] != 16) return {};  // type TXT only
        std::string record = "v=spf1";
        for (int i = 1; i <= 10; ++i) record += " a:n" + std::to_string(i) + ".slow.test";
        std::vector<std::uint8_t> q(query.begin(), query.end());
        return {ScriptedDatagram{DnsReplyBuilder::ReplyTo(q).Answer("slow.test", 16, DnsRdataTxt({record})).Build()}};
    });
    Globals().spfWait = 3;
    // The budget is shorter than the wait for one lookup, so it must cut into a lookup already
    // under way and not just be checked between lookups.
    Globals().spfBudget = 2;
    const std::int64_t start = TickMs();
    StartSpfQuery(*q, "mx.helo.test", "203.0.113.5", "bob@slow.test", slow.server());
    EXPECT_EQ(EvaluateSpf(*q), kSpfUnknown);
    // Ten unanswered lookups of 3 seconds would take 30; the budget ends them after about 2.
    EXPECT_LT(TickMs() - start, 15000);
    // Without the budget there would be at least eleven queries, one for the record and one for
    // each of the ten names.
    EXPECT_LE(slow.queriesSeen(), 4);
}

TEST_F(SpfTest, SpfTestsEvaluateOncePerMessage) {
    Config({"SPFPASS spf pass 5", "SPFFAIL spf fail 3", "SPFUNK spf unknown 1"});
    ParseJunkMailLine(*ctx, "DNS " + SpfZone::Get().server());
    PublishJunkProcessFlags(ctx->junkFlags);
    ctx->sender = "bob@net.test";
    ctx->remoteIp = "203.0.113.5";
    ctx->helo = "mx.helo.test";
    // Three tests share one message: the evaluation's outcome is kept in ctx->spfResult, and each
    // test compares it with the result it is configured for.
    for (int i = 0; i < ctx->testCount; ++i) EXPECT_EQ(RunDelegatedTest(*ctx, i), 1);
    EXPECT_EQ(ctx->spfResult, kSpfPass);
    EXPECT_EQ(Test("SPFPASS").triggered, 1);
    EXPECT_EQ(Test("SPFPASS").resultText, "SPF returned PASS for this E-mail.");
    EXPECT_EQ(Test("SPFFAIL").triggered, 0);
    EXPECT_EQ(Test("SPFUNK").triggered, 0);
    const std::string log = Log();
    EXPECT_NE(log.find("SPF details follow"), std::string::npos);
    EXPECT_NE(log.find("Processing SPF string: v=spf1 ip4:203.0.113.0/24 -all."), std::string::npos);
    EXPECT_NE(log.find("SPF errstr: ."), std::string::npos);
    // The result stays with the message: a changed sender is not evaluated again.
    ctx->sender = "bob@fail.test";
    // A new evaluation of fail.test would give FAIL and trigger this test.
    RunDelegatedTest(*ctx, FindTestByName(*ctx, "SPFFAIL"));
    EXPECT_EQ(Test("SPFFAIL").triggered, 0);
}
