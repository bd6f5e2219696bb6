// The heuristic classifier: its features on small messages, the built-in
// table on a spam and a personal reply, the level bands and the heuristics
// test.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "junkmail/delegated_tests.h"
#include "junkmail/heuristics.h"
#include "junkmail/junk_fixture.h"

namespace {

// Row 1 multiplies by 9 when present and by 1/9 when absent: 0.9 or 0.1.
float ScoreOne(int kind, const char* pattern, const std::string& text) {
    // Row 0 stays default because scoring starts at row 1. With only one row counted, the product
    // is that row's factor f and the score is f/(1+f): 9/10 = 0.9 when present, (1/9)/(10/9) = 0.1
    // when absent.
    HeuristicFeature rows[2];
    rows[1].featureKind = kind;
    // At most size - 1 bytes are copied, so a pattern that fills the field is terminated only if
    // its last byte was already zero.
    std::strncpy(rows[1].pattern, pattern, sizeof rows[1].pattern - 1);
    rows[1].presentFactor = 9.0f;
    rows[1].absentFactor = 1.0f / 9.0f;
    return ScoreMessageWith(text, rows, 2);
}

// Piles up many features at once, so that its score lands in the top bands. Two tests use it and
// expect at least 0.995 from the built-in table, so softening the wording can break both.
const char* const kSpam =
    "Received: from unknown (HELO user) ([203.0.113.9]) by mx.example.com\r\n"
    "From: \"Account Service\" <service@secure-login.example>\r\n"
    "To: undisclosed-recipients:;\r\n"
    "Subject: URGENT: Verify your account now!!\r\n"
    "Date: Mon, 4 Mar 2024 10:20:30 -0800\r\n"
    "X-Mailer: PHPMailer 6.0\r\n"
    "Content-Type: text/html; charset=\"utf-8\"\r\n"
    "\r\n"
    "<html><table><tr><td>Dear Customer,<br>We noticed unusual activity. Your account has been suspended.\r\n"
    "Click here to verify your account within 24 hours: http://bit.ly/x1 <img src=\"http://t.example/p.gif\">\r\n"
    "This is a limited time notice. Kindly act now.</td></tr></table>\r\n";

// The counterpart of kSpam: the Received and Date zones agree, the thread headers are there and
// the body is plain text. The built-in table must bring it below 0.005.
const char* const kReply =
    "Received: from mail.partner.example (mail.partner.example [198.51.100.20]) by mx.example.com; Mon, 4 Mar 2024 "
    "10:20:31 +0100\r\n"
    "From: Anna Berg <anna@partner.example>\r\n"
    "To: \"Tom Lind\" <tom@example.com>\r\n"
    "Subject: Re: project meeting tomorrow\r\n"
    "Date: Mon, 4 Mar 2024 10:20:30 +0100\r\n"
    "Message-ID: <abc123@partner.example>\r\n"
    "In-Reply-To: <xyz@example.com>\r\n"
    "References: <xyz@example.com>\r\n"
    "Content-Type: text/plain; charset=\"utf-8\"\r\n"
    "\r\n"
    "Hi Tom,\r\n\r\nThanks, tomorrow at ten works for me. I attached the draft of the project plan; let me know "
    "what you think.\r\n\r\nRegards,\r\nAnna\r\n\r\nOn Fri, Tom Lind wrote:\r\n> Can we meet about the project?\r\n";

}  // namespace

TEST(Heuristics, FeatureKinds) {
    // Each header carries a word of its own, so a hit shows which part a kind searches. "cheap"
    // stands only in the subject and "body text" only in the body. The zones -0600 and +0300 are
    // nine hours apart, which makes kind 16 present.
    const std::string headers =
        "Received: from a.example.DE (x [61.1.2.3]) by b; Mon, 4 Mar 2024 10:00:00 -0600 (EST)\r\n"
        "From: ab\r\n"
        "Reply-To: bare@example.test\r\n"
        "To: someone@example.test\r\n"
        "Bcc: hidden@example.test\r\n"
        "Subject: Re: cheap offer\r\n"
        "Date: 4 Mar 2024 10:00:00 +0300\r\n"
        "Message-Id: no-at-sign\r\n"
        "\r\n"
        "body text with the word\r\n";
    // Patterns are in capitals while the text is mostly not, so matching has to ignore case. Kinds
    // 20 and 21 turn the result round: they are present when the text or the body lacks the
    // pattern. Kind 100 wants the subject to begin with the pattern, hence RE: hits and CHEAP does
    // not.
    struct Case {
        int kind;
        const char* pattern;
        bool present;
    } cases[] = {
        {1, "BODY TEXT", true},  {1, "NOWHERE", false}, {20, "NOWHERE", true}, {2, "OFFER", true},
        {2, "BODY", false},      {100, "RE:", true},   {100, "CHEAP", false}, {3, "SOMEONE@", true},
        {4, "THE WORD", true},   {4, "CHEAP", false},  {21, "THE WORD", false}, {5, "HIDDEN", true},
        {6, "IP", true},         {6, "COUNTRY", true}, {10, "NULL", false},   {10, "NOAZ", true},
        {10, "YEAR", false},     {10, "AMPM", false},  {11, "", true},        {12, "NULL", false},
        {12, "NO<", true},       {12, "NO'", true},    {13, "SPACES", true},  {14, "", true},
        {15, "EST", true},       {16, "", true},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(ScoreOne(c.kind, c.pattern, headers), c.present ? 0.9f : 0.1f) << c.kind << " " << c.pattern;
    }
    // Nothing of the body is a header, and a message without Date or To has them missing.
    EXPECT_FLOAT_EQ(ScoreOne(10, "NULL", "Subject: x\r\n\r\nDate: body\r\n"), 0.9f);
    EXPECT_FLOAT_EQ(ScoreOne(12, "NULL", "Subject: x\r\n\r\nTo: body@x\r\n"), 0.9f);
    // Zones within three hours of each other, or a zone that reads as 0, are no mismatch.
    EXPECT_FLOAT_EQ(ScoreOne(16, "", "Received: by b; 10:00:00 -0500\r\nDate: 4 Mar 10:00:00 EST\r\n\r\n"), 0.1f);
    // PST is eight hours from +0000, so only the rule about a zone of 0 keeps this one absent.
    EXPECT_FLOAT_EQ(ScoreOne(16, "", "Received: by b; 10:00:00 +0000\r\nDate: 4 Mar 10:00:00 PST\r\n\r\n"), 0.1f);
}

TEST(Heuristics, BuiltInTableSeparatesSpamFromAReply) {
    const HeuristicFeature* table = HeuristicTable();
    // Factors are multiplied together, so a single zero would wipe out what all other rows say.
    // Row 0 is no feature and is left out here as in scoring.
    for (int i = 1; i < kHeuristicRows; ++i) {
        EXPECT_GT(table[i].featureKind, 0) << i;
        EXPECT_GT(table[i].presentFactor, 0.0f) << i;
        EXPECT_GT(table[i].absentFactor, 0.0f) << i;
    }
    EXPECT_STREQ(table[1].pattern, "RE:");
    const float spam = ScoreMessage(kSpam);
    const float reply = ScoreMessage(kReply);
    // 0.995 is the lower edge of band 9, as the band test below shows, so the spam must reach at
    // least that level.
    EXPECT_GE(spam, 0.995f) << spam;
    EXPECT_LT(reply, 0.005f) << reply;
}

TEST(Heuristics, EveryProbabilityFallsInExactlyOneBand) {
    std::vector<float> ps = {0.0f, 0.00005f, 0.0001f, 0.004f, 0.005f, 0.3f, 0.5f, 0.9f, 0.95f, 0.995f,
                             0.9999f, 1.0f};
    // Tables whose product leaves the float range either way.
    std::vector<HeuristicFeature> huge(kHeuristicRows), tiny(kHeuristicRows);
    // Two factors of 1e30 already make 1e60, far above the float limit of about 3.4e38, and 1e-60
    // is likewise too small. A plain float product would become infinity, and infinity divided by
    // 1 + infinity is NaN.
    for (int i = 1; i < kHeuristicRows; ++i) {
        huge[i].featureKind = tiny[i].featureKind = 20;  // "not contained": present for any text
        // Six bytes are the five letters and the terminator.
        std::memcpy(huge[i].pattern, "NEVER", 6);
        std::memcpy(tiny[i].pattern, "NEVER", 6);
        huge[i].presentFactor = 1e30f;
        tiny[i].presentFactor = 1e-30f;
    }
    const float high = ScoreMessageWith("Subject: x\r\n\r\nbody\r\n", huge.data(), huge.size());
    const float low = ScoreMessageWith("Subject: x\r\n\r\nbody\r\n", tiny.data(), tiny.size());
    EXPECT_FALSE(std::isnan(high));
    EXPECT_FLOAT_EQ(high, 1.0f);
    EXPECT_FLOAT_EQ(low, 0.0f);
    ps.push_back(high);
    ps.push_back(low);
    for (float p : ps) {
        // Counting the matches over all levels shows both kinds of error: a gap between bands
        // gives 0 and an overlap gives 2. NaN would compare false with every limit and fall in no
        // band, hence the earlier check.
        int bands = 0;
        for (int level = 0; level <= 11; ++level) bands += InHeuristicBand(level, p) ? 1 : 0;
        EXPECT_EQ(bands, 1) << p;
    }
    // A shared edge belongs to the upper band.
    EXPECT_TRUE(InHeuristicBand(9, 0.995f));
    EXPECT_FALSE(InHeuristicBand(8, 0.995f));
    // With a count of 1 no feature row is read. The product stays 1 and the score is 1/(1+1) =
    // 0.5, the neutral value.
    EXPECT_FLOAT_EQ(ScoreMessageWith("x", huge.data(), 1), 0.5f);
}

TEST_F(JunkTest, HeuristicsTestsShareOneScore) {
    // H9 is configured with 0, yet the checks below expect it to report level 9 and to fire at
    // 0.995.
    Config({"H9 heuristics 0 5", "H10 heuristics 10 8", "H8 heuristics 8 2"});
    ctx->collectedText = kSpam;
    ctx->bodyText = 0;
    // The return value does not tell whether a test fired: all three return 1 although only one is
    // triggered.
    for (int i = 0; i < ctx->testCount; ++i) EXPECT_EQ(RunDelegatedTest(*ctx, i), 1);
    const float p = ctx->heuristicProbability;
    // Exact comparison works because both values come from the same calculation on the same text.
    EXPECT_EQ(p, ScoreMessage(kSpam));
    EXPECT_EQ(Test("H9").triggered + Test("H10").triggered + Test("H8").triggered, 1);
    EXPECT_TRUE(Logged("TEST: 9  heur="));
    EXPECT_TRUE(Logged(" t[]domain=0"));

    // The score stays for the message: later tests judge the stored one.
    ctx->heuristicProbability = 0.995f;
    // The flags are cleared so that a hit from the first pass cannot pass for one from the second.
    // The message text is unchanged, so only the stored 0.995 can lead to the result text checked
    // below.
    Test("H9").triggered = Test("H10").triggered = Test("H8").triggered = 0;
    for (int i = 0; i < ctx->testCount; ++i) RunDelegatedTest(*ctx, i);
    EXPECT_EQ(Test("H9").triggered, 1);
    EXPECT_EQ(Test("H8").triggered, 0);
    EXPECT_EQ(Test("H9").resultText, "Heuristic spam detection level 9 [0.995000]");
}
