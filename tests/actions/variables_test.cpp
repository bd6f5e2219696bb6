/*
 * Checks how %NAME% variables in a text are replaced by values of the message being handled. The
 * fixture fills a context with sender, recipients and tests, and Expand copies a template into a
 * buffer that ExpandVariables rewrites in place. Tests change fields of that context before
 * expanding, so the expected texts follow from the fixture's values plus those changes. Limits of
 * the buffer, values that themselves contain percent signs or line breaks, and the log entry for
 * unknown names are covered too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "actions/variables.h"
#include "junkmail/junkmail.h"
#include "platform/clock.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "support/temp_dir.h"
#include "text/text.h"

namespace {

class VariablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Globals are shared by the whole process, so they are reset first; the log path must be
        // set after that, or the reset would undo it.
        ResetGlobals();
        Globals().junkLogPath = dir.Join("junk.log");
        ctx = std::make_unique<MessageContext>();
        ctx->junkLogLevel = 100;
        MessageContext& c = *ctx;
        c.sender = "bob@sender.example";
        c.senderDomain = "sender.example";
        c.localHost = "local.example";
        c.remoteHost = "sender.example";
        c.recipHost = "local.example";
        c.subject = "Cheap watches";
        c.messageId = "<1@x>";
        c.helo = "mx.sender.example";
        c.remoteIp = "203.0.113.5";
        c.reverseDns = "mx.sender.example";
        c.recipTokens = 3;
        c.recipCount = 3;
        // The three recipients differ on purpose. The first alone is flagged local, the second is
        // the copyall_account name that %ALLRECIPS% leaves out, and the last two have a resolved
        // address, which %REALRECIPS% prefers.
        c.recips[0].address = "a@local.example";
        c.recips[0].recipFlags = kRecipLocal;
        c.recips[1].address = "copyall_account";
        c.recips[1].resolvedAddress = "all@local.example";
        c.recips[2].address = "alias@other.example";
        c.recips[2].resolvedAddress = "c@other.example";
        c.directionFlags = kDirIncoming;
        c.dataFileName = "m1.eml";
        c.currentRecipient = "a@local.example";
        // The lines give tests 0, 1 and 2 the weights 5, 2 and 1. HIDETESTS names SECRET, which
        // keeps it out of the lists of failed tests.
        for (const char* line : {"SPAMCOP ip4r bl.spamcop.net 127.0.0.2 5", "SECRET ip4r z 127.0.0.2 2",
                                 "QUIET ip4r z 127.0.0.2 1", "HIDETESTS SECRET"})
            ParseJunkMailLine(c, line);
        c.tests[0].triggered = 1;
        c.tests[0].resultText = "Listed\r\nBcc: victim@example.com";
        // The hidden test fires as well, so its weight counts while its name does not show:
        // %WEIGHT% is 5 + 2 = 7.
        c.tests[1].triggered = 1;
        // Selects SPAMCOP as the test that %TESTNAME%, %TESTDOMAIN% and %WARNING% refer to.
        c.currentTest = 0;
    }
    // The capacity counts the closing zero and must be at least 1. The buffer starts zeroed and at
    // most capacity - 1 characters are copied, so the text is terminated even when it is cut.
    std::string Expand(const char* text, std::size_t capacity = 1000, int flags = 0) {
        std::string buf(capacity, '\0');
        std::strncpy(buf.data(), text, capacity - 1);
        ExpandVariables(*ctx, buf.data(), capacity, "TEST", flags);
        // Built from c_str() to end at the first zero; the whole buffer would compare unequal
        // because of its padding.
        return std::string(buf.c_str());
    }
    std::string Log() {
        // Writes out the lines held for this context before the file is read.
        FlushJunkLog(*ctx);
        return dir.Read("junk.log");
    }
    // Declared before ctx, so the folder outlives the context.
    TempDir dir;
    std::unique_ptr<MessageContext> ctx;
};

}  // namespace

TEST_F(VariablesTest, TemplatesExpand) {
    struct Case {
        const char* text;
        const char* result;
    } cases[] = {
        {"X-Subject: %SUBJECT%", "X-Subject: Cheap watches"},
        {"%weight%/%Weight%", "7/7"},
        {"100% sure", "100 sure"},
        {"a%%b", "a[Unknown Var]b"},
        {"%NOSUCH% x", "[Unknown Var] x"},
        {"%ALLRECIPS%", "a@local.example, alias@other.example"},
        {"%LOCALRECIPS%", "a@local.example"},
        {"%REALRECIPS%", "a@local.example, all@local.example, c@other.example"},
        {"%IP4R%.zen.example", "5.113.0.203.zen.example"},
        {"%MAILFROMBL%|%RHSBL%", "bob.sender.example|sender.example"},
        {"%TESTSFAILED%", "SPAMCOP"},
        {"%TESTSFAILEDWITHWEIGHTS%", "SPAMCOP [5],"},
        {"%TESTNAME%: %TESTDOMAIN%", "SPAMCOP: bl.spamcop.net"},
        {"%USER% %NRECIPS% %INOROUT% %QUEUENAME%", "a 3 incoming m1.eml"},
        {"%LOCALHOST% %REMOTEHOST% %SENDERHOST% %RECIPHOST%",
         "local.example sender.example sender.example local.example"},
        {"%MAILFROM% %MSGID% %HELO% %REVDNS% %REMOTEIP%",
         "bob@sender.example <1@x> mx.sender.example mx.sender.example 203.0.113.5"},
        {"%VIRUSNAME% in %VIRUSFILE%|%NOUNKNOWNVIRUSNAME%|", "Unknown Virus in Unknown File||"},
        {"%VERSION%", BRELLUM_VERSION},
        {"a%CR%b", "a\r\nb"},
        {"%RANDOMSTRING%", "SomeRandomStuffGoesHere"},
        {"%HEADERCODE%", "0"},
        {"", ""},
        {"%SUBJECT", "SUBJECT"},
    };
    for (const Case& c : cases) EXPECT_EQ(Expand(c.text), c.result) << c.text;
    EXPECT_NE(Log().find("Unknown Var: %NOSUCH% x|%NOSUCH% x [TEST]"), std::string::npos) << Log();
}

TEST_F(VariablesTest, ListsEdgeCases) {
    ctx->recipCount = 1;
    // The special name is recognised in capitals too, so the only recipient is left out and the
    // list is empty.
    ctx->recips[0].address = "COPYALL_ACCOUNT";
    EXPECT_EQ(Expand("[%ALLRECIPS%]"), "[]");
    for (int i = 0; i < ctx->testCount; ++i) ctx->tests[static_cast<std::size_t>(i)].triggered = 0;
    EXPECT_EQ(Expand("%TESTSFAILED%|%TESTSFAILEDWITHWEIGHTS%"), "None|None");
    // Fired in the order 2, 0 but listed in table order. The plain list puts commas between names,
    // while the weighted one puts a comma after each entry, the last included.
    ctx->tests[2].triggered = 1;
    ctx->tests[0].triggered = 1;
    EXPECT_EQ(Expand("%TESTSFAILED%|%TESTSFAILEDWITHWEIGHTS%"), "SPAMCOP, QUIET|SPAMCOP [5], QUIET [1],");
    ctx->whitelisted = 1;
    EXPECT_EQ(Expand("%TESTSFAILED%"), "Whitelisted");
    // With testsRun set and totalWeight filled in, the variable shows that total, sign included,
    // and not the 6 that SPAMCOP and QUIET add up to.
    ctx->testsRun = 1;
    ctx->totalWeight = -4;
    EXPECT_EQ(Expand("%WEIGHT%"), "-4");
}

// The subject contains its own variable name, so scanning inserted text again would never finish.
// With a capacity of 14, 13 characters remain: "S: ", the nine of "%SUBJECT%" and one space.
TEST_F(VariablesTest, ResultIsCutAtTheCallersCapacityAndNotRescanned) {
    ctx->subject = "%SUBJECT% %WEIGHT% and more text here";
    EXPECT_EQ(Expand("S: %SUBJECT%"), "S: %SUBJECT% %WEIGHT% and more text here");
    EXPECT_EQ(Expand("S: %SUBJECT%", 14), "S: %SUBJECT% ");
    // The buffer beyond the capacity is never written.
    char guard[32];
    std::memset(guard, 'G', sizeof guard);
    // 19 bytes are the 18 characters of the template and its closing zero.
    std::memcpy(guard, "%FULLMSG%%SUBJECT%", 19);
    ExpandVariables(*ctx, guard, 20, "TEST");
    // A capacity of 20 leaves 19 characters and the zero at index 19, so index 20 is the first
    // byte that must keep its G.
    EXPECT_EQ(std::strlen(guard), 19u);
    EXPECT_EQ(guard[20], 'G');
    FixedText<16> small = "[%SUBJECT%]";
    // No capacity is passed; the limit comes from the FixedText, which keeps 15 of its 16 places
    // for text.
    ExpandVariables(*ctx, small, "TEST");
    EXPECT_EQ(small, "[%SUBJECT% %WEI");
}

// CR and LF each become one space, so "Hi\r\nBcc" turns into "Hi  Bcc" and cannot start a header
// line of its own. The line break from %CR% stays, because it belongs to the template and not to
// the message.
TEST_F(VariablesTest, HeaderModeBlanksControlCharactersOfMessageValues) {
    ctx->subject = "Hi\r\nBcc: victim@example.com";
    ctx->helo = std::string_view("evil\nX: y\0z", 11);
    EXPECT_EQ(Expand("X-Warn: %WARNING% [%SUBJECT%]%CR%", 1000, kExpandForHeader),
              "X-Warn: Listed  Bcc: victim@example.com [Hi  Bcc: victim@example.com]\r\n");
    // Without the header flag, the same value passes through with its line break.
    EXPECT_EQ(Expand("%SUBJECT%"), "Hi\r\nBcc: victim@example.com");
}

// The values move with the clock, so mostly the shapes are compared. %DATE% has a two-digit day,
// while %RFCDATETIME% also allows one digit.
TEST_F(VariablesTest, DatesAndTimes) {
    LocalTime t = GetLocalTime();
    std::string iso = Expand("%ISODATE%");
    EXPECT_TRUE(std::regex_match(iso, std::regex(R"(\d{4}-\d\d-\d\d)"))) << iso;
    EXPECT_EQ(iso.substr(0, 4), std::to_string(t.year));
    EXPECT_TRUE(std::regex_match(Expand("%DATE%"), std::regex(R"(\d\d [A-Z][a-z]{2} \d{4})")));
    EXPECT_TRUE(std::regex_match(Expand("%USDATE% %EURDATE% %TIME%"),
                                 std::regex(R"(\d\d/\d\d/\d{4} \d\d/\d\d/\d{4} \d\d:\d\d:\d\d)")));
    std::string rfc = Expand("%RFCDATETIME%");
    EXPECT_TRUE(std::regex_match(
        rfc, std::regex(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d -0000)")))
        << rfc;
}

TEST_F(VariablesTest, VirusFinding) {
    ctx->virusName = "EICAR-Test";
    ctx->virusAttachment = "eicar.com";
    // With a known virus, %NOUNKNOWNVIRUSNAME% equals %VIRUSNAME%; without one it is empty, where
    // the other says "Unknown Virus".
    EXPECT_EQ(Expand("%VIRUSNAME% in %VIRUSFILE%|%NOUNKNOWNVIRUSNAME%"), "EICAR-Test in eicar.com|EICAR-Test");
    const char data[] = "Subject: x\r\n\r\nBody\r\n";
    std::memcpy(ctx->headerBuf, data, sizeof data - 1);
    ctx->headerLength = sizeof data - 1;
    ctx->bodyStart = 15;
    // This finding makes %HEADERS% give a fixed notice in place of the header text held in the
    // buffer.
    ctx->virusName = "[Outlook 'CR' Vulnerability]";
    EXPECT_EQ(Expand("%HEADERS%"), "[Deleted due to dangerous content]\r\n");
}

TEST_F(VariablesTest, HeadersAndBody) {
    const char data[] = "Subject: x\r\nTo: y\r\n\r\nBody text\r\n";
    std::memcpy(ctx->headerBuf, data, sizeof data - 1);
    ctx->headerLength = sizeof data - 1;
    // The split lies after the blank line: 12 + 7 + 2 = 21 bytes. %HEADERS% therefore includes the
    // blank line, and %BODY% runs from there to headerLength.
    ctx->bodyStart = std::strlen("Subject: x\r\nTo: y\r\n\r\n");
    EXPECT_EQ(Expand("%HEADERS%"), "Subject: x\r\nTo: y\r\n\r\n");
    EXPECT_EQ(Expand("%BODY%"), "Body text\r\n");
    // %FULLMSG% is taken from this text, not from the header buffer.
    ctx->collectedText = "all of it";
    EXPECT_EQ(Expand("%FULLMSG%"), "all of it");
}
