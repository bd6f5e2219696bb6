// The client against a scripted loopback responder: replies that no real
// server sends on request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/dns_client.h"
#include "platform/clock.h"
#include "support/dns_server.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The answer's owner name is fixed, whatever the query asked. The batch test below uses this reply
// for "good.test" and it is accepted, so the owner of an answer is not compared with the question.
Bytes GoodReply(const Bytes& query) {
    return DnsReplyBuilder::ReplyTo(query).Answer("host.example.test", 1, DnsRdataA("10.0.0.1")).Build();
}

// A wrong reply that would be visible if it were taken.
DnsReplyBuilder ForgedReply(const Bytes& query) {
    return DnsReplyBuilder::ReplyTo(query).Answer("host.example.test", 1, DnsRdataA("6.6.6.6"));
}

// A timeout sets timedOut and leaves done at 0. The lower bound allows 10 ms below the three
// seconds, and the wide upper bound just catches a wait that does not end.
TEST(DnsResponderTest, NoReplyTimesOutAfterTheWait) {
    ScriptedDnsResponder responder([](const Bytes&) { return std::vector<ScriptedDatagram>(); });
    DnsQuery q;
    ASSERT_EQ(q.StartQuery(responder.server(), "host.example.test", "A"), 1) << q.errorText.c_str();
    std::int64_t start = TickMs();
    EXPECT_EQ(q.WaitForReply(3), 0);
    std::int64_t elapsed = TickMs() - start;
    EXPECT_EQ(q.timedOut, 1);
    EXPECT_EQ(q.done, 0);
    EXPECT_STREQ(q.errorText.c_str(), "Timed Out");
    EXPECT_GE(elapsed, 2990);
    EXPECT_LT(elapsed, 15000);
}

TEST(DnsResponderTest, BatchWaitTimesOutOnlyTheUnanswered) {
    // Answers the name "good.test" only.
    ScriptedDnsResponder responder([](const Bytes& query) {
        std::vector<ScriptedDatagram> out;
        Bytes name = EncodeDnsName("good.test");
        // The encoded name is 11 bytes with its closing zero and starts after the 12-byte header.
        // The size test comes first so that the comparison stays inside the query.
        if (query.size() > 12 + name.size() && std::equal(name.begin(), name.end(), query.begin() + 12)) {
            out.push_back({GoodReply(query)});
        }
        return out;
    });
    DnsQuery good, silent;
    ASSERT_EQ(good.StartQuery(responder.server(), "good.test", "A"), 1);
    ASSERT_EQ(silent.StartQuery(responder.server(), "silent.test", "A"), 1);
    // The silent query stands first, so its missing reply must not keep the second one from being
    // read.
    DnsQuery* batch[] = {&silent, &good};
    std::int64_t start = TickMs();
    // One of the two was answered, hence 1. The call still lasts the full three seconds, because
    // the other query stays pending until then.
    EXPECT_EQ(WaitForReplies(batch, 2, 3), 1);
    EXPECT_GE(TickMs() - start, 2990);
    EXPECT_EQ(good.done, 1);
    EXPECT_EQ(good.timedOut, 0);
    EXPECT_STREQ(good.records[0].text2.c_str(), "10.0.0.1");
    EXPECT_EQ(silent.timedOut, 1);
    EXPECT_STREQ(silent.errorText.c_str(), "Timed Out");
}

struct SpoofCase {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing. It
    // builds the datagrams that go out ahead of the good reply.
    std::vector<ScriptedDatagram> (*before)(const Bytes& query);
};

const SpoofCase kSpoofCases[] = {
    {"wrong identifier",
     [](const Bytes& q) {
         // Flipping the lowest bit gives an identifier that is sure to differ, for example 0x1235
         // for 0x1234, while the question stays right.
         return std::vector<ScriptedDatagram>{{ForgedReply(q).Id(static_cast<std::uint16_t>(DnsQueryId(q) ^ 1)).Build()}};
     }},
    {"other name",
     [](const Bytes& q) {
         // Identifier and type are right here, so the question's name alone must cause the
         // rejection.
         return std::vector<ScriptedDatagram>{
             {DnsReplyBuilder(DnsQueryId(q)).Question("evil.example.test", 1).Answer("evil.example.test", 1, DnsRdataA("6.6.6.6")).Build()}};
     }},
    {"other type",
     [](const Bytes& q) {
         return std::vector<ScriptedDatagram>{
             {DnsReplyBuilder(DnsQueryId(q)).Question("host.example.test", 16).Answer("host.example.test", 1, DnsRdataA("6.6.6.6")).Build()}};
     }},
    {"other class",
     [](const Bytes& q) {
         // The third argument is the class, 3 in place of the 1 that was asked for.
         return std::vector<ScriptedDatagram>{
             {DnsReplyBuilder(DnsQueryId(q)).Question("host.example.test", 1, 3).Answer("host.example.test", 1, DnsRdataA("6.6.6.6")).Build()}};
     }},
    {"no question",
     [](const Bytes& q) {
         return std::vector<ScriptedDatagram>{{DnsReplyBuilder(DnsQueryId(q)).Answer("host.example.test", 1, DnsRdataA("6.6.6.6")).Build()}};
     }},
    {"from another port",
     [](const Bytes& q) { return std::vector<ScriptedDatagram>{{ForgedReply(q).Build(), true}}; }},
    {"five bytes",
     [](const Bytes& q) { return std::vector<ScriptedDatagram>{{Bytes{q[0], q[1], 0x81, 0x80, 0}}}; }},
    {"empty datagram", [](const Bytes&) { return std::vector<ScriptedDatagram>{{Bytes{}}}; }},
};

// The unwanted datagram is queued before the good one, so a single wait has to drop it and go on
// listening. A dropped datagram must leave no record and no error text behind.
TEST(DnsResponderTest, OnlyTheReplyToTheQuestionIsTaken) {
    for (const SpoofCase& c : kSpoofCases) {
        SCOPED_TRACE(c.what);
        ScriptedDnsResponder responder([&c](const Bytes& query) {
            std::vector<ScriptedDatagram> out = c.before(query);
            out.push_back({GoodReply(query)});
            return out;
        });
        DnsQuery q;
        ASSERT_EQ(q.StartQuery(responder.server(), "host.example.test", "A"), 1) << q.errorText.c_str();
        ASSERT_EQ(q.WaitForReply(5), 1) << q.errorText.c_str();
        EXPECT_EQ(q.answered, 1);
        ASSERT_EQ(q.recordCount, 1);
        EXPECT_STREQ(q.records[0].text2.c_str(), "10.0.0.1");
        EXPECT_STREQ(q.errorText.c_str(), "");
    }
}

// Names compare without regard to case, and questionName keeps the spelling of the reply, not that
// of the request.
TEST(DnsResponderTest, QuestionNameMatchesInAnyCase) {
    ScriptedDnsResponder responder([](const Bytes& query) {
        return std::vector<ScriptedDatagram>{
            {DnsReplyBuilder(DnsQueryId(query)).Question("HOST.Example.TEST", 1).Answer("host.example.test", 1, DnsRdataA("10.0.0.1")).Build()}};
    });
    DnsQuery q;
    ASSERT_EQ(q.StartQuery(responder.server(), "host.example.test", "A"), 1);
    ASSERT_EQ(q.WaitForReply(5), 1);
    EXPECT_STREQ(q.questionName.c_str(), "HOST.Example.TEST");
}

// Broken replies to the right question are taken and parsed safely.
TEST(DnsResponderTest, BrokenRepliesAreParsedWithoutHarm) {
    struct Case {
        const char* what;
        Bytes (*reply)(const Bytes& query);
        const char* errorStart;
    };
    const Case cases[] = {
        {"pointer loop",
         [](const Bytes& q) {
             // The answer's owner name points at itself.
             Bytes loop = {0xC0, static_cast<std::uint8_t>(q.size())};
             // The reply repeats the question, so its answer begins where the query ended: 12 + 19
             // + 4 = 35 for this name. That offset fits the pointer's low byte.
             return DnsReplyBuilder::ReplyTo(q).AnswerRaw(loop, 1, DnsRdataA("10.0.0.1")).Build();
         },
         "Error with curloc while getting an RR: cl="},
        {"record past the end",
         [](const Bytes& q) {
             Bytes r = DnsReplyBuilder::ReplyTo(q).Answer("host.example.test", 1, DnsRdataA("10.0.0.1")).Build();
             // Two of the four address bytes are missing. Here the cut record is an error, unlike
             // in a reply flagged as truncated.
             r.resize(r.size() - 2);
             return r;
         },
         "Error: the reply ends inside a record."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDnsResponder responder([&c](const Bytes& query) { return std::vector<ScriptedDatagram>{{c.reply(query)}}; });
        DnsQuery q;
        ASSERT_EQ(q.StartQuery(responder.server(), "host.example.test", "A"), 1);
        // A result of 1 means that a matching reply arrived, not that it could be read. Callers
        // learn of the failed parse from errorText and the cleared counts.
        ASSERT_EQ(q.WaitForReply(5), 1);
        EXPECT_EQ(q.done, 1);
        EXPECT_EQ(q.recordCount, 0);
        EXPECT_EQ(q.anCount, 0);
        EXPECT_EQ(q.recordTotal, 0);
        EXPECT_EQ(q.errorText.view().substr(0, std::string_view(c.errorStart).size()), c.errorStart)
            << q.errorText.c_str();
    }
}

}  // namespace
