/*
 * Checks how a mail's relay path is read from its Received: headers, from the address inside one
 * header up to the tests run on that address. ExtractReceivedIp is checked on single header
 * strings; WalkReceivedHeader then gets whole headers one after another and carries its hop count
 * and the remote host's address and name in the shared message context; ReadHeaderLines is checked
 * for turning a file into such joined headers. Settings must be in place before the walk, since
 * hop limits, bypasses and address lists are applied as each header passes. Much of the outcome is
 * seen through the log, which shows the hops that were skipped or bypassed.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "junkmail/junk_fixture.h"
#include "text/limits.h"

namespace {

// The tab before "by" is what remains of a folded header once its lines are joined, the form in
// which ReadHeaderLines hands headers on.
const char kPostfix[] =
    "Received: from mail.example.org (mail.example.org [203.0.113.5])\tby mx.example.com (Postfix) with ESMTP id 4F1";

}  // namespace

TEST_F(JunkTest, ExtractReceivedIpFromRealHeaderForms) {
    struct Case {
        const char* header;
        const char* ip;
    } cases[] = {
        {kPostfix, "203.0.113.5"},
        {"Received: from host.example.net (host.example.net [198.51.100.7] (may be forged)) by mx.example.com "
         "(8.14.4/8.14.4) with ESMTP id q1",
         "198.51.100.7"},
        {"Received: from unknown (HELO spammer) (198.51.100.9)  by mail.example.com with SMTP; 18 Dec 2026", "198.51.100.9"},
        {"Received: (qmail 1234 invoked from network); 18 Dec 2026 10:00:00 -0000", ""},
        {"Received: from EXCH01.corp.example.com ([192.0.2.44]) by EXCH02.corp.example.com with Microsoft "
         "SMTPSVC(6.0.3790.4675); Fri, 18 Dec 2026",
         "192.0.2.44"},
        {"Received: from mx.example ([IPv6:2001:db8::1]) by mail.example.com", "IPv6:2001:db8::1"},
        {"Received: from mx.example ([IPv6:2001:db8:85a3::8a2e:370:7334]) by mail.example.com", ""},
        {"Received: from mx.example ([2001:db8::5]) by mail.example.com", "2001:db8::5"},
        {"Received: from 203.0.113.77 by mx.example.com; Fri, 18 Dec 2026", "203.0.113.77"},
        {"Received: from x [1.2.3.4 by y", ""},
        {"Received: from a [10.0.0.1] by b [203.0.113.9]", "203.0.113.9"},
        {"Received: from a (198.51.100.1) by b [203.0.113.2]", "203.0.113.2"},
        {"Received: from a (198.51.100.1; helo=x) by b", "198.51.100.1"},
        {"Received: from a (b (c", ""},
        {"Received: from a (1.2.3.400) by b", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ExtractReceivedIp(*ctx, c.header), c.ip) << c.header;
    // The log gathers the messages of the whole table, so these two checks show that some header
    // led to each message, not which one.
    EXPECT_TRUE(Logged("Bogus Received: header with unbalanced brackets"));
    EXPECT_TRUE(Logged("No ending parenthesis; skipping IP"));
}

// Each number of an address is read over at most 10 digits, so an address
// read from the start of a parenthesis ends long before kReceivedParenLimit.
TEST_F(JunkTest, ParenthesisLongerThanItsLimit) {
    // Blanks as long as the limit do no harm after the address, which has been read by then, but
    // put before it they leave no address to find. The middle case has eleven digits in its first
    // number, one more than is read, and so gives nothing although its value would be 192.
    const std::string pad(kReceivedParenLimit, ' ');
    const struct {
        std::string header;
        const char* ip;
    } cases[] = {
        {"Received: from a (192.0.2.1" + pad + ") by b", "192.0.2.1"},
        {"Received: from a (00000000192.0.2.1) by b", ""},
        {"Received: from a (" + pad + "192.0.2.1) by b", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ExtractReceivedIp(*ctx, c.header), c.ip) << c.header.substr(0, 40);
}

TEST_F(JunkTest, PostiniHeadersUseTheFirstBracketAfterAParenthesis) {
    const char* header =
        "Received: from source ([198.51.100.20]) by exprod5mx.postini.com ([64.18.4.10]) with SMTP";
    EXPECT_EQ(ExtractReceivedIp(*ctx, header), "64.18.4.10");
    Globals().postiniFix = 1;
    EXPECT_EQ(ExtractReceivedIp(*ctx, header), "198.51.100.20");
}

namespace {

// Feeds headers in the order they stand in a message, newest hop first. Only the hop counter is
// reset, so other results of an earlier walk stay in the context; a test that walks twice makes a
// new context in between.
void Walk(MessageContext& ctx, const std::vector<std::string>& headers) {
    ctx.hopCounter = 0;
    for (const std::string& h : headers) WalkReceivedHeader(ctx, h);
}

}  // namespace

TEST_F(JunkTest, FirstHopIsTheRemoteHost) {
    ctx->helo = "envelope.helo";
    Walk(*ctx, {"X-Other: [1.1.1.1]", "Received: from relay.example.net (relay [203.0.113.5]) by mx",
                "Received: from inner.example.net (inner [198.51.100.9]) by relay"});
    EXPECT_EQ(ctx->remoteIp, "203.0.113.5");
    // The first number of the address is in the highest byte: 203 is CB, 0 is 00, 113 is 71 and 5
    // is 05.
    EXPECT_EQ(ctx->remoteIpNum, 0xCB007105u);
    EXPECT_EQ(ctx->helo, "relay.example.net");
    // Both Received: lines count, the skipped second one too, while X-Other does not, although it
    // holds an address in brackets.
    EXPECT_EQ(ctx->hopCounter, 2);
    EXPECT_TRUE(Logged("Hop 0: Checking IP Address 203.0.113.5."));
    EXPECT_TRUE(Logged("Skipping received line (hop 1)"));
    EXPECT_FALSE(Logged("Checking IP Address 198.51.100.9"));
}

TEST_F(JunkTest, BypassedAndAddresslessHopsDoNotCount) {
    // One exact address, one range and one range with an impossible prefix length; the last is
    // reported in the log and does not stop the others from working.
    Config({"IPBYPASS 203.0.113.5", "IPBYPASS 192.0.2.0/24", "IPBYPASS 10.9.9.9/33"});
    Walk(*ctx, {"Received: from SMTP32-FWD by mx",
                "Received: from gw1 (gw1 [203.0.113.5]) by mx",
                "Received: (qmail 1 invoked from network)",
                "Received: from gw2 (gw2 [192.0.2.77]) by gw1",
                "Received: from sender.example (sender [198.51.100.9]) by gw2"});
    // Four lines are passed over without using up a hop, so the fifth is still hop 0 and supplies
    // the remote address and name.
    EXPECT_EQ(ctx->remoteIp, "198.51.100.9");
    EXPECT_EQ(ctx->helo, "sender.example");
    EXPECT_TRUE(Logged("Hop 0: Bypassing SMTP32-FWD."));
    EXPECT_TRUE(Logged("Hop 0: Bypassing IP address 203.0.113.5."));
    EXPECT_TRUE(Logged("Hop 0: Bypassing IP address 192.0.2.77. Match CIDR 192.0.2.0/24"));
    EXPECT_TRUE(Logged("No IP found; skipping this line"));
    EXPECT_TRUE(Logged("Hop 0: Checking IP Address 198.51.100.9."));
    EXPECT_TRUE(Logged("Warning: Bogus CIDR range in IPBYPASS: 10.9.9.9/33"));
}

TEST_F(JunkTest, HopWindowAndPrivateAddresses) {
    // Hops 1 to 3 are examined; of the five headers the first (hop 0) and the last (hop 4) fall
    // outside. The first hop inside the window sets the remote host, even when its address is
    // private.
    Config({"HOP 1", "HOPHIGH 3"});
    Walk(*ctx, {"Received: from a ([127.0.0.1]) by mx", "Received: from b ([172.31.0.1]) by a",
                "Received: from c ([172.32.5.5]) by b", "Received: from d ([172.32.5.5]) by c",
                "Received: from e ([198.51.100.1]) by d"});
    EXPECT_EQ(ctx->remoteIp, "172.31.0.1");
    EXPECT_EQ(ctx->reverseDns, "(Private IP)");
    EXPECT_EQ(ctx->helo, "b");
    EXPECT_TRUE(Logged("Skipping received line (hop 0)"));
    EXPECT_TRUE(Logged("Hop 1: Bypassing ip4r test for local IP Address 172.31.0.1."));
    EXPECT_FALSE(Logged("ip4r test for local IP Address 172.32.5.5"));
    EXPECT_EQ(ctx->lastTestedIp, "172.32.5.5");
    EXPECT_TRUE(Logged("Skipping received line (hop 4)"));
}

TEST_F(JunkTest, IpFileTests) {
    std::string list = dir.Write("bad.txt",
                                 "# listed hosts\r\n"
                                 "203.0.113.50 the wrong neighbour\r\n"
                                 "203.0.113.5 listed by hand\r\n"
                                 "198.51.100.0/24 bad network\r\n"
                                 "198.51.100.0/40 bogus\r\n");
    Config({("LIST ipfile " + list + " x 4").c_str(), ("NET ipfile " + list).c_str(), "MISSING ipfile /nonexistent"});
    Walk(*ctx, {"Received: from a ([203.0.113.5]) by mx"});
    EXPECT_EQ(Test("LIST").triggered, 1);
    EXPECT_EQ(Test("LIST").resultText, "listed by hand");
    EXPECT_TRUE(Logged("Could not load ipfile /nonexistent."));

    // A new context drops the tests and results of the walk before, so NET can be judged on its
    // own.
    ctx = std::make_unique<MessageContext>();
    ctx->junkLogLevel = 100;
    Config({("NET ipfile " + list).c_str()});
    Walk(*ctx, {"Received: from a ([198.51.100.77]) by mx"});
    EXPECT_EQ(Test("NET").triggered, 1);
    EXPECT_EQ(Test("NET").resultText, "bad network");
    EXPECT_TRUE(Logged("Match IP = 198.51.100.0/24"));

    ctx = std::make_unique<MessageContext>();
    Config({("NET ipfile " + list).c_str()});
    Walk(*ctx, {"Received: from a ([203.0.113.51]) by mx"});
    EXPECT_EQ(Test("NET").triggered, 0);
}

TEST_F(JunkTest, ReadHeaderLinesJoinsContinuations) {
    // "Subject: hi" with two pieces, each with its leading blank, comes to 11 + 4001 + 4001 = 8013
    // characters. A third would make 12014, and it is left out whole, not cut to fit.
    std::string big(4000, 'x');
    std::string data = dir.Write("m.eml", "Received: from a\r\n\tby b\r\n  id c\r\nSubject: hi\r\n " + big +
                                              "\r\n " + big + "\r\n " + big +
                                              "\r\nX\r\nTo: t@example.com\r\n\r\nbody\r\n");
    std::vector<std::string> headers;
    ASSERT_EQ(ReadHeaderLines(*ctx, data, [&](std::string_view h) { headers.emplace_back(h); }), 1);
    // Neither the one-character line X nor the To: line after it reaches the callback.
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0], "Received: from a\tby b  id c");
    EXPECT_EQ(headers[1], "Subject: hi " + big + " " + big);  // the third piece would pass 8189
    EXPECT_EQ(ReadHeaderLines(*ctx, dir.Join("none.eml"), [](std::string_view) {}), 0);
    EXPECT_TRUE(Logged("Error: Failed; could not open"));
}

TEST_F(JunkTest, ReadHeaderLinesKeepsLinesUpToTheirLimit) {
    // The limit counts the line end: a header of two characters less and its
    // CR LF is read whole; a longer one is read up to the limit.
    for (std::size_t length : {kReceivedLineLimit - 2, kReceivedLineLimit - 1, kReceivedLineLimit + 10}) {
        SCOPED_TRACE(length);
        // "Received: from " is 15 characters, so the line has exactly the wanted length without
        // its CR LF.
        const std::string line = "Received: from " + std::string(length - 15, 'r');
        std::string data = dir.Write("m.eml", line + "\r\nTo: t@example.com\r\n\r\nbody\r\n");
        std::vector<std::string> headers;
        ASSERT_EQ(ReadHeaderLines(*ctx, data, [&](std::string_view h) { headers.emplace_back(h); }), 1);
        ASSERT_FALSE(headers.empty());
        // At one character below the limit the CR still fits but the LF does not; the header must
        // come out whole and without a stray CR.
        EXPECT_EQ(headers[0], line.substr(0, std::min(length, kReceivedLineLimit)));
        // The header after it is always seen: the rest of a longer line is
        // passed over, not read as a line (or as the end of the headers).
        EXPECT_EQ(headers, (std::vector<std::string>{line.substr(0, std::min(length, kReceivedLineLimit)),
                                                     "To: t@example.com"}));
    }
}
