// Request building and reply parsing on plain buffers.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dns/dns_client.h"
#include "service/message_context.h"
#include "support/dns_server.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A query object parsed from the reply bytes.
std::unique_ptr<DnsQuery> Parse(const Bytes& reply) {
    // ParseReply is called without StartQuery, so no socket is involved and no request exists to
    // compare the reply with. That lets the tests use whatever identifier they like and keeps them
    // to the parsing alone.
    auto q = std::make_unique<DnsQuery>();
    q->ParseReply(reply.data(), reply.size());
    return q;
}

// Every reply built here starts with the 12-byte header and one question, so the question name
// sits at offset 12. The pointers {0xC0, 12} in the tests below rely on that place.
DnsReplyBuilder ReplyFor(const char* name, int type = 1) { return DnsReplyBuilder(0x1234).Question(name, type); }

// The accepted and refused cases sit on both sides of each limit. name253 is three labels of 63,
// three dots and 61 more characters: 189 + 3 + 61 = 253. One character more is refused, yet a
// final dot is not counted against the limit.
TEST(DnsRequestTest, NamesAreCheckedBeforeAnythingIsSent) {
    // The responder sends nothing back. It only gives StartQuery a server address to send to, as
    // no reply is read here.
    ScriptedDnsResponder responder([](const Bytes&) { return std::vector<ScriptedDatagram>(); });
    std::string label63(63, 'x');
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y');
    std::string labels40, labels41;
    for (int i = 0; i < 40; ++i) labels40 += i ? ".a" : "a";
    labels41 = labels40 + ".a";
    struct Case {
        std::string name;
        const char* reason;  // nullptr: accepted
    } cases[] = {
        {name253, nullptr},
        {name253 + ".", nullptr},
        {name253 + "z", "longer than 253 characters"},
        {std::string(300, 'q'), "longer than 253 characters"},
        {label63 + ".test", nullptr},
        {label63 + "x.test", "label longer than 63 characters"},
        {labels40, nullptr},
        {labels41, "more than 40 labels"},
        {"a..test", "empty label"},
        {".test", "empty label"},
        {"", "empty label"},
        {".", "empty label"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DnsQuery q;
        int rc = q.StartQuery(responder.server(), c.name, "A");
        if (!c.reason) {
            EXPECT_EQ(rc, 1) << q.errorText.c_str();
            // The request is the 12-byte header, the encoded name and 4 bytes of type and class.
            // An encoded name takes two bytes more than its text, for the first length byte and
            // the closing zero, so 12 + 2 + 4 gives the 18. For name253 that is 271 bytes, with or
            // without the final dot, which means queryName is kept without it.
            EXPECT_EQ(q.requestLength, static_cast<int>(q.queryName.size()) + 18);
            EXPECT_LE(q.requestLength, kDnsRequestCapacity);
        } else {
            EXPECT_EQ(rc, 0);
            // A refused name must leave no socket open, as the check comes before anything is
            // sent.
            EXPECT_FALSE(q.SocketOpen());
            EXPECT_NE(q.errorText.view().find(c.reason), std::string_view::npos) << q.errorText.c_str();
            // The prefix is exactly 20 characters long, so a change of its wording needs a new
            // length here too.
            EXPECT_EQ(q.errorText.view().substr(0, 20), "Invalid query name [");
        }
    }
}

// The port texts cover zero, one above the 16-bit range, a non-number and nothing after the colon.
// Each one fails the call instead of falling back to a default port.
TEST(DnsRequestTest, BadServerTextsFail) {
    struct Case {
        const char* server;
        const char* error;
    } cases[] = {
        {"ab", "Server length <2 chars"},
        {"127.0.0.1:0", "Couldn't resolve DNS server name/IP [127.0.0.1:0][0]"},
        {"127.0.0.1:65536", "Couldn't resolve DNS server name/IP [127.0.0.1:65536][0]"},
        {"127.0.0.1:x", "Couldn't resolve DNS server name/IP [127.0.0.1:x][0]"},
        {"127.0.0.1:", "Couldn't resolve DNS server name/IP [127.0.0.1:][0]"},
    };
    for (const Case& c : cases) {
        DnsQuery q;
        EXPECT_EQ(q.StartQuery(c.server, "host.example.test", "A"), 0) << c.server;
        EXPECT_STREQ(q.errorText.c_str(), c.error);
        EXPECT_FALSE(q.SocketOpen());
    }
}

// Type names are matched without regard to case. A name that is not known, or an empty one, gives
// code 0 and the query still starts, so a caller can't rely on StartQuery to refuse a mistyped
// type.
TEST(DnsRequestTest, RequestCarriesRandomIdFlagsAndType) {
    ScriptedDnsResponder responder([](const Bytes&) { return std::vector<ScriptedDatagram>(); });
    struct Case {
        const char* type;
        int code;
    } cases[] = {{"A", 1}, {"ns", 2}, {"Cname", 5}, {"SOA", 6}, {"ptr", 12}, {"MX", 15}, {"txt", 16}, {"AAAA", 0}, {"", 0}};
    std::set<int> ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        DnsQuery q;
        // The bytes of q.request are read below, so a failed start has to end the test here.
        ASSERT_EQ(q.StartQuery(responder.server(), "Host.Example.test", c.type), 1);
        const std::uint8_t* r = q.request;
        ids.insert((r[0] << 8) | r[1]);
        EXPECT_EQ(q.requestId, (r[0] << 8) | r[1]);
        EXPECT_EQ(r[2], 0x01);  // recursion desired
        EXPECT_EQ(r[3], 0x00);
        EXPECT_EQ((r[4] << 8) | r[5], 1);
        // Type and class are the last four bytes, so they are found from the end without walking
        // the encoded name. The class is 1, Internet.
        int end = q.requestLength;
        EXPECT_EQ((r[end - 4] << 8) | r[end - 3], c.code);
        EXPECT_EQ((r[end - 2] << 8) | r[end - 1], 1);
        EXPECT_EQ(DnsTypeFromName(c.type), c.code);
    }
    // Nine draws of 16 bits: all alike would mean no randomness at all.
    EXPECT_GT(ids.size(), 1u);
}

// Code 0 counts as answered only when the header claims an answer; codes 2 and 3 do not count,
// even with a claimed answer; codes 1 and 5 count with none. The code fills the low four bits of
// the flags, so 3 gives 0x8183. Since no record bytes follow the header, the result comes from the
// header alone.
TEST(DnsParserTest, AnsweredFollowsTheResponseCode) {
    struct Case {
        int rcode, anCount, answered;
    } cases[] = {{0, 1, 1}, {0, 0, 0}, {2, 1, 0}, {3, 0, 0}, {1, 0, 1}, {5, 0, 1}};
    for (const Case& c : cases) {
        // The header alone: nothing past it is read.
        auto q = Parse(DnsReplyBuilder(7, static_cast<std::uint16_t>(0x8180 | c.rcode)).Counts(1, c.anCount, 0, 0).Build());
        EXPECT_EQ(q->rcode, c.rcode);
        EXPECT_EQ(q->answered, c.answered) << "rcode " << c.rcode << " an " << c.anCount;
        EXPECT_EQ(q->recordCount, 0);
    }
}

// With all 16 flag bits set, each field shows its largest value: one bit gives 1, the four-bit
// opcode and rcode give 15, the three-bit z gives 7. A wrong mask or shift would show as another
// number. recordTotal is 2 + 3 + 4 = 9, as questions are not records.
TEST(DnsParserTest, HeaderFieldsAndBits) {
    auto q = Parse(DnsReplyBuilder(0xBEEF, 0xFFFF).Counts(1, 2, 3, 4).Build());
    EXPECT_EQ(q->replyId, 0xBEEF);
    EXPECT_EQ(q->qdCount, 1);
    EXPECT_EQ(q->anCount, 2);
    EXPECT_EQ(q->nsCount, 3);
    EXPECT_EQ(q->arCount, 4);
    EXPECT_EQ(q->recordTotal, 9);
    EXPECT_EQ(q->qr, 1);
    EXPECT_EQ(q->opcode, 15);
    EXPECT_EQ(q->aa + q->tc + q->rd + q->ra, 4);
    EXPECT_EQ(q->z, 7);
    EXPECT_EQ(q->rcode, 15);
}

TEST(DnsParserTest, ShortRepliesAreNotRead) {
    // A DNS header is 12 bytes, so 11 is the longest length that must still be refused.
    for (std::size_t n : {0u, 5u, 11u}) {
        Bytes r = ReplyFor("host.test").Answer("host.test", 1, DnsRdataA("10.0.0.1")).Build();
        // The reply is well formed before the cut, so its length is the sole reason for the error.
        r.resize(n);
        auto q = Parse(r);
        EXPECT_EQ(q->qdCount, 0);
        EXPECT_EQ(q->answered, 0);
        EXPECT_EQ(q->recordCount, 0);
        EXPECT_FALSE(q->errorText.empty());
    }
}

// One reply carries six kinds of answer, so a record whose length is misjudged would also spoil
// those after it.
TEST(DnsParserTest, RecordKindsAndNames) {
    Bytes soa = EncodeDnsName("ns.test");
    Bytes rname = EncodeDnsName("admin.test");
    soa.insert(soa.end(), rname.begin(), rname.end());
    // An SOA record ends in five 32-bit numbers, most significant byte first. The values 1 to 5
    // show that each lands in its own slot of values.
    for (std::uint8_t b : {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}) soa.push_back(b);
    // The first label holds five bytes, two of them a raw carriage return and line feed. They come
    // out as the decimal escapes \013 and \010.
    Bytes ctrl = {5, 'e', 'v', '\r', '\n', 'l', 4, 't', 'e', 's', 't', 0};
    auto q = Parse(ReplyFor("host.test")
                       .AnswerRaw({0xC0, 12}, 1, DnsRdataA("192.168.1.254"))
                       .Answer("alias.test", 5, {0xC0, 12})
                       .Answer("", 2, {0})
                       .Answer("zone.test", 6, soa)
                       .Answer("x.test", 12, ctrl)
                       .Answer("x.test", 99, {1, 2, 3})
                       .Build());
    ASSERT_EQ(q->recordCount, 6) << q->errorText.c_str();
    EXPECT_STREQ(q->errorText.c_str(), "");
    const DnsRecord* r = q->records;
    EXPECT_STREQ(r[0].ownerName.c_str(), "host.test");  // through the pointer
    EXPECT_STREQ(r[0].text2.c_str(), "192.168.1.254");
    // The address is also kept as one number with its first part on top: 192, 168, 1, 254 are C0,
    // A8, 01, FE.
    EXPECT_EQ(r[0].values[0], 0xC0A801FEu);
    EXPECT_STREQ(r[1].typeName.c_str(), "CNAME");
    EXPECT_STREQ(r[1].text1.c_str(), "alias.test");
    EXPECT_STREQ(r[1].text2.c_str(), "host.test");
    // The root name is spelled differently by field: "(root)" in ownerName, "<root>" in text1.
    EXPECT_STREQ(r[2].ownerName.c_str(), "(root)");
    EXPECT_STREQ(r[2].text1.c_str(), "<root>");
    EXPECT_STREQ(r[3].text1.c_str(), "ns.test");
    EXPECT_STREQ(r[3].text2.c_str(), "admin.test");
    EXPECT_EQ(r[3].values[0], 1u);
    EXPECT_EQ(r[3].values[4], 5u);
    // Line breaks in a name never reach a log line or header as such.
    EXPECT_STREQ(r[4].text1.c_str(), "ev\\013\\010l.test");
    // An unknown type is stored with an empty typeName and a note of its number and length; it
    // does not end the parse.
    EXPECT_STREQ(r[5].typeName.c_str(), "");
    EXPECT_STREQ(r[5].text1.c_str(), "Unknown type #99 [len=3]");
}

TEST(DnsParserTest, TxtKeepsAtMostTwentyStrings) {
    std::vector<std::string> strings;
    // The 25 strings run from "a" to "y", so the kept twenty end at "t". The surplus is dropped
    // and the record itself still counts.
    for (int i = 0; i < 25; ++i) strings.push_back(std::string(1, static_cast<char>('a' + i)));
    auto q = Parse(ReplyFor("t.test", 16).Answer("t.test", 16, DnsRdataTxt(strings)).Build());
    ASSERT_EQ(q->recordCount, 1);
    EXPECT_STREQ(q->records[0].text1.c_str(),
                 "\"a\" \"b\" \"c\" \"d\" \"e\" \"f\" \"g\" \"h\" \"i\" \"j\" \"k\" \"l\" \"m\" \"n\" \"o\" \"p\" \"q\" \"r\" \"s\" \"t\"");
}

// A reply with 40 answers counts as answered, but its counts are cleared and errorText stays
// empty. Code that needs the records must therefore look at recordCount, not at errorText. The
// next test reads 33 records split over two sections, so the limit does not apply to their sum.
TEST(DnsParserTest, CountsAboveThirtyTwoStoreNothing) {
    DnsReplyBuilder b = ReplyFor("many.test");
    for (int i = 0; i < 40; ++i) b.Answer("many.test", 1, DnsRdataA("10.0.0.1"));
    auto q = Parse(b.Build());
    EXPECT_EQ(q->answered, 1);
    EXPECT_EQ(q->anCount, 0);
    EXPECT_EQ(q->recordTotal, 0);
    EXPECT_EQ(q->recordCount, 0);
    EXPECT_STREQ(q->errorText.c_str(), "");
}

TEST(DnsParserTest, LongRepliesAreReadToTheirEnd) {
    // 32 answers and one authority record, far beyond byte 511: the table
    // keeps the first 32 records, and the last one is still checked.
    DnsReplyBuilder b = ReplyFor("long.test", 16);
    for (int i = 0; i < 32; ++i) b.Answer("long.test", 16, DnsRdataTxt({std::string(40, static_cast<char>('A' + i % 26))}));
    b.Authority("test", 2, DnsRdataName("ns.test"));
    Bytes reply = b.Build();
    // Guards the setup: a smaller reply would no longer prove that reading goes on far past byte
    // 511.
    ASSERT_GT(reply.size(), 1500u);
    auto q = Parse(reply);
    EXPECT_STREQ(q->errorText.c_str(), "");
    // recordCount is what the table holds, recordTotal what the header declares, so the two differ
    // once the table is full. Loops over records must stop at recordCount.
    EXPECT_EQ(q->recordCount, 32);
    EXPECT_EQ(q->recordTotal, 33);
    // The last kept answer has i = 31, and 31 % 26 = 5 gives the letter F.
    EXPECT_EQ(q->records[31].text1.view(), "\"" + std::string(40, 'F') + "\"");
}

TEST(DnsParserTest, TruncatedFlagReadsWhatArrived) {
    DnsReplyBuilder b = ReplyFor("tc.test");
    // 0x8380 is a normal response, 0x8180, with the truncation bit 0x0200 added. That bit makes
    // the missing end acceptable; without it, a reply with fewer records than declared is an
    // error, as the next test shows.
    b.Flags(0x8380);
    for (int i = 0; i < 3; ++i) b.Answer("tc.test", 1, DnsRdataA("10.0.0." + std::to_string(i + 1)));
    Bytes reply = b.Build();
    // Three bytes less leave one of the four address bytes, so the record's fixed part is whole
    // and only its data is short.
    reply.resize(reply.size() - 3);  // the third record is cut
    auto q = Parse(reply);
    EXPECT_EQ(q->tc, 1);
    EXPECT_STREQ(q->errorText.c_str(), "");
    // anCount stays at the declared 3 although two records were stored, so it is no bound for the
    // table.
    EXPECT_EQ(q->anCount, 3);
    EXPECT_EQ(q->recordCount, 2);
    EXPECT_STREQ(q->records[1].text2.c_str(), "10.0.0.2");
}

TEST(DnsParserTest, MalformedRecordsEndTheParse) {
    struct Case {
        const char* what;
        Bytes reply;
        const char* errorStart;
    };
    Bytes selfPointer = {0xC0, 27};  // the answer's owner starts at 27 (12 + 11 + 4)
    // In the messages, cl is the offset where the record starts and wh the byte found there: 192
    // is 0xC0, 193 is 0xC1 and 65 is 0x41. For the loop in the data, the owner "a.test" takes 8
    // bytes from offset 27 and the fixed fields 10, so the data starts at 27 + 8 + 10 = 45 and
    // points at itself.
    const Case cases[] = {
        {"pointer loop in owner", ReplyFor("loop.test").AnswerRaw(selfPointer, 1, DnsRdataA("10.0.0.1")).Build(),
         "Error with curloc while getting an RR: cl=27 wh=192 len=0 rrd=."},
        {"pointer beyond the reply", ReplyFor("loop.test").AnswerRaw({0xC1, 0x00}, 1, DnsRdataA("10.0.0.1")).Build(),
         "Error with curloc while getting an RR: cl=27 wh=193"},
        {"reserved label kind", ReplyFor("loop.test").AnswerRaw({0x41, 'a', 0}, 1, DnsRdataA("10.0.0.1")).Build(),
         "Error with curloc while getting an RR: cl=27 wh=65"},
        {"pointer loop in data", ReplyFor("loop.test").Answer("a.test", 5, {0xC0, 45}).Build(),
         "Error with curloc while getting an RR"},
        {"data too long", ReplyFor("loop.test").Answer("a.test", 16, Bytes(600, 1)).Build(), "Error: length of 600 too long."},
        {"address too short", ReplyFor("loop.test").Answer("a.test", 1, {10, 0}).Build(),
         "Error: record data of type 1 too short [len=2]."},
        {"name past its data", ReplyFor("loop.test").Answer("a.test", 12, {3, 'a', 'b'}).Build(),
         "Error with curloc while getting an RR"},
        {"counts beyond the data", ReplyFor("loop.test").Answer("a.test", 1, DnsRdataA("10.0.0.1")).Counts(1, 2, 0, 0).Build(),
         "Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto q = Parse(c.reply);
        // One bad record rejects the whole reply: the counts from the header are cleared too, even
        // where an earlier record was good.
        EXPECT_EQ(q->qdCount, 0);
        EXPECT_EQ(q->anCount, 0);
        EXPECT_EQ(q->recordTotal, 0);
        // Just the start of the text is compared, so each case fixes as much of the message as its
        // errorStart spells out.
        EXPECT_EQ(q->errorText.view().substr(0, std::string_view(c.errorStart).size()), c.errorStart)
            << q->errorText.c_str();
    }
}

// A record's owner name of 255 labels is read (its text cut to the field);
// one of 256 labels ends the parse.
TEST(DnsParserTest, RecordNamesUpToTheirLabelLimit) {
    for (int labels : {kDnsMaxRecordLabels, kDnsMaxRecordLabels + 1}) {
        SCOPED_TRACE(labels);
        Bytes owner;
        // Each label is a length byte and one letter, so the label count is what reaches the limit
        // while each label stays tiny.
        for (int i = 0; i < labels; ++i) owner.insert(owner.end(), {1, 'a'});
        owner.push_back(0);
        auto q = Parse(ReplyFor("many.test").AnswerRaw(owner, 1, DnsRdataA("10.0.0.1")).Build());
        if (labels <= kDnsMaxRecordLabels) {
            ASSERT_EQ(q->recordCount, 1) << q->errorText.c_str();
            // The name's text is cut to leave room for the closing NUL in a field of
            // kDnsTextWidth.
            EXPECT_EQ(q->records[0].ownerName.size(), kDnsTextWidth - 1);
        } else {
            EXPECT_EQ(q->recordTotal, 0);
            EXPECT_EQ(q->errorText.view().substr(0, 37), "Error with curloc while getting an RR") << q->errorText.c_str();
        }
    }
}

// A query object released after one reply reads the next as a new one
// does: nothing of the first, not even a record its parse gave up on.
TEST(DnsParserTest, ReleasedQueryReadsTheNextReplyAsANewOne) {
    // The three first replies leave different remains: a full parse of three records, a parse that
    // fails on a two-byte address after one good record, and one that runs out of bytes inside the
    // second record.
    const Bytes firsts[] = {
        ReplyFor("many.test").Answer("many.test", 1, DnsRdataA("10.0.0.1")).Answer("many.test", 16, {1, 'x'})
            .Answer("many.test", 1, DnsRdataA("10.0.0.3")).Build(),
        ReplyFor("half.test").Answer("half.test", 1, DnsRdataA("10.0.0.1")).Answer("half.test", 1, {10, 0}).Build(),
        // The second answer ends after its owner name.
        ReplyFor("cut.test").Answer("cut.test", 1, DnsRdataA("10.0.0.1")).Raw({3, 'c', 'u', 't', 0, 0, 1})
            .Counts(-1, 2, -1, -1).Build(),
    };
    // Both carry a single record, so leftovers in later slots would not be overwritten. The first
    // has code 3 and only an authority record, whose 22 zero bytes are two root names and five
    // numbers: 1 + 1 + 20.
    const Bytes seconds[] = {
        ReplyFor("none.test").Flags(0x8583).Authority("test", 6, Bytes(22, 0)).Build(),
        ReplyFor("one.test").Answer("one.test", 12, DnsRdataName("host.test")).Build(),
    };
    for (const Bytes& first : firsts) {
        for (const Bytes& second : seconds) {
            auto used = Parse(first);
            // Release has to come between the two parses; it is the step under test, and fresh
            // shows what the second parse must then give.
            used->Release();
            used->ParseReply(second.data(), second.size());
            auto fresh = Parse(second);
            EXPECT_EQ(used->recordCount, fresh->recordCount);
            EXPECT_EQ(used->anCount, fresh->anCount);
            EXPECT_EQ(used->rcode, fresh->rcode);
            EXPECT_STREQ(used->errorText.c_str(), fresh->errorText.c_str());
            // The whole table is compared, not just the first recordCount entries, because a stale
            // record would sit past that count.
            for (int i = 0; i < kDnsMaxRecords; ++i) {
                SCOPED_TRACE(i);
                const DnsRecord &a = used->records[i], &b = fresh->records[i];
                EXPECT_STREQ(a.ownerName.c_str(), b.ownerName.c_str());
                EXPECT_STREQ(a.text1.c_str(), b.text1.c_str());
                EXPECT_STREQ(a.text2.c_str(), b.text2.c_str());
                EXPECT_EQ(a.type, b.type);
                EXPECT_EQ(a.ttl, b.ttl);
                EXPECT_EQ(a.values[0], b.values[0]);
            }
        }
    }
}

// Each stop returns its own span and adds it to netTime, so a message's total covers all its
// lookups. Nothing happens between start and stop here, so a span of 0 is allowed.
TEST(DnsParserTest, NetTimerAddsUp) {
    auto ctx = std::make_unique<MessageContext>();
    StartNetTimer(*ctx);
    std::int64_t first = StopNetTimer(*ctx);
    StartNetTimer(*ctx);
    std::int64_t second = StopNetTimer(*ctx);
    EXPECT_GE(first, 0);
    EXPECT_EQ(ctx->netTime, first + second);
}

}  // namespace
