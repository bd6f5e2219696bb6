// The client against a scripted loopback responder: replies that no real
// server sends on request.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dns/dns_client.h"
#include "platform/clock.h"
#include "support/dns_server.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The owner name is fixed whatever the query asks. The batch test sends this reply for "good.test"
// too and passes because it checks the address only.
Bytes GoodReply(const Bytes& query) {
    return DnsReplyBuilder::ReplyTo(query).Answer("host.example.test", 1, DnsRdataA("10.0.0.1")).Build();
}

// A wrong reply that would be visible if it were taken.
DnsReplyBuilder ForgedReply(const Bytes& query) {
    // Returned unbuilt, so that a case can still change a field, such as the identifier, before it
    // calls Build().
    return DnsReplyBuilder::ReplyTo(query).Answer("host.example.test", 1, DnsRdataA("6.6.6.6"));
}

// The handler returns no datagrams, so the wait can end by its time limit only. A time-out sets
// timedOut and the error text but leaves done at 0: the two flags tell a silent server from a
// reply.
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
    // The wait is given in seconds. The lower bound leaves 10 ms for the clock's steps, and the
    // upper one is wide so that a busy machine does not fail the test.
    EXPECT_GE(elapsed, 2990);
    EXPECT_LT(elapsed, 15000);
}

// The silent query stands first in the batch, so an unanswered entry must not keep a later one
// from being collected. The result counts the answered queries, and the call still lasts the full
// three seconds because one of them stays open.
TEST(DnsResponderTest, BatchWaitTimesOutOnlyTheUnanswered) {
    // Answers the name "good.test" only.
    ScriptedDnsResponder responder([](const Bytes& query) {
        std::vector<ScriptedDatagram> out;
        Bytes name = EncodeDnsName("good.test");
        // The question's name starts at byte 12, right after the fixed DNS header. The size test
        // comes first because std::equal reads name.size() bytes from there and would run past the
        // end of a shorter query.
        if (query.size() > 12 + name.size() && std::equal(name.begin(), name.end(), query.begin() + 12)) {
            out.push_back({GoodReply(query)});
        }
        return out;
    });
    DnsQuery good, silent;
    ASSERT_EQ(good.StartQuery(responder.server(), "good.test", "A"), 1);
    ASSERT_EQ(silent.StartQuery(responder.server(), "silent.test", "A"), 1);
    DnsQuery* batch[] = {&silent, &good};
    std::int64_t start = TickMs();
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
    // Makes the datagrams that go out ahead of the good reply. It is a plain function pointer, so
    // the lambdas in the table cannot capture anything and get all they need from the query.
    std::vector<ScriptedDatagram> (*before)(const Bytes& query);
};

const SpoofCase kSpoofCases[] = {
    {"wrong identifier",
     [](const Bytes& q) {
         // Flipping the lowest bit gives an identifier that is sure to differ from the query's,
         // for example 0x1234 becomes 0x1235. The cast is there because ^ works on int.
         return std::vector<ScriptedDatagram>{{ForgedReply(q).Id(static_cast<std::uint16_t>(DnsQueryId(q) ^ 1)).Build()}};
     }},
    {"other name",
     [](const Bytes& q) {
         return std::vector<ScriptedDatagram>{
             {DnsReplyBuilder(DnsQueryId(q)).Question("evil.example.test", 1).Answer("evil.example.test", 1, DnsRdataA("6.6.6.6")).Build()}};
     }},
    {"other type",
     [](const Bytes& q) {
         // Type 16 is TXT. The answer record itself is an A record for the right name, so only the
         // question section shows that this reply belongs to something else.
         return std::vector<ScriptedDatagram>{
             {DnsReplyBuilder(DnsQueryId(q)).Question("host.example.test", 16).Answer("host.example.test", 1, DnsRdataA("6.6.6.6")).Build()}};
     }},
    {"other class",
     [](const Bytes& q) {
         // The third argument is the question's class, 3 instead of the usual 1 (IN). Name, type
         // and identifier are all right.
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

// Each wrong datagram is sent before the good one, so a client that took whatever came first would
// fail here. The wait must go on after a rejected datagram, and the empty error text at the end
// shows that a rejected one leaves no trace in the query.
TEST(DnsResponderTest, OnlyTheReplyToTheQuestionIsTaken) {
    for (const SpoofCase& c : kSpoofCases) {
        SCOPED_TRACE(c.what);
        // The handler refers to c, an element of the constant table, which outlives the responder
        // made anew in each round.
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

// DNS names compare without regard to case, so a reply that spells the question differently is
// still the right one.
TEST(DnsResponderTest, QuestionNameMatchesInAnyCase) {
    ScriptedDnsResponder responder([](const Bytes& query) {
        return std::vector<ScriptedDatagram>{
            {DnsReplyBuilder(DnsQueryId(query)).Question("HOST.Example.TEST", 1).Answer("host.example.test", 1, DnsRdataA("10.0.0.1")).Build()}};
    });
    DnsQuery q;
    ASSERT_EQ(q.StartQuery(responder.server(), "host.example.test", "A"), 1);
    ASSERT_EQ(q.WaitForReply(5), 1);
    // The query keeps the name as the reply spelled it, not as it was asked.
    EXPECT_STREQ(q.questionName.c_str(), "HOST.Example.TEST");
}

// Broken replies to the right question are taken and parsed safely.
TEST(DnsResponderTest, BrokenRepliesAreParsedWithoutHarm) {
    struct Case {
        const char* what;
        Bytes (*reply)(const Bytes& query);
        // Only the start of the message is compared, because the pointer case goes on with a
        // number after "cl=".
        const char* errorStart;
    };
    const Case cases[] = {
        {"pointer loop",
         [](const Bytes& q) {
             // The answer's owner name points at itself.
             Bytes loop = {0xC0, static_cast<std::uint8_t>(q.size())};
             // The two bytes are a compression pointer: 0xC0 marks it and the second byte is the
             // offset. The answer starts where the question ends, which is the query's length: 12
             // + 19 + 4 = 35 for host.example.test, so C0 23 at offset 35 points to offset 35. One
             // byte is enough while the query is shorter than 256 bytes.
             return DnsReplyBuilder::ReplyTo(q).AnswerRaw(loop, 1, DnsRdataA("10.0.0.1")).Build();
         },
         "Error with curloc while getting an RR: cl="},
        {"record past the end",
         [](const Bytes& q) {
             Bytes r = DnsReplyBuilder::ReplyTo(q).Answer("host.example.test", 1, DnsRdataA("10.0.0.1")).Build();
             // An A record ends in four address bytes. With two cut off, its length field still
             // says four, so the record claims more than the message holds.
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
        // A broken reply still counts as a reply: the wait returns 1 and done is set. Callers
        // learn of the damage from errorText and from the counts, which are all back at 0 although
        // the header announced an answer.
        ASSERT_EQ(q.WaitForReply(5), 1);
        EXPECT_EQ(q.done, 1);
        EXPECT_EQ(q.recordCount, 0);
        EXPECT_EQ(q.anCount, 0);
        EXPECT_EQ(q.recordTotal, 0);
        EXPECT_EQ(q.errorText.view().substr(0, std::string_view(c.errorStart).size()), c.errorStart)
            << q.errorText.c_str();
    }
}

// ---- questions of one group on one shared socket ----

// The reply to `query` with the address that its name stands for.
Bytes AnswerFor(const Bytes& query) {
    std::string name;
    int type = 0;
    ReadDnsQuestion(query, name, type);
    const char* address = name == "first.test" ? "10.0.0.1" : name == "second.test" ? "10.0.0.2" : "10.0.0.3";
    return DnsReplyBuilder::ReplyTo(query).Answer(name, 1, DnsRdataA(address)).Build();
}

// Holds back the reply to the first question until the second has come,
// then sends `extra(first, second)`, the second's reply and the first's, all
// to the port the second came from: only a shared socket gets them all.
ScriptedDnsResponder::Handler HoldFirstReply(std::vector<ScriptedDatagram> (*extra)(const Bytes&, const Bytes&)) {
    // The held query lives behind a shared pointer: it outlasts this function, copies of the
    // handler see the same one, and the lambda can fill it without being mutable.
    auto held = std::make_shared<Bytes>();
    return [held, extra](const Bytes& query) {
        // Empty means that no question has come yet. It is never cleared, so the handler suits a
        // pair of questions and needs a new responder for the next case.
        if (held->empty()) {
            *held = query;
            return std::vector<ScriptedDatagram>();
        }
        std::vector<ScriptedDatagram> out = extra(*held, query);
        // The second question's reply goes out ahead of the first's, so replies arrive in the
        // opposite order to the questions.
        out.push_back({AnswerFor(query)});
        out.push_back({AnswerFor(*held)});
        return out;
    };
}

struct StrayCase {
    const char* what;
    std::vector<ScriptedDatagram> (*extra)(const Bytes& first, const Bytes& second);
};

const StrayCase kStrayCases[] = {
    {"no stray", [](const Bytes&, const Bytes&) { return std::vector<ScriptedDatagram>(); }},
    {"identifier of neither question",
     [](const Bytes& first, const Bytes& second) {
         // The cast wraps 65535 + 1 to 0, and the loop then steps past the other question's
         // identifier. With 65535 and 0 in use, the stray gets 1.
         std::uint16_t id = static_cast<std::uint16_t>(DnsQueryId(first) + 1);
         while (id == DnsQueryId(first) || id == DnsQueryId(second)) ++id;
         return std::vector<ScriptedDatagram>{
             {DnsReplyBuilder(id).Question("first.test", 1).Answer("first.test", 1, DnsRdataA("6.6.6.6")).Build()}};
     }},
    {"first's identifier with the second's question",
     [](const Bytes& first, const Bytes&) {
         // Identifier and question are each known to the group, but they belong to different
         // queries. Both must match the same query before a reply is taken.
         return std::vector<ScriptedDatagram>{
             {DnsReplyBuilder(DnsQueryId(first)).Question("second.test", 1).Answer("second.test", 1, DnsRdataA("6.6.6.6")).Build()}};
     }},
    {"twenty strays first",
     [](const Bytes& first, const Bytes& second) {
         std::vector<ScriptedDatagram> out;
         // The loop counts datagrams, not identifiers, so skipping the two in use still gives
         // twenty. If one of them is 5, the strays use 0 to 4 and 6 to 20.
         for (std::uint16_t id = 0; out.size() < 20; ++id) {
             if (id == DnsQueryId(first) || id == DnsQueryId(second)) continue;
             out.push_back({DnsReplyBuilder(id).Question("second.test", 1).Answer("second.test", 1, DnsRdataA("6.6.6.6")).Build()});
         }
         return out;
     }},
    {"from another port",
     [](const Bytes& first, const Bytes&) {
         // The content is right for the first question apart from the address; only the sender's
         // port gives it away.
         return std::vector<ScriptedDatagram>{
             {DnsReplyBuilder::ReplyTo(first).Answer("first.test", 1, DnsRdataA("6.6.6.6")).Build(), true}};
     }},
};

TEST(DnsResponderTest, GroupedQuestionsTakeTheirOwnRepliesInAnyOrder) {
    for (const StrayCase& c : kStrayCases) {
        for (bool batchWait : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (batchWait ? ", batch wait" : ", one wait"));
            ScriptedDnsResponder responder(HoldFirstReply(c.extra));
            DnsQueryGroup group;
            DnsQuery first, second;
            ASSERT_EQ(first.StartQuery(responder.server(), "first.test", "A", &group), 1) << first.errorText.c_str();
            // The second goes out once the first is there, so their order is known.
            for (int i = 0; i < 500 && responder.queriesSeen() < 1; ++i) SleepMs(10);
            ASSERT_EQ(second.StartQuery(responder.server(), "second.test", "A", &group), 1);
            // On a shared socket the identifier is what tells the replies apart, so two open
            // questions must not have the same one.
            EXPECT_NE(first.requestId, second.requestId);
            if (batchWait) {
                DnsQuery* batch[] = {&first, &second};
                EXPECT_EQ(WaitForReplies(batch, 2, 10), 2);
            } else {
                // The second's reply arrives during this wait. It has to be kept for the second
                // query, since the responder does not send it again for the wait below.
                EXPECT_EQ(first.WaitForReply(10), 1) << first.errorText.c_str();
                EXPECT_EQ(second.WaitForReply(10), 1) << second.errorText.c_str();
            }
            for (DnsQuery* q : {&first, &second}) {
                EXPECT_EQ(q->timedOut, 0);
                EXPECT_STREQ(q->errorText.c_str(), "");
                // A finished query reports no open socket, even though the group's is still open.
                EXPECT_FALSE(q->SocketOpen());
                ASSERT_EQ(q->recordCount, 1);
            }
            EXPECT_STREQ(first.records[0].text2.c_str(), "10.0.0.1");
            EXPECT_STREQ(second.records[0].text2.c_str(), "10.0.0.2");
            // The group keeps the socket for its later questions.
            EXPECT_TRUE(group.SocketOpen());
        }
    }
}

// Answers every question but one for "silent.test".
std::vector<ScriptedDatagram> AnswerAllButSilent(const Bytes& query) {
    std::string name;
    int type = 0;
    ReadDnsQuestion(query, name, type);
    std::vector<ScriptedDatagram> out;
    if (name != "silent.test") out.push_back({AnswerFor(query)});
    return out;
}

// A time-out of one question must neither spoil the other's reply nor close the socket they share.
TEST(DnsResponderTest, GroupedQuestionTimesOutWhileTheOtherIsAnswered) {
    ScriptedDnsResponder responder(AnswerAllButSilent);
    DnsQueryGroup group;
    DnsQuery silent, good, later;
    ASSERT_EQ(silent.StartQuery(responder.server(), "silent.test", "A", &group), 1);
    ASSERT_EQ(good.StartQuery(responder.server(), "first.test", "A", &group), 1);
    DnsQuery* batch[] = {&silent, &good};
    EXPECT_EQ(WaitForReplies(batch, 2, 1), 1);
    EXPECT_EQ(good.done, 1);
    EXPECT_EQ(good.timedOut, 0);
    EXPECT_STREQ(good.records[0].text2.c_str(), "10.0.0.1");
    EXPECT_EQ(silent.done, 0);
    EXPECT_EQ(silent.timedOut, 1);
    EXPECT_STREQ(silent.errorText.c_str(), "Timed Out");
    // The socket still serves the group's next question.
    ASSERT_EQ(later.StartQuery(responder.server(), "second.test", "A", &group), 1);
    ASSERT_EQ(later.WaitForReply(10), 1);
    EXPECT_STREQ(later.records[0].text2.c_str(), "10.0.0.2");
    // A later reply on the same socket must not revive the query that has timed out.
    EXPECT_EQ(silent.done, 0);
}

// A port with nothing behind it answers with "port unreachable", which the
// shared socket reports at its next send: that must not fail the group's
// next question, as it would not on a socket of its own.
TEST(DnsResponderTest, GroupedQuestionIsSentAfterAnUnreachablePort) {
    const std::uint16_t port = PickFreeLoopbackPort();
    ASSERT_NE(port, 0);
    const std::string server = "127.0.0.1:" + std::to_string(port);
    DnsQueryGroup group;
    DnsQuery first, second;
    ASSERT_EQ(first.StartQuery(server, "first.test", "A", &group), 1) << first.errorText.c_str();
    SleepMs(100);  // lets the report come back
    ASSERT_EQ(second.StartQuery(server, "second.test", "A", &group), 1) << second.errorText.c_str();
    DnsQuery* batch[] = {&first, &second};
    // The refusal shows up as two plain time-outs, not as a failed send or a reply.
    EXPECT_EQ(WaitForReplies(batch, 2, 1), 0);
    EXPECT_EQ(first.timedOut, 1);
    EXPECT_EQ(second.timedOut, 1);
}

// One message's questions after another's: a socket whose questions were
// all answered may carry the next message's, one with a question left
// unanswered never does, and none serves without end.
TEST(DnsResponderTest, OnlyAnAnsweredGroupsSocketServesALaterGroup) {
    ScriptedDnsResponder responder(AnswerAllButSilent);
    // Asks one name in a group of its own; the port it went out from.
    auto ask = [&](const char* name, const char* expected) {
        // The group ends with each call, so every call stands for a separate message. The source
        // port shows whether its socket was taken over from an earlier one.
        DnsQueryGroup group;
        DnsQuery q;
        // Read before the question goes out; otherwise the loop below could not tell that this
        // question has arrived, and the port might be the previous one's.
        const int seen = responder.queriesSeen();
        EXPECT_EQ(q.StartQuery(responder.server(), name, "A", &group), 1) << q.errorText.c_str();
        if (expected) {
            EXPECT_EQ(q.WaitForReply(10), 1) << name;
            EXPECT_EQ(q.recordCount, 1);
            EXPECT_STREQ(q.records[0].text2.c_str(), expected);
        } else {
            EXPECT_EQ(q.WaitForReply(1), 0);
            EXPECT_EQ(q.timedOut, 1);
        }
        for (int i = 0; i < 500 && responder.queriesSeen() == seen; ++i) SleepMs(10);
        return responder.lastQueryPort();
    };
    const std::uint16_t first = ask("first.test", "10.0.0.1");
    EXPECT_EQ(ask("second.test", "10.0.0.2"), first);
    const std::uint16_t silent = ask("silent.test", nullptr);
    // Every earlier question was answered, so this one still goes out from the old socket. Its own
    // silence is what retires that socket.
    EXPECT_EQ(silent, first);
    // The unanswered question's socket is gone with its group.
    const std::uint16_t after = ask("first.test", "10.0.0.1");
    EXPECT_NE(after, silent);
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 80; ++i) ports.push_back(ask("second.test", "10.0.0.2"));
    std::sort(ports.begin(), ports.end());
    // std::unique drops only neighbouring duplicates, hence the sort before it. Ports 5001, 5001,
    // 5002 give 2, which means the socket was replaced at least once in the 80 rounds.
    EXPECT_GE(std::unique(ports.begin(), ports.end()) - ports.begin(), 2);
}

}  // namespace
