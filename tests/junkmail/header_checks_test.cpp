/*
 * Feeds headers, dates, message identifiers and domain names to the junk-mail checks and compares
 * the resulting flag bits, test results and log lines. Header cases go through FlagsOf, which
 * plays one message's headers in order and then closes the set, while dates and identifiers are
 * also given straight to their own functions. The domain tests look names up at a DNS server
 * started by the test, and its address has to be parsed and published before the first lookup. The
 * fixture's ctx and the process-wide Globals() carry state from one call to the next, so several
 * tests reset fields between cases.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "dns/dns_client.h"
#include "junkmail/families_fixture.h"
#include "platform/clock.h"
#include "support/dns_server.h"

namespace {

// Clears the flags first, so one context can serve many header sets. FinishHeaderFlags runs after
// the last header because findings about absent headers need the whole set, and it also receives
// the last header by itself; an empty list passes an empty string.
std::uint32_t FlagsOf(MessageContext& ctx, const std::vector<std::string>& headers) {
    ctx.headerFlags = 0;
    for (const std::string& h : headers) CheckHeaderFlags(ctx, h);
    FinishHeaderFlags(ctx, headers.empty() ? std::string() : headers.back());
    return ctx.headerFlags;
}

class HeaderTest : public FamilyTest {};

}  // namespace

TEST_F(HeaderTest, HeaderSets) {
    const std::string date = "Date: Mon, 1 Jan 2024 10:00:00 +0100";
    struct Case {
        std::vector<std::string> headers;
        // The sum of two groups of bits. The low ones record headers that were present: 0x2 for
        // Date, 0x4 for To, 0x8 for From and 0x10 for Cc or Bcc. The rest are findings, such as
        // 0x80200000 for a set without Date and 0x88000000 for one without From, so a lone To
        // header gives 0x4 plus both of these.
        std::uint32_t expected;
    } cases[] = {
        // A complete, clean set.
        {{"Received: from a", date, "From: Bob <bob@b.test>", "To: c@d.test", "Message-ID: <1.2@b.test>",
          "Subject: hi"},
         0x2 | 0x4 | 0x8},
        // Only Received, Date, From and Subject: no recipient header.
        {{"Received: from a", date, "From: bob@b.test", "Subject: hi"}, 0x2 | 0x8 | 0x84000000},
        {{"From: bob@b.test", "Cc: c@d.test"}, 0x8 | 0x10 | 0x80200000},
        {{"To: c@d.test"}, 0x4 | 0x80200000 | 0x88000000},
        {{date, "From: b@b.test", "To:c@d.test"}, 0x2 | 0x4 | 0x8 | 0x40000400},
        {{date, "From: b@b.test", "To: @d.test"}, 0x2 | 0x4 | 0x8 | 0x80800000},
        {{date, "From:<b@b.test>", "Bcc: x"}, 0x2 | 0x8 | 0x10 | 0x40001000},
        {{date, "From: \"B\"<b@b.test>", "To: x"}, 0x2 | 0x4 | 0x8 | 0x40001000},
        {{date, "From: b", "To: x", "X-Mailer: FlashSend 3.0"}, 0x2 | 0x4 | 0x8 | 0x40002000},
        {{date, "From: b", "To: x", "Subject: cheap pills     a1b2c3"}, 0x2 | 0x4 | 0x8 | 0x40004000},
        {{date, "From: b", "To: x", "Subject: cheap pills     a1b2c3d4e"}, 0x2 | 0x4 | 0x8},
        {{date, "From: b", "To: x", "this line has no colon"}, 0x2 | 0x4 | 0x8 | 0x80000040},
        {{date, "From: b", "To: x", "Message-Id: <200401011200.SM01234@b.test>"}, 0x2 | 0x4 | 0x8 | 0x40000200},
        // The bulk-mailer identifier counts only as the last header.
        {{"Message-Id: <200401011200.SM01234@b.test>", date, "From: b", "To: x"}, 0x2 | 0x4 | 0x8},
        {{"Date: 1 Jan 2024 10:00:00 XYZ", "From: b", "To: x"}, 0x2 | 0x4 | 0x8 | 0x80400000},
    };
    for (const Case& c : cases) {
        // The last header labels a failure, so a case needs at least one header.
        SCOPED_TRACE(c.headers.back());
        EXPECT_EQ(FlagsOf(*ctx, c.headers), c.expected);
    }
    // With this switch on, the same closing Message-Id that gave 0x40000200 in the table adds no
    // finding.
    Globals().loosenSpamHeaders = 1;
    EXPECT_EQ(FlagsOf(*ctx, {date, "From: b", "To: x", "Message-Id: <200401011200.SM01234@b.test>"}), 0x2u | 0x4 | 0x8);
    ctx->helo = "$DOMAIN";
    // The switch is still 1 here, so the finding for a HELO that is a literal "$DOMAIN" does not
    // depend on it.
    EXPECT_EQ(FlagsOf(*ctx, {date, "From: b", "To: x"}), 0x2u | 0x4 | 0x8 | 0x80000020);
}

TEST_F(HeaderTest, DateForms) {
    // Handed to DateFindings as the current year, which keeps the year cases independent of the
    // clock: 2027, one year ahead, is accepted and 2028 is flagged.
    const int year = 2026;
    struct Case {
        const char* value;
        std::uint32_t findings;
        // Kept apart from the findings because neither follows from the other: 31 Sep 2020 has no
        // finding yet cannot be converted, while the two-digit year 99 is flagged and still
        // converts.
        bool converts;
    } cases[] = {
        {" Mon, 1 Jan 2024 10:00:00 +0100", 0, true},
        {" Fri, 21 Nov 1997 09:55:06 -0600 (MDT)", 0, true},
        {" Thu, 13 Feb 1969 23:32:54 -0330", 0, true},
        {" 13 Feb 2024 23:32 EST", 0, true},  // no seconds
        {" 21 Nov 1997 09:55:06 GMT", 0, true},
        {" 21 Nov 1997 09:55:06 UT", 0, true},
        {" 21 Nov 1997 09:55:06 UTC", 0, true},
        {" 21 Nov 1997 09:55:06 pdt", 0, true},
        {" 1 Jan 2024 10:00:00 \"+0100\"", 0, false},
        {" 29 Feb 2024 10:00:00 +0000", 0, true},
        {" 23:59:60 is not first", 0x80100000, false},
        {" 1 Jan 2024 23:59:60 +0000", 0, true},  // a leap second
        // Values that read in form but are no real dates.
        {" 31 Sep 2020 10:00:00 +0000", 0, false},
        {" 29 Feb 2021 10:00:00 +0000", 0, false},
        {" 1 Jan 2024 24:00:00 +0000", 0, false},
        {" 1 Jan 2024 10:61:00 +0000", 0, false},
        {" 1 Foo 2024 10:00:00 +0000", 0, false},
        // Two-digit years and missing parts.
        {" 1 Jan 99 10:00:00 +0000", 0x80100000, true},
        {" Tue 1 Jan 2024 10:00:00 +0000", 0x80100000, false},
        {" 1 Jan 2024", 0x80100000, false},
        {" 1 Jan", 0x80100000, false},
        {"", 0x80100000, false},
        {" \x01\xff garbage", 0x80100000, false},
        // Zones.
        {" 1 Jan 2024 10:00:00 XYZ", 0x80400000, false},
        {" 21 Nov 1997 09:55:06 Z", 0x80400000, false},  // military zone
        {" 21 Nov 1997 09:55:06 A", 0x80400000, false},
        {" 1 Jan 2024 10:00:00 +2500", 0x80400000, false},
        {" 1 Jan 2024 10:00:00 +01", 0x80400000, false},
        {" 1 Jan 2024 10:00", 0x80400000, false},  // the zone would lie past the end
        {" 1 Jan 2024 10:00:00", 0x80400000, false},
        // Years.
        {" 1 Jan 1899 10:00:00 +0100", 0x40000800, true},
        {" 1 Jan 2028 10:00:00 +0100", 0x40000800, true},
        {" 1 Jan 2027 10:00:00 +0100", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(DateFindings(c.value, year), c.findings);
        std::int64_t utc = 0;
        EXPECT_EQ(DateToUtc(c.value, utc) == 1, c.converts);
    }
    std::int64_t utc = 0;
    ASSERT_TRUE(DateToUtc(" Thu, 13 Feb 1969 23:32:54 -0330", utc));
    // The local time 23:32:54 plus 3:30 is 27:02:54, so the moment falls on 14 February at
    // 03:02:54 UTC. That day starts 321 days before 1 January 1970, hence a negative day count
    // with a positive time of day.
    EXPECT_EQ(utc, -321 * 86400LL + 3 * 3600 + 2 * 60 + 54);
    ASSERT_TRUE(DateToUtc(" 1 Jan 99 00:00:00 +0000", utc));
    // The year 99 is read as 1999; this is the first second of that year in UTC.
    EXPECT_EQ(utc, 915148800);
    // A Date header logs its conversion.
    CheckHeaderFlags(*ctx, "Date: 1 Jan 2024 10:00:00 +0100");
    // September has 30 days, so this value supplies the failed conversion that the last log check
    // looks for.
    CheckHeaderFlags(*ctx, "Date: 31 Sep 2024 10:00:00 +0100");
    // The offset is in minutes, and 10:00 at +0100 becomes 9:00 UTC in the next line. The numbers
    // are logged without leading zeros, hence 10:0:0.
    EXPECT_TRUE(Logged("Time sent: 2024 1 1 10:0:0 +0100 (zone was +0100; offset=60)."));
    EXPECT_TRUE(Logged("Time2: 2024 1 1 9:0:0 UTC"));
    EXPECT_TRUE(Logged("TIME ERROR2"));
}

TEST_F(HeaderTest, MessageIdRules) {
    struct Case {
        const char* header;
        // One finding per header at most: 0x80008000 for a missing bracket, 0x80010000 for no "@",
        // 0x80020000 for nothing after it, 0x80040000 for a bad last label and 0x80080000 for
        // characters that need quotes. The label rule needs a dot in the domain, so localhost7
        // passes where host.example7 does not.
        std::uint32_t findings;
    } cases[] = {
        {"Message-ID: <abc.123@mail.example.com>", 0},
        {"Message-ID: <abc@>", 0x80020000},
        {"Message-ID: abc@example.com", 0x80008000},
        {"Message-ID: <abc.example.com>", 0x80010000},
        {"Message-ID: <abc@example.com", 0x80008000},
        {"Message-ID: <abc@example.ccom>", 0x80040000},
        {"Message-ID: <abc@example.>", 0x80040000},
        {"Message-ID: <abc@host.example7>", 0x80040000},
        {"Message-ID: <abc@localhost7>", 0},
        {"Message-ID: <abc@. >", 0x80040000},
        {"Message-ID: <a(b)@example.com>", 0x80080000},
        {"Message-ID: <a;b@example.com>", 0x80080000},
        {"Message-ID: <a b@example.com>", 0x80080000},
        {"Message-ID: <\"a(b)\"@example.com>", 0},
        {"Message-ID: <>", 0x80010000},
        {"Message-ID:", 0x80008000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(MessageIdFindings(c.header), c.findings);
    }
    // Only the first 1024 characters count.
    std::string longId = "Message-ID: <" + std::string(1100, 'a') + "@example.com>";
    // The first 1024 characters end among the letters, so both "@" and ">" are cut off; the
    // missing "@" is the one reported.
    EXPECT_EQ(MessageIdFindings(longId), 0x80010000u);
    // A closing ">" that is character 1024 is seen; one character later it is not.
    const std::string atEdge = "Message-ID: <" + std::string(998, 'a') + "@example.com>";
    // The opening "Message-ID: <" has 13 characters and "@example.com>" another 13, so 13 + 998 +
    // 13 = 1024.
    ASSERT_EQ(atEdge.size(), 1024u);
    EXPECT_EQ(MessageIdFindings(atEdge), 0u);
    EXPECT_EQ(MessageIdFindings("Message-ID: <" + std::string(999, 'a') + "@example.com>"), 0x80008000u);
}

namespace {

// Adds a DNS server whose names each stand for one situation: an exchange with an address, an
// address without an exchange, a loopback address, and an exchange called localhost that has no
// address record.
class DomainMailTest : public HeaderTest {
protected:
    void SetUp() override {
        HeaderTest::SetUp();
        // The names live in a zone of their own below "test": a reply whose
        // authority names a top-level domain is taken for a wildcard.
        dns.AddConfigLine("auth-zone=zone.test");
        dns.AddMx("good.zone.test", "mail.good.zone.test", 10);
        dns.AddA("mail.good.zone.test", "203.0.113.7");
        dns.AddA("aonly.zone.test", "203.0.113.8");
        dns.AddA("loop.zone.test", "127.0.0.1");
        dns.AddMx("lo.zone.test", "localhost", 10);
        // The records are in place before the start, and the address is asked for only afterwards.
        // A fatal failure here makes GoogleTest skip the test body.
        ASSERT_TRUE(dns.Start()) << dns.error();
        ParseJunkMailLine(*ctx, "DNS " + dns.server());
        // The DNS line was parsed singly and not through the file loader, so its result has to be
        // published by hand before lookups use it.
        PublishJunkProcessFlags(ctx->junkFlags);
        Globals().mxWait = 2;
        Globals().mxTextWait = 2;
        Config({"ENVFROM envfrom x x 5 0", "STRICT envfromstrict x x 5 0", "HELO helovalid x x 5 0",
                "NOTINMX ipnotinmx x x 5 0"});
    }
    // Wipes the outcome of an earlier call on the same test, so what the caller reads afterwards
    // belongs to this domain. The name must be one defined in SetUp, because FindTestByName
    // returns -1 for others and the value is used as an index.
    int Check(const char* test, const char* domain) {
        int i = FindTestByName(*ctx, test);
        ctx->tests[static_cast<std::size_t>(i)].triggered = 0;
        ctx->tests[static_cast<std::size_t>(i)].resultText.clear();
        return CheckDomainMail(*ctx, domain, i);
    }
    DnsTestServer dns;
};

}  // namespace

TEST_F(DomainMailTest, MxThenAddressRecords) {
    ctx->remoteIp = "203.0.113.7";
    EXPECT_EQ(Check("ENVFROM", "good.zone.test"), 1);
    EXPECT_EQ(Check("ENVFROM", "aonly.zone.test"), 1);
    EXPECT_EQ(Check("STRICT", "good.zone.test"), 1);
    // ENVFROM accepted this domain two lines above by falling back to its address record; STRICT
    // demands an MX record.
    EXPECT_EQ(Check("STRICT", "aonly.zone.test"), 0);
    EXPECT_EQ(Test("STRICT").resultText.view(), "Domain aonly.zone.test has no MX or A records [0001].");
    // The failing domain has replaced the "x" that the configuration line gave as parameter.
    EXPECT_EQ(Test("STRICT").parameter.view(), "aonly.zone.test");
    EXPECT_EQ(Check("ENVFROM", "missing.zone.test"), 0);
    EXPECT_EQ(Test("ENVFROM").resultText.view(), "Domain missing.zone.test has no MX or A records [0301].");
    // An address record alone is not enough: a loopback address fails the domain.
    EXPECT_EQ(Check("ENVFROM", "loop.zone.test"), 0);
    EXPECT_EQ(Test("ENVFROM").resultText.view(), "Domain loop.zone.test has bogus MX or A record of 127.0.0.1.");
    EXPECT_EQ(Check("ENVFROM", "lo.zone.test"), 0);
    EXPECT_EQ(Test("ENVFROM").resultText.view(), "Domain lo.zone.test has bogus MX record of localhost.");
    EXPECT_TRUE(Logged("Msg failed MX; testing A (ENVFROM aonly.zone.test) [1 1 0 ]"));
}

TEST_F(DomainMailTest, RemoteHostAmongTheDomainsAddresses) {
    struct Case {
        const char* remote;
        const char* domain;
        int seen;
        // Tells whether the remote host was among the addresses. A 0 means "not among them" only
        // when seen is 1, as in the second case; in the third it means nothing was learnt.
        int inMx;
    } cases[] = {
        {"203.0.113.8", "aonly.zone.test", 1, 1},
        {"198.51.100.1", "aonly.zone.test", 1, 0},
        // An MX reply without the exchange's address says nothing either way.
        {"198.51.100.1", "lo.zone.test", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        ctx->remoteIp = c.remote;
        // Check resets only the test's own entry. Without this line the third case would still see
        // the 1 left by the second.
        ctx->mxAddressesSeen = ctx->remoteInMx = 0;
        Check("ENVFROM", c.domain);
        EXPECT_EQ(ctx->mxAddressesSeen, c.seen);
        EXPECT_EQ(ctx->remoteInMx, c.inMx);
    }
}

TEST_F(DomainMailTest, HeloValidity) {
    // A sender with a domain that is not local, so that the check really runs for the table.
    ctx->sender = "bob@far.test";
    struct Case {
        const char* helo;
        int valid;
    } cases[] = {
        {"[192.0.2.1]", 1}, {"[IPv6:2001:db8::1]", 1}, {"[nothing]", 0}, {"good.zone.test", 1},
        {"aonly.zone.test", 1},  {"missing.zone.test", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.helo);
        // Bracketed addresses are judged by their form, so "[nothing]" fails; names are looked up,
        // and an address record without MX is enough.
        EXPECT_EQ(CheckHeloValid(*ctx, c.helo, FindTestByName(*ctx, "HELO")), c.valid);
    }
    // Local and bare senders are never checked.
    ctx->sender = "bob";
    // The same name scored 0 in the table, so a 1 here shows that the lookup was skipped.
    EXPECT_EQ(CheckHeloValid(*ctx, "missing.zone.test", FindTestByName(*ctx, "HELO")), 1);
    ctx->sender = "bob@here.test";
    ctx->directionFlags = kDirLocalSender;
    EXPECT_EQ(CheckHeloValid(*ctx, "missing.zone.test", FindTestByName(*ctx, "HELO")), 1);
    EXPECT_TRUE(Logged("HELO test: skipping due to whitelisted or local user"));
}

TEST_F(HeaderTest, ServerFailuresWildcardsAndSilence) {
    // Replies made by hand: server failure for everything under fail.test and
    // for the single label "intranet", a wildcard under the top-level domain
    // "wild" and nothing at all for quiet.test.
    ScriptedDnsResponder responder([](const std::vector<std::uint8_t>& q) {
        std::vector<ScriptedDatagram> out;
        // Looks for the name in its wire form, where every label follows its length. The question
        // for a.fail.test ends with the encoding of fail.test, so one entry covers all names below
        // it.
        auto has = [&](std::string_view name) {
            std::vector<std::uint8_t> wire = EncodeDnsName(name);
            return std::search(q.begin(), q.end(), wire.begin(), wire.end()) != q.end();
        };
        // An empty list sends no datagram, which leaves the client to run out its wait.
        if (has("quiet.test")) return out;
        ScriptedDatagram d;
        if (has("fail.test") || has("intranet")) {
            d.bytes = DnsReplyBuilder::ReplyTo(q, 2).Build();
        } else if (has("x.wild")) {
            // Answers with an address (type 1) whose authority is a name server record (type 2)
            // for the single label "wild".
            d.bytes = DnsReplyBuilder::ReplyTo(q)
                          .Answer("x.wild", 1, DnsRdataA("192.0.2.99"))
                          .Authority("wild", 2, DnsRdataName("ns.wild"))
                          .Build();
        } else {
            // Response code 3, "no such name", for any other question.
            d.bytes = DnsReplyBuilder::ReplyTo(q, 3).Build();
        }
        out.push_back(d);
        return out;
    });
    ParseJunkMailLine(*ctx, "DNS " + responder.server());
    PublishJunkProcessFlags(ctx->junkFlags);
    Globals().mxWait = 1;
    Globals().mxTextWait = 1;
    Config({"ENVFROM envfrom x x 5 0"});
    const int i = FindTestByName(*ctx, "ENVFROM");
    // A server failure says nothing against a dotted name, which passes; the single label below
    // fails on the same reply.
    EXPECT_EQ(CheckDomainMail(*ctx, "a.fail.test", i), 1);
    EXPECT_TRUE(Logged("returned a SERVER FAILURE error for MX or A for a.fail.test."));
    EXPECT_EQ(CheckDomainMail(*ctx, "intranet", i), 0);
    EXPECT_EQ(Test("ENVFROM").resultText.view(), "Domain intranet returns a server failure for MX or A records.");
    Test("ENVFROM").triggered = 0;
    // Fails although an address came back, because the authority names a top-level domain.
    EXPECT_EQ(CheckDomainMail(*ctx, "x.wild", i), 0);
    EXPECT_TRUE(Logged("Found root NS record in A record lookup -> VERISCAM"));
    // Cleared by hand, so that the 0 expected after the silent lookup is not hidden by the
    // wildcard's failure.
    Test("ENVFROM").triggered = 0;
    EXPECT_EQ(CheckDomainMail(*ctx, "quiet.test", i), 1);
    EXPECT_EQ(Test("ENVFROM").triggered, 0);
    EXPECT_TRUE(Logged("NOTE: Did not succeed in getting MX or A records for quiet.test from"));
}
