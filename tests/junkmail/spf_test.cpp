// SPF evaluation against records served by dnsmasq on loopback, and the
// spf test of the built-in loop.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dns/dns_client.h"
#include "junkmail/delegated_tests.h"
#include "junkmail/junk_fixture.h"
#include "junkmail/spf.h"
#include "platform/clock.h"
#include "support/dns_server.h"

namespace {

// One DNS server for every test of this file: dnsmasq takes a while to start.
class SpfZone {
public:
    // The static is built on the first call and shared until the program ends, so a failed start
    // is not retried and shows up in each later SetUp.
    static SpfZone& Get() {
        static SpfZone zone;
        return zone;
    }
    std::string server() const { return dns_.server(); }
    bool ok() const { return ok_; }
    std::string error() const { return dns_.error(); }

private:
    // All records are added before Start at the end. The senders in the tests choose among them by
    // domain, and the default client address is 203.0.113.5.
    SpfZone() {
        auto txt = [this](const char* name, std::vector<std::string> strings) { dns_.AddTxt(name, strings); };
        txt("fail.test", {"v=spf1 -all"});
        txt("neutral.test", {"v=spf1 ?all"});
        txt("soft.test", {"v=spf1 ~all"});
        txt("net.test", {"v=spf1 ip4:203.0.113.0/24 -all"});
        // There is no "all" at the end, so a client that does not match runs off the record and
        // the result is UNKNOWN.
        txt("nomatch.test", {"v=spf1 ip4:10.0.0.1"});
        // 300 is no valid octet. The result is ERROR and the "-all" behind it does not decide.
        txt("bogus.test", {"v=spf1 ip4:300.1.1.1 -all"});
        txt("host.test", {"v=spf1 a:mail.host.test -all"});
        dns_.AddA("mail.host.test", "203.0.113.5");
        txt("mx.test", {"v=spf1 mx/24 -all"});
        dns_.AddMx("mx.test", "in.mx.test", 10);
        dns_.AddA("in.mx.test", "203.0.113.77");
        txt("inc.test", {"v=spf1 include:net.test -all"});
        // The included record ends without a match, so the include does not match either and
        // "-all" gives FAIL.
        txt("incnone.test", {"v=spf1 include:nomatch.test -all"});
        txt("redir.test", {"v=spf1 redirect=net.test"});
        // With the default client, %{i} makes this 203.0.113.5.ok.exists.test, the name added
        // next. The address it resolves to does not matter, only that there is one.
        txt("exists.test", {"v=spf1 exists:%{i}.ok.exists.test -all"});
        dns_.AddA("203.0.113.5.ok.exists.test", "127.0.0.2");
        // The record's strings are joined: without that it would end after "ip4:198.51.100.1 ".
        txt("split.test", {"v=spf1 ip4:198.51.100.1 ", "-all"});
        // The version must be the whole word "v=spf1"; if a mere prefix were enough, this record
        // would give FAIL instead of UNKNOWN.
        txt("spf10.test", {"v=spf10 -all"});
        // Two records for one name, with opposite results, so taking either of them would give
        // something other than the expected UNKNOWN.
        txt("two.test", {"v=spf1 -all"});
        txt("two.test", {"v=spf1 +all"});
        txt("loop.test", {"v=spf1 include:loop.test"});
        std::string many = "v=spf1";
        // None of these names has an address, so no term matches and the evaluation moves on to
        // the next until the limit stops it.
        for (int i = 1; i <= 11; ++i) many += " a:n" + std::to_string(i) + ".many.test";
        txt("many.test", {many + " ip4:203.0.113.5"});
        // ptr: the remote host's name is mail.notexample.test, which is not in example.test.
        txt("example.test", {"v=spf1 ptr:example.test -all"});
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
    // The fatal assertion keeps the test body from running when the DNS server did not start.
    void SetUp() override {
        JunkTest::SetUp();
        ASSERT_TRUE(SpfZone::Get().ok()) << SpfZone::Get().error();
        q = std::make_unique<SpfQuery>();
    }
    // The defaults are a client that net.test lists and a HELO name with a dot. The query keeps
    // the report, error text and completed sender, so the tests inspect those of the latest
    // evaluation.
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
    // A bare ptr takes the sender's domain, and mail.notexample.test lies within it. For
    // example.test the same host name only ends in the same letters, in the middle of a label, and
    // must not match.
    EXPECT_EQ(Evaluate("bob@notexample.test", "203.0.113.6"), kSpfPass) << q->report.view();
}

TEST_F(SpfTest, ReportLinesAndReasons) {
    EXPECT_EQ(Evaluate("bob@net.test"), kSpfPass);
    // The whole text is compared, including the two spaces at the end of a test line. The "all"
    // term is still listed after the match, without a MATCH! of its own, and the result stays
    // PASS. A term without a prefix length shows CIDR 32.
    EXPECT_EQ(q->report.view(),
              "Processing SPF string: v=spf1 ip4:203.0.113.0/24 -all.\r\n"
              "Testing 'ip4:203.0.113.0/24' on IP=203.0.113.5, target domain 203.0.113.0, CIDR 24, default=PASS.  "
              "MATCH!\r\n"
              "Testing 'all' on IP=203.0.113.5, target domain net.test, CIDR 32, default=FAIL.  ");

    EXPECT_EQ(Evaluate("bob@soft.test"), kSpfUnknown);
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
    // The count stops at the limit; the refused eleventh term is not added.
    EXPECT_EQ(q->dnsTerms, 10);
    EXPECT_TRUE(Reported("Error: DNS lookup limit reached.\r\n"));

    EXPECT_EQ(Evaluate("bob@missing.test"), kSpfUnknown);
    // The responder's port is not fixed in the test, so just the beginning and the end of the
    // message are compared. Code 3 is NXDOMAIN.
    EXPECT_TRUE(StartsWithNoCase(q->errorText.view(), "Sorry, the DNS server (127.0.0.1:")) << q->errorText.view();
    EXPECT_TRUE(EndsWithNoCase(q->errorText.view(), "did not respond with an answer (rcode=3)."));

    EXPECT_EQ(Evaluate("bob@notexample.test", "203.0.113.6"), kSpfPass);
    // This is the host name that the ptr mechanism accepted for the client address.
    EXPECT_EQ(q->validatedName, "mail.notexample.test");
}

TEST_F(SpfTest, SenderCompletionAndLocalhost) {
    // An empty sender is the postmaster at the HELO name.
    EXPECT_EQ(Evaluate("", "203.0.113.5", "helo.test"), kSpfPass);
    EXPECT_EQ(q->spfSender, "postmaster@helo.test");
    EXPECT_EQ(Evaluate("<>", "203.0.113.9", "helo.test"), kSpfFail);
    // A HELO name without a dot gives UNKNOWN at once, without a lookup.
    EXPECT_EQ(Evaluate("<>", "203.0.113.5", "helo"), kSpfUnknown);
    // An empty report shows that no record was processed.
    EXPECT_TRUE(q->report.empty());
    // Without an "@", a dot decides: "fail.test" is taken as a domain and gets postmaster in
    // front, while "bob" below is taken as a mailbox and gets the HELO name behind it.
    EXPECT_EQ(Evaluate("fail.test"), kSpfFail);
    EXPECT_EQ(q->spfSender, "postmaster@fail.test");
    EXPECT_EQ(Evaluate("bob", "203.0.113.5", "helo.test"), kSpfPass);
    EXPECT_EQ(q->spfSender, "bob@helo.test");

    // The domain's own record would give FAIL, so PASS shows that the localhost rule comes before
    // the record.
    EXPECT_EQ(Evaluate("bob@fail.test", "127.0.0.1"), kSpfPass);
    EXPECT_EQ(q->report, "RFC Rule: If the E-mail comes from localhost, it automatically passes.\r\n");
    // Three octets do not make an address, and the report holds nothing but the error, so no
    // record was processed.
    EXPECT_EQ(Evaluate("bob@fail.test", "203.0.113"), kSpfError);
    EXPECT_EQ(q->report, "Error: IP address is not valid.  Returning ERROR.\r\n");
}

TEST_F(SpfTest, Macros) {
    StartSpfQuery(*q, "mx.helo.test", "203.0.113.5", "Bob.Smith@Example.test", "127.0.0.1:9");
    // No evaluation runs here to set the current domain, so the test sets it. It differs from the
    // sender's domain, which lets the cases tell %{d} from %{o}.
    q->currentDomain = "a.b.example.test";
    std::string out;
    // A digit keeps that many labels from the right, after any reversal: %{d2} leaves
    // example.test, while %{d1r} turns a.b.example.test into test.example.b.a and leaves "a". A
    // "-" makes the dash the separator, so Bob.Smith stays one piece even when reversed. A capital
    // letter URL-encodes the value. An unknown letter expands to nothing, and "%x" without braces
    // stays as it is.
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
    // An expansion keeps 1023 characters, whether text or a macro passes them.
    const std::string x(kSpfMaxExpansion, 'x');
    // The first text just fits and the second loses its last character. The third leaves room for
    // three characters after 1020 of text, so the macro's a.b.example.test is cut to "a.b".
    const std::pair<std::string, std::string> longer[] = {
        {x, x}, {x + "x", x}, {x.substr(3) + "%{d}", x.substr(3) + "a.b"}};
    for (const auto& [in, expanded] : longer) {
        ASSERT_EQ(ExpandSpfMacros(*q, in, out), 1);
        EXPECT_EQ(out, expanded);
    }
    // A macro without its closing brace is the failing case: the call returns 0, where all the
    // cases above return 1.
    EXPECT_EQ(ExpandSpfMacros(*q, "%{d", out), 0);
    EXPECT_EQ(q->errorText, "Macro expansion failure - no trailing brace.");
}

TEST_F(SpfTest, EvaluationKeepsToItsBudget) {
    // Records come at once; address questions are never answered.
    ScriptedDnsResponder slow([](const std::vector<std::uint8_t>& query) -> std::vector<ScriptedDatagram> {
        // The question ends the message with two bytes of type and two of class, so the third byte
        // from the end is the low byte of the type; 16 is TXT. The size check keeps the index
        // within the message.
        if (query.size() < 4 || query[query.size() - 3] != 16) return {};  // type TXT only
        std::string record = "v=spf1";
        // Ten terms stay within the limit on DNS terms, so it is the time budget that has to end
        // the evaluation.
        for (int i = 1; i <= 10; ++i) record += " a:n" + std::to_string(i) + ".slow.test";
        std::vector<std::uint8_t> q(query.begin(), query.end());
        return {ScriptedDatagram{DnsReplyBuilder::ReplyTo(q).Answer("slow.test", 16, DnsRdataTxt({record})).Build()}};
    });
    Globals().spfWait = 3;
    Globals().spfBudget = 2;
    const std::int64_t start = TickMs();
    StartSpfQuery(*q, "mx.helo.test", "203.0.113.5", "bob@slow.test", slow.server());
    EXPECT_EQ(EvaluateSpf(*q), kSpfUnknown);
    // Ten unanswered lookups of 3 seconds would take 30; the budget ends them after about 2.
    EXPECT_LT(TickMs() - start, 15000);
    // One query fetches the record, which leaves at most three for addresses. This bound is
    // tighter than the generous time limit above and does not depend on how fast the machine is.
    EXPECT_LE(slow.queriesSeen(), 4);
}

namespace {

// Records served by the in-process responder in the order they were added.
// A CNAME comes alone, without its target's records, so the evaluator has
// to follow it itself; a name without records is NXDOMAIN. The names asked
// for are kept.
class LimitZone {
public:
    // Takes no lock, and Answer reads the records without one, so all of them must be added before
    // a responder starts using the zone.
    void Add(const std::string& name, int type, std::vector<std::uint8_t> rdata) {
        records_[name].push_back({type, std::move(rdata)});
    }
    std::vector<ScriptedDatagram> Answer(const std::vector<std::uint8_t>& query) {
        std::string name;
        int type = 0;
        if (!ReadDnsQuestion(query, name, type)) return {};
        {
            std::lock_guard<std::mutex> lock(m_);
            // Noted before the lookup, so names that end in NXDOMAIN count as asked too.
            asked_.insert(name);
        }
        auto it = records_.find(name);
        if (it == records_.end()) return {ScriptedDatagram{DnsReplyBuilder::ReplyTo(query, 3).Build()}};
        DnsReplyBuilder reply = DnsReplyBuilder::ReplyTo(query);
        for (const auto& [rtype, rdata] : it->second)
            if (rtype == type || rtype == kDnsTypeCname) reply.Answer(name, rtype, rdata);
        return {ScriptedDatagram{reply.Build()}};
    }
    // Names gather over the life of the zone and are not cleared between cases.
    bool Asked(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_);
        return asked_.count(name) > 0;
    }

private:
    std::map<std::string, std::vector<std::pair<int, std::vector<std::uint8_t>>>> records_;
    std::mutex m_;
    std::set<std::string> asked_;
};

}  // namespace

// Each DNS limit of the evaluation at its edge and one past it: DNS terms,
// levels of include, exchanges of an mx term, PTR names, CNAME steps of a
// lookup and of the record fetch.
TEST_F(SpfTest, DnsWorkLimitsAtTheirEdges) {
    LimitZone zone;
    auto txt = [&](const std::string& name, const std::string& record) {
        zone.Add(name, kDnsTypeTxt, DnsRdataTxt({record}));
    };
    auto a = [&](const std::string& name, const std::string& address) { zone.Add(name, kDnsTypeA, DnsRdataA(address)); };
    const std::string listed = "203.0.113.5";
    // The a: names have no records, so none matches. With ten terms the ip4 behind them is reached
    // and passes; with eleven the evaluation stops before it.
    for (int terms : {kSpfMaxDnsTerms, kSpfMaxDnsTerms + 1}) {
        std::string record = "v=spf1";
        for (int i = 1; i <= terms; ++i) record += " a:n" + std::to_string(i) + ".terms.test";
        txt("terms" + std::to_string(terms) + ".test", record + " ip4:" + listed + " -all");
    }
    // Evaluations of a chain of includes: the sender's record and one per include.
    for (int evaluations : {kSpfMaxDepth, kSpfMaxDepth + 1}) {
        const std::string tag = ".depth" + std::to_string(evaluations) + ".test";
        // For ten evaluations, l0 to l8 each include the next and l9 holds the address. For
        // eleven, the address moves to l10, one level too deep.
        for (int i = 0; i + 1 < evaluations; ++i)
            txt("l" + std::to_string(i) + tag, "v=spf1 include:l" + std::to_string(i + 1) + tag);
        txt("l" + std::to_string(evaluations - 1) + tag, "v=spf1 ip4:" + listed);
    }
    // Exchanges, and PTR names of an address: the listed one comes last.
    for (int names : {kSpfMaxNamesPerTerm, kSpfMaxNamesPerTerm + 1}) {
        const std::string n = std::to_string(names);
        txt("mx" + n + ".test", "v=spf1 mx -all");
        for (int i = 1; i <= names; ++i) {
            const std::string exchange = "e" + std::to_string(i) + ".mx" + n + ".test";
            zone.Add("mx" + n + ".test", kDnsTypeMx, DnsRdataMx(i, exchange));
            a(exchange, i == names ? listed : "192.0.2." + std::to_string(i));
        }
        const std::string ip = "203.0.113." + n;
        for (int i = 1; i <= names; ++i) {
            // All the hosts resolve back to the address, but only the last lies in ptr.test, so
            // the ptr term cannot match unless that one is reached.
            const std::string host = i == names ? "mail" + n + ".ptr.test" : "h" + std::to_string(i) + ".elsewhere.test";
            zone.Add(n + ".113.0.203.in-addr.arpa", kDnsTypePtr, DnsRdataName(host));
            a(host, ip);
        }
    }
    txt("ptr.test", "v=spf1 ptr -all");
    // CNAME steps: the lookup of an a: term and the fetch of the record.
    for (int steps : {kSpfMaxCnameRounds - 1, kSpfMaxCnameRounds}) {
        // The constant counts queries, not steps: nine CNAMEs take ten queries, c0 to c9, and ten
        // would need an eleventh for c10. That is why the edge lies one below the constant here.
        const std::string n = std::to_string(steps);
        txt("cname" + n + ".test", "v=spf1 a:c0.cn" + n + ".test -all");
        for (int i = 0; i < steps; ++i) {
            zone.Add("c" + std::to_string(i) + ".cn" + n + ".test", kDnsTypeCname,
                     DnsRdataName("c" + std::to_string(i + 1) + ".cn" + n + ".test"));
            zone.Add("t" + std::to_string(i) + ".alias" + n + ".test", kDnsTypeCname,
                     DnsRdataName("t" + std::to_string(i + 1) + ".alias" + n + ".test"));
        }
        a("c" + n + ".cn" + n + ".test", listed);
        txt("t" + n + ".alias" + n + ".test", "v=spf1 ip4:" + listed + " -all");
    }
    ScriptedDnsResponder responder([&zone](const std::vector<std::uint8_t>& query) { return zone.Answer(query); });

    // The zone above is built from the constants, but these rows spell out the numbers, as in
    // terms10 and terms11. Changing a limit means changing its rows as well.
    struct Case {
        const char* what;
        const char* sender;
        const char* ip;
        int result;
        const char* reported;   // past the limit; nothing of the kind at it
        const char* neverAsked;  // the name past the limit is not looked up
    } cases[] = {
        {"DNS terms at", "bob@terms10.test", "203.0.113.5", kSpfPass, nullptr, nullptr},
        {"DNS terms over", "bob@terms11.test", "203.0.113.5", kSpfUnknown, "Error: DNS lookup limit reached.\r\n",
         "n11.terms.test"},
        {"depth at", "bob@l0.depth10.test", "203.0.113.5", kSpfPass, nullptr, nullptr},
        {"depth over", "bob@l0.depth11.test", "203.0.113.5", kSpfUnknown, "Error: Recursion limit reached.\r\n",
         "l10.depth11.test"},
        {"exchanges at", "bob@mx10.test", "203.0.113.5", kSpfPass, nullptr, nullptr},
        {"exchanges over", "bob@mx11.test", "203.0.113.5", kSpfUnknown, "Error: MX lookup limit reached.\r\n",
         "e11.mx11.test"},
        {"PTR names at", "bob@ptr.test", "203.0.113.10", kSpfPass, nullptr, nullptr},
        {"PTR names over", "bob@ptr.test", "203.0.113.11", kSpfFail, nullptr, "mail11.ptr.test"},
        {"CNAME steps at", "bob@cname9.test", "203.0.113.5", kSpfPass, nullptr, nullptr},
        {"CNAME steps over", "bob@cname10.test", "203.0.113.5", kSpfFail, nullptr, "c10.cn10.test"},
        {"record CNAME steps at", "bob@t0.alias9.test", "203.0.113.5", kSpfPass, nullptr, nullptr},
        {"record CNAME steps over", "bob@t0.alias10.test", "203.0.113.5", kSpfUnknown,
         "Error: I could not get the SPF string [SPF not supported (the t10.alias10.test TXT record does not exist).]",
         "t10.alias10.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartSpfQuery(*q, "mx.helo.test", c.ip, c.sender, responder.server());
        EXPECT_EQ(EvaluateSpf(*q), c.result) << q->report.view();
        if (c.reported) {
            EXPECT_TRUE(Reported(c.reported)) << q->report.view();
        } else {
            // These two texts must also be absent from the PTR and CNAME cases past their limit:
            // there the extra name is passed over without a message, and "-all" gives FAIL.
            EXPECT_FALSE(Reported("limit reached")) << q->report.view();
            EXPECT_FALSE(Reported("does not exist")) << q->report.view();
        }
        if (c.neverAsked) {
            // The zone remembers names across all cases, so a name listed here must not be one
            // that another case looks up.
            EXPECT_FALSE(zone.Asked(c.neverAsked));
        }
    }
}

TEST_F(SpfTest, SpfTestsEvaluateOncePerMessage) {
    // One test for each outcome, so a single PASS has to trigger the first and leave the other two
    // alone.
    Config({"SPFPASS spf pass 5", "SPFFAIL spf fail 3", "SPFUNK spf unknown 1"});
    ParseJunkMailLine(*ctx, "DNS " + SpfZone::Get().server());
    PublishJunkProcessFlags(ctx->junkFlags);
    ctx->sender = "bob@net.test";
    ctx->remoteIp = "203.0.113.5";
    ctx->helo = "mx.helo.test";
    // All three tests run on one message and return 1, whether or not they are triggered.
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
    // A second evaluation would find the "-all" of fail.test and trigger this test, so its staying
    // at 0 shows that the stored PASS was used.
    RunDelegatedTest(*ctx, FindTestByName(*ctx, "SPFFAIL"));
    EXPECT_EQ(Test("SPFFAIL").triggered, 0);
}
