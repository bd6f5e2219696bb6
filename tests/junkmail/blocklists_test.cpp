/*
 * Runs the junk filter's DNS lookups against a local DNS server: blocklists asked by IP, by names
 * built from the message and by sender domain, and the reverse lookup of the sending host. The
 * fixture fills the server's zones, points the message context at it and writes a message with two
 * Received hops; the tests then run the filter and read results, weights and log. Where silence or
 * the order of questions matters, a scripted responder stands in front, which drops chosen queries
 * and forwards the others.
 */
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "junkmail/junk_fixture.h"
#include "platform/clock.h"
#include "platform/udp_socket.h"
#include "support/dns_server.h"

namespace {

// Looks for the zone's encoded labels anywhere in the raw query. The length byte before each label
// keeps "undead.test" from matching "dead.test", but the comparison is sensitive to case.
bool AsksUnder(const std::vector<std::uint8_t>& query, std::string_view zone) {
    std::vector<std::uint8_t> wire = EncodeDnsName(zone);
    wire.pop_back();  // without the root label
    return std::search(query.begin(), query.end(), wire.begin(), wire.end()) != query.end();
}

// Hands a query to the DNS server on the port and gives back its reply.
std::vector<ScriptedDatagram> Forward(const std::vector<std::uint8_t>& query, std::uint16_t port) {
    constexpr std::uint32_t kLoopback = 0x7F000001;
    UdpSocket s;
    std::vector<ScriptedDatagram> out;
    if (s.Open() && s.Connect(kLoopback, port) && s.Send(query.data(), query.size()) && s.WaitReadable(5000) > 0) {
        ScriptedDatagram d;
        d.bytes.resize(4096);
        int n = s.Receive(d.bytes.data(), d.bytes.size());
        if (n > 0) {
            // Cut to the size received, so that the reply is not passed on with the rest of the
            // buffer behind it.
            d.bytes.resize(static_cast<std::size_t>(n));
            out.push_back(std::move(d));
        }
    }
    return out;
}

// The records must be added before Start, and the server's address is known after it, so the DNS
// line is parsed last and then published to the process-wide flags.
class BlocklistTest : public JunkTest {
protected:
    void SetUp() override {
        JunkTest::SetUp();
        dns.AddA("mx.sender.test", "203.0.113.5");
        // 203.0.113.5 is listed twice in bl.test, 198.51.100.9 once with a reason.
        dns.AddA("5.113.0.203.bl.test", "127.0.0.2");
        // List names carry the IP's numbers in reverse order. The second answer for the same name
        // lets tests with different expected addresses share one question.
        dns.AddA("5.113.0.203.bl.test", "127.0.0.4");
        dns.AddA("9.100.51.198.bl.test", "127.0.0.2");
        dns.AddTxt("9.100.51.198.bl.test", {"Listed for spam; see http://bl.test/9", "second"});
        dns.AddA("5.113.0.203.dul.test", "127.0.0.10");
        // The second hop is listed here too, so that skipping it is seen to be a decision and not
        // a missing record.
        dns.AddA("9.100.51.198.dul.test", "127.0.0.10");
        dns.AddA("bob.sender.test.from.test", "127.0.0.3");
        dns.AddA("sender.test.rhs.test", "127.0.0.2");
        dns.AddTxt("sender.test.rhs.test", {"Domain listed"});
        ASSERT_TRUE(dns.Start()) << dns.error();
        ParseJunkMailLine(*ctx, "DNS " + dns.server());
        PublishJunkProcessFlags(ctx->junkFlags);
        ctx->sender = "bob@sender.test";
        ctx->dataPath = dir.Write("spool/m1.eml",
                                  "Received: from mx.sender.test (mx.sender.test [203.0.113.5]) by mail.local\r\n"
                                  "Received: from inner.test ([198.51.100.9]) by mx.sender.test\r\n"
                                  "Subject: test\r\n\r\nbody\r\n");
    }
    // Declared before front, whose function reads dns.port() for each query. Members are destroyed
    // in reverse order, so front is gone before the server it asks.
    DnsTestServer dns;
    // In front of dnsmasq: questions under dead.test are never answered.
    ScriptedDnsResponder front{[this](const std::vector<std::uint8_t>& query) {
        if (AsksUnder(query, "dead.test")) return std::vector<ScriptedDatagram>{};
        return Forward(query, dns.port());
    }};
};

}  // namespace

TEST_F(BlocklistTest, Ip4rPerHopWithSharedQueriesAndReasons) {
    // HOPHIGH 1 has the second hop checked as well. BLNONE expects an address the zone does not
    // return, and BLEMPTY names none at all, so neither may trigger.
    Config({"HOPHIGH 1", "BL2 ip4r bl.test 127.0.0.2 3", "BL4 ip4r bl.test 127.0.0.4 2", "BLANY ip4r bl.test * 1",
            "BLNONE ip4r bl.test 127.0.0.9 1", "BLEMPTY ip4r bl.test", "DUL-LIST ip4r dul.test * 1"});
    RunJunkMailTests(*ctx);
    EXPECT_EQ(ctx->remoteIp, "203.0.113.5");
    EXPECT_EQ(ctx->reverseDns, "mx.sender.test");
    EXPECT_EQ(Test("BL2").triggered, 1);
    EXPECT_EQ(Test("BL4").triggered, 1);
    EXPECT_EQ(Test("BLANY").triggered, 1);
    EXPECT_EQ(Test("BLNONE").triggered, 0);
    EXPECT_EQ(Test("BLEMPTY").triggered, 0);
    // The second hop's listing has a text record, which replaces the first hop's text.
    EXPECT_EQ(Test("BL2").resultText, "Listed for spam; see http://bl.test/9");
    EXPECT_EQ(Test("BL4").resultText, "This E-mail came from 203.0.113.5, and is listed in BL4.");
    EXPECT_EQ(Test("DUL-LIST").triggered, 1);
    EXPECT_EQ(Test("DUL-LIST").resultText, "This E-mail came from 203.0.113.5, and is listed in DUL-LIST.");
    EXPECT_TRUE(Logged("Hop 1: Skipping DUL test, since we have passed hop 0"));
    EXPECT_TRUE(Logged("Test #0 [BL2] is same as Test #1 [BL4=127.0.0.4]. Answer="));
    EXPECT_TRUE(Logged("203.0.113.5 IS listed in BL4."));
    // BL2, BL4, BLANY and DUL-LIST add up to 7. BL2 matches at both hops but its weight counts
    // once.
    EXPECT_EQ(ctx->totalWeight, 3 + 2 + 1 + 1);
}

TEST_F(BlocklistTest, DialUpListsNeverForLocalSenders) {
    Config({"DUL-LIST ip4r dul.test * 1"});
    // For a local sender even hop 0 is skipped, although the zone lists its address.
    ctx->directionFlags = kDirLocalSender;
    RunJunkMailTests(*ctx);
    EXPECT_EQ(Test("DUL-LIST").triggered, 0);
    EXPECT_TRUE(Logged("Hop 0: Skipping DUL test"));
}

TEST_F(BlocklistTest, DnsblRhsblAndIllegalNames) {
    // The two names differ just in case, both in the variable and in the zone, and must count as
    // one question.
    Config({"FROMBL dnsbl %MAILFROMBL%.from.test 127.0.0.3 4", "FROMBL2 dnsbl %mailfrombl%.FROM.test * 1",
            "HELOBL dnsbl %HELO%.from.test *", "RHS rhsbl rhs.test 127.0.0.2 5", "RHSNO rhsbl other.test * 5"});
    RunJunkMailTests(*ctx);
    EXPECT_EQ(Test("FROMBL").triggered, 1);
    EXPECT_EQ(Test("FROMBL").resultText, "This E-mail is listed in FROMBL.");
    EXPECT_EQ(Test("FROMBL2").triggered, 1);
    EXPECT_TRUE(Logged("Test #0 [FROMBL] is same as Test #1 [FROMBL2=*; %mailfrombl%.FROM.test]. Answer=127.0.0.3?"));
    EXPECT_TRUE(Logged("%MAILFROMBL%.from.test IS listed in FROMBL."));
    EXPECT_TRUE(Logged("DNSBL checks done"));
    EXPECT_EQ(Test("RHS").triggered, 1);
    // The zone's text record replaces the standard sentence, as it does for the ip4r tests.
    EXPECT_EQ(Test("RHS").resultText, "Domain listed");
    EXPECT_TRUE(Logged("Testing RHSBL at sender.test.rhs.test [0]."));
    EXPECT_EQ(Test("RHSNO").triggered, 0);

    // Names made from message data are asked only when they are DNS names.
    ctx = std::make_unique<MessageContext>();
    // The new context has none of the fixture's settings, so the log level and the DNS server have
    // to be set again.
    ctx->junkLogLevel = 100;
    ParseJunkMailLine(*ctx, "DNS " + dns.server());
    PublishJunkProcessFlags(ctx->junkFlags);
    // The space in the domain makes both the dnsbl and the rhsbl name illegal.
    ctx->sender = "bob@sen der.test";
    Config({"FROMBL dnsbl %MAILFROMBL%.from.test *", "RHS rhsbl rhs.test *"});
    RunDnsblTests(*ctx);
    // The 1 is the test's place in the configuration, where RHS comes second after FROMBL.
    RunRhsblTest(*ctx, 1);
    EXPECT_TRUE(Logged("Test #0 [FROMBL]: bob.sen der.test.from.test is not a legal DNS name; not asked."));
    EXPECT_TRUE(Logged("Test #1 [RHS]: sen der.test.rhs.test is not a legal DNS name; not asked."));
    // A null sender or one without a domain asks nothing.
    for (const char* sender : {"<>", "postmaster"}) {
        ctx->sender = sender;
        // With nothing to ask the call still returns 1, and the test does not trigger.
        EXPECT_EQ(RunRhsblTest(*ctx, 1), 1);
        EXPECT_EQ(Test("RHS").triggered, 0);
    }
}

TEST_F(BlocklistTest, SilentZoneStaysWithinTheBudget) {
    // The last entry moves the DNS server from the real one to front, which stays silent for
    // dead.test.
    Config({"DEAD ip4r dead.test * 5", "BL2 ip4r bl.test 127.0.0.2 3", "DEADBL dnsbl %HELO%.dead.test * 1",
            ("DNS " + front.server()).c_str()});
    ctx->dataPath = dir.Write("spool/m2.eml", "Received: from mx.sender.test ([203.0.113.5]) by mail.local\r\n\r\nbody\r\n");
    ParseJunkMailLine(*ctx, "HOP 0");
    const std::int64_t start = TickMs();
    Globals().dnsblBudget = 8;  // 25 seconds in service; shorter here
    RunJunkMailTests(*ctx);
    const std::int64_t elapsed = TickMs() - start;
    // The ip4r questions get 5 seconds, the dnsbl question its whole budget.
    EXPECT_GE(elapsed, 7500);
    EXPECT_EQ(Test("DEAD").triggered, 0);
    // An unanswered question must not cost the answer to another one asked along with it.
    EXPECT_EQ(Test("BL2").triggered, 1);
    EXPECT_EQ(Test("DEADBL").triggered, 0);
    EXPECT_TRUE(Logged("Test 0-DEAD didn't get a response."));
    EXPECT_TRUE(Logged("Test 2-DEADBL didn't get a response."));
    EXPECT_LT(elapsed, 90000);
}

TEST_F(BlocklistTest, ReverseLookupMarkers) {
    ResolveRemoteHost(*ctx, "203.0.113.5");
    EXPECT_EQ(ctx->reverseDns, "mx.sender.test");
    EXPECT_TRUE(Logged("5.113.0.203.in-addr.arpa"));
    ResolveRemoteHost(*ctx, "198.51.100.200");
    // The server answers that there is no such name. This has a marker different from the
    // "(timeout)" of a server that says nothing.
    EXPECT_EQ(ctx->reverseDns, "[No Reverse DNS]");
    EXPECT_EQ(ctx->remoteIp, "198.51.100.200");
    // 198, 51, 100 and 200 are C6, 33, 64 and C8. The address is stored even though no name was
    // found.
    EXPECT_EQ(ctx->remoteIpNum, 0xC63364C8u);
    EXPECT_TRUE(Logged("revdns: Not found: "));
}

// Built on JunkTest because no real DNS server is needed. The count of two queries shows one
// repeat and then an end.
TEST_F(JunkTest, ReverseLookupThatNeverAnswersIsAskedTwice) {
    ScriptedDnsResponder silent([](const std::vector<std::uint8_t>&) { return std::vector<ScriptedDatagram>{}; });
    ParseJunkMailLine(*ctx, "DNS " + silent.server());
    PublishJunkProcessFlags(ctx->junkFlags);
    Globals().reverseWait = 1;  // 5 and 3 seconds in service
    Globals().reverseRetryWait = 1;
    ResolveRemoteHost(*ctx, "203.0.113.5");
    EXPECT_EQ(ctx->reverseDns, "(timeout)");
    EXPECT_EQ(ctx->reverseDnsTimedOut, 1);
    EXPECT_EQ(silent.queriesSeen(), 2);
    EXPECT_TRUE(Logged("First reverse DNS lookup timed out; trying again."));
    EXPECT_TRUE(Logged("Second reverse DNS lookup timed out; giving up."));
    EXPECT_TRUE(Logged("revdns: PTR timeout"));
}

namespace {

// The question of a query as "name TYPE-number", e.g. "a.test 1".
std::string QuestionOf(const std::vector<std::uint8_t>& query) {
    std::string name;
    // The DNS header takes 12 bytes. After it each label follows its length byte, up to a zero
    // byte.
    std::size_t i = 12;
    while (i < query.size() && query[i] != 0) {
        const std::size_t n = query[i++];
        if (!name.empty()) name += '.';
        for (std::size_t k = 0; k < n && i < query.size(); ++k) name += static_cast<char>(query[i++]);
    }
    // Here i stands on the closing zero byte, and the next two bytes are the type, high byte
    // first. A query that is cut short gives -1, which matches no expected question.
    const int type = i + 2 < query.size() ? query[i + 1] << 8 | query[i + 2] : -1;
    return name + " " + std::to_string(type);
}

}  // namespace

// A message waits for its blocklists once: the first hop's ip4r questions
// go out while its reverse lookup waits, and the rhsbl question goes out
// with the dnsbl batch, before the listings' text records are asked.
TEST_F(BlocklistTest, BlocklistQuestionsAreInFlightTogether) {
    // The responder's function writes the list while the test body also uses it, so both take this
    // lock. The list and the flag are declared before the responder and thus outlive it.
    std::mutex lock;
    std::vector<std::string> asked;
    bool ptrDropped = false;
    ScriptedDnsResponder recorder([&](const std::vector<std::uint8_t>& query) {
        std::string q = QuestionOf(query);
        {
            // The block ends before Forward is called, so the lock is not held while waiting up to
            // 5 seconds for the server.
            std::lock_guard<std::mutex> hold(lock);
            asked.push_back(q);
            // The first reverse question gets no answer, so the lookup
            // waits and asks again.
            if (q == "5.113.0.203.in-addr.arpa 12" && !ptrDropped) {
                ptrDropped = true;
                return std::vector<ScriptedDatagram>{};
            }
        }
        return Forward(query, dns.port());
    });
    Config({"HOP 0", "BL2 ip4r bl.test 127.0.0.2 3", "RHS rhsbl rhs.test 127.0.0.2 5",
            ("DNS " + recorder.server()).c_str()});
    // One second until the reverse question is repeated. That pause is the time in which the ip4r
    // question has to show up.
    Globals().reverseWait = 1;
    ctx->dataPath = dir.Write("spool/m3.eml", "Received: from mx.sender.test ([203.0.113.5]) by mail.local\r\n\r\nbody\r\n");
    RunJunkMailTests(*ctx);
    EXPECT_EQ(ctx->reverseDns, "mx.sender.test");
    EXPECT_EQ(Test("BL2").triggered, 1);
    EXPECT_EQ(Test("RHS").triggered, 1);
    EXPECT_EQ(Test("RHS").resultText, "Domain listed");
    EXPECT_TRUE(Logged("Testing RHSBL at sender.test.rhs.test [0]."));
    std::lock_guard<std::mutex> hold(lock);
    // Gives the place in the list of the nth time a question was asked. If it was not asked that
    // often, the test is marked as failed and the result is -1.
    auto at = [&](const std::string& q, int nth = 1) {
        for (std::size_t i = 0; i < asked.size(); ++i)
            if (asked[i] == q && --nth == 0) return static_cast<int>(i);
        ADD_FAILURE() << q << " not asked";
        return -1;
    };
    // Type 1 asks for an address, 12 for a reverse name and 16 for a text. The list question must
    // come before the second reverse question, so it did not wait for the lookup to end.
    EXPECT_LT(at("5.113.0.203.bl.test 1"), at("5.113.0.203.in-addr.arpa 12", 2));
    // The rhsbl question goes out before the text of BL2's listing is fetched, instead of after
    // the ip4r tests are completely done.
    EXPECT_LT(at("sender.test.rhs.test 1"), at("5.113.0.203.bl.test 16"));
    // Each question once, apart from the reverse one asked again.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "sender.test.rhs.test 1"), 1);
    // Starting the questions early must not lead to their being asked again when the tests
    // themselves run.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "5.113.0.203.bl.test 1"), 1);
}
