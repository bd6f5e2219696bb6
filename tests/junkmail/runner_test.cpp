/*
 * Whole junk mail runs are made over small message files, and the tests check which configured
 * tests fire, what weight results and whether a whitelist overrides it. A body line "rsp set off
 * NAME" makes the named test fire, which lets the weight tests get a hit without a real listing.
 * The usual order is to write the message, configure, run and then inspect the context. Tables
 * that try several senders or whitelist lines make a new context for each case, so that nothing
 * carries over.
 */
#include <cstring>
#include <string>

#include "junkmail/junk_fixture.h"

namespace {

class RunnerTest : public JunkTest {
protected:
    // Points the current context at a new file, so it must be called again after the context is
    // replaced. Extra headers go between Subject and the blank line, and each must bring its own
    // CRLF or the blank line will not end the header section.
    void Message(const std::string& body, const std::string& headers = "") {
        ctx->dataPath = dir.Write("spool/m1.eml", "Received: from relay.example.net ([203.0.113.5]) by mx\r\n"
                                                  "Subject: Cheap watches\r\n" +
                                                      headers + "\r\n" + body);
    }
};

}  // namespace

TEST_F(RunnerTest, WeightsAntiWeightsAndTheSummary) {
    Message("rsp set off FIRE please\r\nmore\r\n");
    // The last two numbers of an ip4r line are the weight added on a hit and the weight added on a
    // miss. ZERO has 0 for both and cannot move the total.
    Config({"FIRE ip4r zone.example 127.0.0.2 5 -2", "QUIET ip4r zone.example 127.0.0.2 5 -2",
            "ZERO ip4r zone.example 127.0.0.2 0 0", "W10 weight 0 0 3", "W3 weightmatch 0 0 3", "WR weightrange 0 0 2 4",
            "W4 weight 0 0 4", "NH NOHIT QUIET 3", "NH2 NOHIT FIRE 3", "NH3 NOHIT NOSUCH 0"});
    RunJunkMailTests(*ctx);
    // FIRE adds 5 and QUIET, which does not fire, adds -2. The total remains 3 even though NH and
    // several weight tests fire as well.
    EXPECT_EQ(ctx->totalWeight, 3);
    EXPECT_EQ(Test("FIRE").triggered, 1);
    EXPECT_EQ(Test("FIRE").resultText, "Requested by rsp set off.");
    EXPECT_EQ(Test("QUIET").triggered, 0);
    EXPECT_EQ(Test("W10").triggered, 1);
    EXPECT_EQ(Test("W10").resultText, "Weight of 3 reaches or exceeds the limit of 3.");
    EXPECT_EQ(Test("W3").resultText, "Total weight matches 3.");
    EXPECT_EQ(Test("WR").resultText, "Total weight between 2 and 4.");
    // The weight kind fires at or above its limit, so a total of 3 reaches W10's limit of 3 but
    // not this one of 4.
    EXPECT_EQ(Test("W4").triggered, 0);
    // NOHIT fires when the test it names was configured and stayed quiet. A test that fired (NH2)
    // or a name that does not exist (NH3) gives no hit.
    EXPECT_EQ(Test("NH").triggered, 1);
    EXPECT_EQ(Test("NH2").triggered, 0);
    EXPECT_EQ(Test("NH3").triggered, 0);
    // The leading n marks a test that did not fire and contributed its miss weight. ZERO does not
    // appear in the summary.
    EXPECT_TRUE(Logged("FIRE:5 nQUIET:-2 .  Total weight = 3."));
    EXPECT_TRUE(Logged("NOHIT Test checking for  QUIET"));
    EXPECT_EQ(ctx->testsRun, 1);
}

TEST_F(RunnerTest, MinWeightZero) {
    Message("body\r\n");
    // The two misses add up to -7, which MINWEIGHTZERO raises to 0. W has a limit of 0, so it can
    // fire only if the total is raised before the weight tests are judged.
    Config({"MINWEIGHTZERO ON", "A ip4r z 127.0.0.2 5 -4", "B ip4r z 127.0.0.2 5 -3", "W weight 0 0 0"});
    RunJunkMailTests(*ctx);
    EXPECT_EQ(ctx->totalWeight, 0);
    EXPECT_EQ(Test("W").triggered, 1);
}

TEST_F(RunnerTest, CollectedTextAndSubject) {
    // This exceeds one read of 1023 characters, so the line arrives as pieces of 1023 and 477, and
    // each piece gets its own CRLF in the collected text.
    std::string longLine(1500, 'b');
    Message("first\r\n" + longLine + "\r\nlast\r\n", "To: x@example.com\r\n\tcontinued\r\n");
    RunJunkMailTests(*ctx);
    const std::string text = ctx->collectedText.str();
    // Unlike the header walk, the collected text keeps a continuation on its own line with its
    // leading tab.
    const std::string head =
        "Received: from relay.example.net ([203.0.113.5]) by mx\r\nSubject: Cheap watches\r\nTo: x@example.com\r\n"
        "\tcontinued\r\n\r\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // An offset into the collected text, pointing just past the blank line to where the body
    // starts.
    EXPECT_EQ(ctx->bodyText, head.size());
    // Body lines are read 1023 characters at a time.
    EXPECT_EQ(text.substr(head.size()), "first\r\n" + longLine.substr(0, 1023) + "\r\n" + longLine.substr(1023) +
                                            "\r\nlast\r\n");
    EXPECT_EQ(ctx->subjectLine, "Cheap watches");
    EXPECT_EQ(ctx->remoteIp, "203.0.113.5");
    EXPECT_EQ(ctx->helo, "relay.example.net");
}

TEST_F(RunnerTest, CollectedTextStopsAtItsCapacity) {
    std::string body;
    // Each line is 1002 bytes with its CRLF, so the body comes to 100200 bytes, about three times
    // the capacity.
    for (int i = 0; i < 100; ++i) body += std::string(1000, static_cast<char>('a' + i % 26)) + "\r\n";
    Message(body);
    RunJunkMailTests(*ctx);
    EXPECT_LE(ctx->collectedText.size(), 32767u);
    // The headers take 82 bytes, and 32 whole lines bring the text to 32146. A 33rd would pass
    // 32767. The lower bound catches a run that stops collecting far too early.
    EXPECT_GT(ctx->collectedText.size(), 31000u);
    // The text must end at a line end, not in the middle of a line that did not fit.
    EXPECT_EQ(ctx->collectedText.view().substr(ctx->collectedText.size() - 2), "\r\n");
}

TEST_F(RunnerTest, UnreadableDataFileRunsOnlyFromfile) {
    std::string list = dir.Write("from.txt", "spammer@example.com\r\n");
    // fromfile looks at the envelope sender, which is already in the context, so it can work
    // without the message file.
    ctx->sender = "spammer@example.com";
    ctx->dataPath = dir.Join("missing.eml");
    Config({("FF fromfile " + list + " x 4").c_str(), "A ip4r z 127.0.0.2 0 7"});
    RunJunkMailTests(*ctx);
    EXPECT_EQ(Test("FF").triggered, 1);
    // Neither FF's hit weight of 4 nor A's miss weight of 7 is counted when the message cannot be
    // read.
    EXPECT_EQ(ctx->totalWeight, 0);
    // Error 2 is the system's "no such file" code.
    EXPECT_TRUE(Logged("Error: Failed; could not open " + dir.Join("missing.eml") + " [error # = 2 ; "));
}

TEST_F(RunnerTest, FromFileMatching) {
    // Every sender in the table contains an x, so the one-letter line would show up as a wrong hit
    // if it were used as a pattern. The text after the tab becomes the result for the boss entry,
    // while "junk.example ok" reports the entry itself.
    std::string list = dir.Write("from.txt",
                                 "# comment\r\n"
                                 "x\r\n"
                                 "boss@example.com\tThe boss himself\r\n"
                                 "@spam.example\r\n"
                                 "junk.example ok\r\n");
    struct Case {
        const char* sender;
        int fired;
        const char* result;
    } cases[] = {
        {"boss@example.com", 1, "The boss himself"},
        {"theboss@example.com", 0, ""},
        {"a@spam.example", 1, "@spam.example"},
        {"a@mail.junk.example", 1, "junk.example"},
        {"a@good.example", 0, ""},
    };
    for (const Case& c : cases) {
        // Configured tests and their results are kept in the context, so it is replaced before
        // Config and a hit cannot leak into the next case.
        ctx = std::make_unique<MessageContext>();
        ctx->sender = c.sender;
        Config({("FF fromfile " + list).c_str()});
        RunFromFileTests(*ctx);
        EXPECT_EQ(Test("FF").triggered, c.fired) << c.sender;
        EXPECT_EQ(Test("FF").resultText, c.result) << c.sender;
    }
    // The last context of the loop is used again here, with its log level raised so that the load
    // failure is recorded.
    ctx->junkLogLevel = 100;
    Config({"MISSING fromfile /nonexistent/list"});
    RunFromFileTests(*ctx);
    EXPECT_TRUE(Logged("fromfile: Could not load /nonexistent/list [2]."));
}

TEST_F(RunnerTest, WhitelistingCancelsAllButCatchAll) {
    Message("rsp set off FIRECA\r\n");
    // FIRECA is of the catchallmails kind, which still fires for whitelisted mail. Its weight of 1
    // is left out, since the total has to be 0.
    Config({"FIRE ip4r z 127.0.0.2 5", "FIRECA catchallmails x y 1", "WHITELIST subject watches"});
    ctx->subject = "Cheap watches";
    RunJunkMailTests(*ctx);
    EXPECT_EQ(ctx->whitelisted, 1);
    EXPECT_EQ(ctx->whitelistReason, "[subject; watches]");
    EXPECT_EQ(ctx->totalWeight, 0);
    EXPECT_EQ(Test("FIRE").triggered, 0);
    EXPECT_EQ(Test("FIRECA").triggered, 1);
    EXPECT_TRUE(Logged("E-mail whitelisted - automatically passing all spam tests [[subject; watches]]"));
}

TEST_F(RunnerTest, BypassWhitelistUndoesWhitelisting) {
    Message("rsp set off FIRE\r\n");
    // Both bypass lines need a weight of 8, which the 9 from FIRE reaches. They differ in the
    // recipients needed: three are enough for BW's 2 but not for BW2's 5.
    Config({"FIRE ip4r z 127.0.0.2 9", "BW bypasswhitelist 8 2", "BW2 bypasswhitelist 8 5", "WHITELIST subject watches"});
    ctx->subject = "Cheap watches";
    ctx->rcptLines = ctx->recipCount = 3;
    RunJunkMailTests(*ctx);
    // One satisfied bypass line is enough, even though BW2 declines. The weight then counts again
    // where whitelisting would have left 0.
    EXPECT_EQ(ctx->whitelisted, 0);
    EXPECT_EQ(ctx->whitelistBypassed, 1);
    EXPECT_EQ(ctx->totalWeight, 9);
    EXPECT_EQ(Test("FIRE").triggered, 1);
    EXPECT_TRUE(Logged("Bypassing whitelisting of E-mail with weight >=8 (9) and at least 2 recipients (3)."));
    EXPECT_TRUE(Logged("NOT bypassing whitelisting of E-mail with weight >=8 (9) and at least 5 recipients (3)."));
}

TEST_F(RunnerTest, WhitelistKinds) {
    struct Case {
        const char* line;
        // Called after Config on the new context, so each case changes only the fields its
        // whitelist line looks at.
        void (*setUp)(MessageContext&);
        int whitelisted;
        const char* reason;
    } cases[] = {
        {"WHITELIST from @friend.example", [](MessageContext& c) { c.sender = "a@Friend.example"; }, 1,
         "[from; @friend.example]"},
        {"WHITELIST from @friend.example", [](MessageContext& c) { c.sender = "a@foe.example"; }, 0, ""},
        {"WHITELIST ip 192.168.", [](MessageContext& c) { c.remoteIp = "192.168.4.4"; }, 1, "[ip; 192.168.]"},
        {"WHITELIST ip 192.168.", [](MessageContext& c) { c.remoteIp = "10.192.168.5"; }, 0, ""},
        {"WHITELIST ip 203.0.113.5", [](MessageContext& c) { c.remoteIp = "203.0.113.5"; }, 1, "[ip; 203.0.113.5]"},
        {"WHITELIST ip 10.0.0.0/8", [](MessageContext& c) { c.remoteIp = "10.20.30.40"; }, 1, "[ip; 10.0.0.0/8]"},
        {"WHITELIST ip 10.0.0.0/8", [](MessageContext& c) { c.remoteIp = "11.20.30.40"; }, 0, ""},
        {"WHITELIST ip 0.0.0.0/0", [](MessageContext& c) { c.remoteIp = "11.20.30.40"; }, 0, ""},
        {"WHITELIST ip 10.0.0.0/33", [](MessageContext& c) { c.remoteIp = "10.0.0.0"; }, 0, ""},
        {"WHITELIST anywhere magic words", [](MessageContext& c) { c.collectedText = "has MAGIC WORDS in it"; }, 1,
         "[anywhere; magic words]"},
        {"WHITELIST to boss@example.com",
         [](MessageContext& c) {
             // Only the second recipient matches, and only through its resolved address. All
             // recipients and both address fields are therefore looked at, ignoring case.
             c.recipCount = 2;
             c.recips[1].address = "alias@example.com";
             c.recips[1].resolvedAddress = "Boss@example.com";
         },
         1, "[to; boss@example.com]"},
        {"WHITELIST to boss@example.com",
         [](MessageContext& c) {
             c.recipCount = 1;
             // "to" compares the complete address, so one that merely ends in the listed text does
             // not count.
             c.recips[0].address = "theboss@example.com";
         },
         0, ""},
        {"WHITELIST todomain example.com",
         [](MessageContext& c) {
             c.recipCount = 1;
             c.recips[0].address = "copyall_account";
             c.recips[0].resolvedAddress = "all@example.com";
         },
         0, ""},
        {"WHITELIST todomain example.com",
         [](MessageContext& c) {
             c.recipCount = 1;
             c.recips[0].address = "x@example.com";
         },
         1, "[todomain; example.com]"},
        {"WHITELIST habeas",
         [](MessageContext& c) {
             const char h[] = "X-Habeas-SWE-3: like Habeas SWE (tm)\r\n";
             // The header buffer is paired with a length, so the terminating zero is left out of
             // both the copy and the count.
             std::memcpy(c.headerBuf, h, sizeof h - 1);
             c.headerLength = sizeof h - 1;
         },
         1, "[habeas; ]"},
        {"WHITELIST revdns .partner.example", [](MessageContext& c) { c.reverseDns = "mx1.partner.example"; }, 1,
         "[revdns; .partner.example]"},
        {"WHITELIST helo partner", [](MessageContext& c) { c.helo = "mx.partner.example"; }, 1, "[helo; partner]"},
        {"WHITELIST helo partner", [](MessageContext& c) { c.helo.clear(); }, 0, ""},
        {"WHITELIST auth", [](MessageContext& c) { c.authUser = "alice"; }, 1, "Authenticated; alice"},
        {"WHITELIST local",
         [](MessageContext& c) {
             // A local sender with the incoming flag and one recipient, who is local, is
             // whitelisted. No reason text is recorded for this kind.
             c.directionFlags = kDirLocalSender | kDirIncoming;
             c.recipCount = 1;
             c.recips[0].recipFlags = kRecipLocal;
         },
         1, ""},
        {"WHITELIST local",
         [](MessageContext& c) {
             c.directionFlags = kDirLocalSender;
             c.recipCount = 2;
             // The second recipient keeps its default flags and is not marked local. The incoming
             // flag is absent here too.
             c.recips[0].recipFlags = kRecipLocal;
         },
         0, ""},
    };
    for (const Case& c : cases) {
        ctx = std::make_unique<MessageContext>();
        Config({c.line});
        c.setUp(*ctx);
        CheckWhitelists(*ctx);
        EXPECT_EQ(ctx->whitelisted, c.whitelisted) << c.line;
        EXPECT_EQ(ctx->whitelistReason, c.reason) << c.line;
    }
}

TEST_F(RunnerTest, FilterStepWalksOnceAndFlagsAFiredTest) {
    // Two hops, of which the first is bypassed by configuration, so the sender's address is known
    // only if IPBYPASS is applied during the walk.
    ctx->dataPath = dir.Write("spool/m1.eml",
                              "Received: from gw ([192.0.2.1]) by mx\r\n"
                              "Received: from sender.example ([198.51.100.9]) by gw\r\n"
                              "Subject: x\r\n\r\nrsp set off FIRE\r\n");
    Config({"IPBYPASS 192.0.2.1", "FIRE ip4r z 127.0.0.2 1"});
    RunJunkMailFilter(*ctx);
    EXPECT_EQ(ctx->remoteIp, "198.51.100.9");
    // The flag records in the message itself that a junk test fired. The second message below
    // checks that it stays clear when none does.
    EXPECT_EQ(ctx->messageFlags & kMsgJunkFired, kMsgJunkFired);
    const std::string log = Log();
    EXPECT_NE(log.find("Received line check for IPBYPASS"), std::string::npos);
    EXPECT_NE(log.find("Return from ReceivedLineCheck"), std::string::npos);
    // The header pass does not walk the Received headers a second time.
    const std::string once = "Hop 0: Checking IP Address 198.51.100.9.";
    ASSERT_NE(log.find(once), std::string::npos);
    // The search resumes one character after the first hit, so finding nothing proves that the hop
    // was logged exactly once.
    EXPECT_EQ(log.find(once, log.find(once) + 1), std::string::npos);

    ctx = std::make_unique<MessageContext>();
    ctx->dataPath = dir.Write("spool/m2.eml", "Subject: x\r\n\r\nclean\r\n");
    Config({"FIRE ip4r z 127.0.0.2 1"});
    RunJunkMailFilter(*ctx);
    EXPECT_EQ(ctx->messageFlags & kMsgJunkFired, 0);
}
