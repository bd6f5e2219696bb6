#include <chrono>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "junkmail/families_fixture.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace {

// The words "cheap watches" stand only in the body, which lets the rules tell BODY, HEADERS and
// ANYWHERE apart.
const char* const kPlain =
    "From: a@b.test\r\nTo: c@d.test\r\nSubject: plain\r\n\r\n"
    "Hello there, buy cheap watches today.\r\n";

// "Secret offer inside" in a base64 text part.
const char* const kBase64 =
    "From: a@b.test\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
    "--XX\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "U2VjcmV0IG9m\r\nZmVyIGluc2lkZQ==\r\n\r\n--XX--\r\n";

// Tags split the word, so it can be found only once they are taken out without leaving a space.
const char* const kHtml =
    "From: a@b.test\r\nContent-Type: text/html\r\n\r\n"
    "<html><body>V<b></b>ia<i>gr</i>a for you</body></html>\r\n";

// Holds an encoded space, an encoded two-byte letter and a soft line break.
const char* const kQuotedPrintable =
    "From: a@b.test\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "Cheap pills=20now, caf=C3=A9 =\r\nmeds\r\n";

// Turns rule text into a file and a filter test in the current context.
class FilterFileTest : public FamilyTest {
protected:
    // Defines a filter test over a file holding the lines.
    void Filter(const char* name, std::string_view content, int weight = 0, int antiWeight = 0) {
        // The file is named after the test, so defining the same name again overwrites the earlier
        // rules.
        std::string path = dir.Write(std::string(name) + ".txt", content);
        std::string line = std::string(name) + " filter " + path + " x " + std::to_string(weight) + " " +
                           std::to_string(antiWeight);
        // The definition goes into the current context, so this has to follow NextMessage when a
        // new message is started.
        ParseJunkMailLine(*ctx, NormalizeConfigLine(line));
    }
};

}  // namespace

// Text comparisons ignore case. An encoded subject can be matched as it was sent, with STARTSWITH,
// and also decoded, with ENDSWITH: the decoded copy follows the original after a space, hence the
// extra space before "Hello World". A koi8-r subject is not decoded. For a network, /33 matches
// nothing. ALLRECIPS lists each address followed by its resolved one, even when the two are equal.
// An unknown place counts as blank text, and an unknown comparison as no hit.
TEST_F(FilterFileTest, RulesSeeThroughEncodingsAndTags) {
    struct Case {
        const char* message;
        const char* subject;
        const char* remoteIp;
        const char* rule;
        bool fires;
    } cases[] = {
        {kPlain, "plain", "", "BODY 5 CONTAINS cheap WATCHES", true},
        {kPlain, "plain", "", "BODY 5 NOTCONTAINS watches", false},
        {kPlain, "plain", "", "HEADERS 5 CONTAINS cheap watches", false},
        {kPlain, "plain", "", "ANYWHERE 5 CONTAINS cheap watches", true},
        {kPlain, "plain", "", "HEADERS 5 PCRE ^Subject: pla.n", false},  // no multiline option
        {kPlain, "plain", "", "HEADERS 5 PCRE Subject: pla.n", true},
        {kBase64, "x", "", "BODY 5 CONTAINS secret offer inside", true},
        {kBase64, "x", "", "BODY 5 PCRE Secret\\s+offer", true},
        {kHtml, "x", "", "BODY 5 CONTAINS viagra for you", true},
        {kQuotedPrintable, "x", "", "BODY 5 PCRE pills(=20| )now", true},
        {kQuotedPrintable, "x", "", "BODY 5 CONTAINS caf=C3=A9", true},
        {kPlain, "=?utf-8?Q?Hello=20World?=", "", "SUBJECT 5 ENDSWITH  Hello World", true},
        {kPlain, "=?utf-8?Q?Hello=20World?=", "", "SUBJECT 5 STARTSWITH =?utf-8?Q?Hello", true},
        {kPlain, "=?ISO-8859-1?B?Q2hlYXAgbWVkcw==?=", "", "SUBJECT 5 CONTAINS cheap meds", true},
        {kPlain, "=?koi8-r?B?Q2hlYXAgbWVkcw==?=", "", "SUBJECT 5 CONTAINS cheap meds", false},
        {kPlain, "hello", "", "SUBJECT 5 IS hello", true},
        {kPlain, "hello world", "", "SUBJECT 5 NOTIS hello", true},
        {kPlain, "hello", "", "SUBJECT 5 NOTENDSWITH llo", false},
        {kPlain, "lo", "", "SUBJECT 5 ENDSWITH hello", false},
        {kPlain, "", "", "SUBJECT 5 ISBLANK", true},
        {kPlain, "x", "10.20.30.40", "REMOTEIP 5 CIDR 10.0.0.0/8", true},
        {kPlain, "x", "11.20.30.40", "REMOTEIP 5 CIDR 10.0.0.0/8", false},
        {kPlain, "x", "10.20.30.40", "REMOTEIP 5 CIDR 10.0.0.0/33", false},
        {kPlain, "x", "10.20.30.40", "REMOTEIP 5 CIDR 10.20.30.40/0", true},
        {kPlain, "x", "", "MAILFROM 5 ENDSWITH @sender.test", true},
        {kPlain, "x", "", "ALLRECIPS 5 IS <u1@d.test>, <u1@d.test>, <u2@d.test>, <real@d.test>", true},
        {kPlain, "x", "", "NOSUCHPLACE 5 ISBLANK", true},
        {kPlain, "x", "", "BODY 5 SOUNDSLIKE cheap", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        NextMessage();
        SetMessage(c.message);
        ctx->subject = c.subject;
        ctx->remoteIp = c.remoteIp;
        ctx->sender = "bob@sender.test";
        ctx->recipCount = 2;
        ctx->recips[0].address = "u1@d.test";
        ctx->recips[0].resolvedAddress = "u1@d.test";
        ctx->recips[1].address = "u2@d.test";
        ctx->recips[1].resolvedAddress = "real@d.test";
        Filter("F", std::string("# a rule\r\n") + c.rule + "\r\n", 1);
        RunFilterFiles(*ctx);
        EXPECT_EQ(Test("F").triggered, c.fires ? 1 : 0);
        if (c.fires) {
            EXPECT_EQ(Test("F").resultText.view(), "Message failed F test (line 2, weight 6)");
            EXPECT_EQ(Test("F").weight, 6);
        }
    }
    // NextMessage flushes the log before it drops a context, so a line from an earlier case can
    // still be found here.
    EXPECT_TRUE(Logged("WARNING: Unknown filter type NOSUCHPLACE."));
}

// A body long enough for the rules' text index: words that meet only in the
// tag-free copy (across a tag, a line end, a carriage return made a blank)
// are found there, and a word that is nowhere is not.
TEST_F(FilterFileTest, WordsThatMeetOnlyInTheTagFreeCopy) {
    std::string body;
    for (int i = 0; i < 20; ++i) body += "<p>Line " + std::to_string(i) + " of a newsletter, nothing much.</p>\r\n";
    body += "<p>V<b></b>ia<i>gr</i>a for you, cheap\r\nwatches and mon\rey</p>\r\n";
    const std::string message = "From: a@b.test\r\nContent-Type: text/html\r\n\r\n" + body;
    struct Case {
        const char* rule;
        bool fires;
    } cases[] = {
        {"BODY 5 PCRE (?i)\\bviagra\\s+for\\b", true},
        {"BODY 5 PCRE cheap watches", true},
        {"BODY 5 PCRE (?i)\\bmon ey\\b", true},
        {"BODY 5 PCRE newsletter, nothing", true},
        {"BODY 5 PCRE (?i)\\blottery\\b", false},
        {"ANYWHERE 5 PCRE a for you, cheapwatches", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        NextMessage();
        SetMessage(message);
        ctx->subject = "x";
        Filter("F", std::string(c.rule) + "\r\n", 1);
        RunFilterFiles(*ctx);
        EXPECT_EQ(Test("F").triggered, c.fires ? 1 : 0);
    }
}

// ALLRECIPS holds "<address>, " pieces while the text stays under 8000
// characters: 30 recipients of two 129-character pieces and a 31st whose
// second piece brings the text to 7999, or would bring it to 8000.
TEST_F(FilterFileTest, AllRecipsUpToItsLimit) {
    auto address = [](int i, std::size_t length) {
        const std::string tail = std::to_string(i) + "@d.test";
        return std::string(length - tail.size(), 'r') + tail;
    };
    for (std::size_t last : {std::size_t{126}, std::size_t{127}}) {
        SCOPED_TRACE(last);
        NextMessage();
        SetMessage(kPlain);
        ctx->recipCount = 31;
        for (int i = 0; i < 31; ++i) {
            ctx->recips[i].address = address(10 + i, 125);
            ctx->recips[i].resolvedAddress = address(10 + i, i < 30 ? 125 : last);
        }
        const std::string resolved = ctx->recips[30].resolvedAddress.str();
        ASSERT_EQ(30 * 2 * 129 + 129 + resolved.size() + 4, last == 126 ? kFilterRecipsLimit - 1 : kFilterRecipsLimit);
        Filter("F", "ALLRECIPS 5 ENDSWITH <" + resolved + ">\r\n", 1);
        RunFilterFiles(*ctx);
        EXPECT_EQ(Test("F").triggered, last == 126 ? 1 : 0);
    }
}

TEST_F(FilterFileTest, PatternComesFromItsOwnField) {
    // "IS" also occurs inside the location word's rest; the pattern is the
    // fourth field all the same.
    SetMessage(kPlain);
    ctx->subject = "hello";
    Filter("F", "SUBJECT WHITELIST IS hello\r\nSUBJECT 5 CONTAINS hello\r\n");
    Filter("G", "SUBJECT 5 CONTAINS hello\r\n");
    RunFilterFiles(*ctx);
    // The whitelisting line ends F at once; otherwise its second line, which also matches, would
    // have fired the test.
    EXPECT_EQ(ctx->whitelisted, 1);
    EXPECT_EQ(ctx->whitelistReason.view(), "Filter F matched WHITELIST entry on line 1 (SUBJECT IS hello)");
    EXPECT_EQ(Test("F").triggered, 0);
    EXPECT_EQ(Test("G").triggered, 0);  // no filter file after a whitelisting
}

TEST_F(FilterFileTest, WeightLimitsAndCommands) {
    SetMessage(kPlain);
    ctx->subject = "cheap cheap";
    // The three hits make 15. With the test's own 1 the text reports 16, while the weight becomes
    // the cap of 12 plus 1, which is 13.
    Filter("CAP", "MAXWEIGHT 12\r\nBODY 5 CONTAINS cheap\r\nBODY 5 CONTAINS watches\r\nBODY 5 CONTAINS today\r\n", 1);
    // The hits alone are compared with the minimum: 5 is below 10, so the test does not fire. Its
    // result text is written all the same, with 1 + 5.
    Filter("FAIL", "MINWEIGHTTOFAIL 10\r\nBODY 5 CONTAINS cheap\r\n", 1, -3);
    // The second rule matches too, but the weight stays 2 because the first hit ends the filter.
    Filter("FIRST", "STOPATFIRSTHIT ON\r\nBODY 2 CONTAINS cheap\r\nBODY 2 CONTAINS watches\r\n");
    // The limit is read after the first rule has already brought the sum to -5. The sum is raised
    // to -4 and the filter ends there, for the 7 on the next line is not added.
    Filter("FLOOR", "BODY -5 CONTAINS cheap\r\nMINWEIGHT -4\r\nBODY 7 CONTAINS watches\r\n");
    Filter("SHORT", "#\r\n123456\r\nBODY 1 CONTAINS cheap\r\n");
    // END finishes the filter before the 9 can count, and nothing had been hit by then.
    Filter("ENDS", "BODY END CONTAINS cheap\r\nBODY 9 CONTAINS watches\r\n", 2);
    // The 3 from the first rule is thrown away when the second one matches, and AFTER is not run
    // at all.
    Filter("STOP", "BODY 3 CONTAINS cheap\r\nBODY STOPALLTESTS CONTAINS watches\r\n");
    Filter("AFTER", "BODY 3 CONTAINS cheap\r\n");
    RunFilterFiles(*ctx);

    EXPECT_EQ(Test("CAP").triggered, 1);
    EXPECT_EQ(Test("CAP").weight, 13);
    EXPECT_EQ(Test("CAP").resultText.view(), "Message failed CAP test (line 4, weight 16) (weight capped at 12)");
    EXPECT_EQ(Test("FAIL").triggered, 0);
    EXPECT_EQ(Test("FAIL").resultText.view(), "Message failed FAIL test (line 2, weight 6)");
    EXPECT_EQ(Test("FIRST").weight, 2);
    EXPECT_EQ(Test("FLOOR").weight, -4);
    EXPECT_EQ(Test("SHORT").resultText.view(), "Message failed SHORT test (line 3, weight 1)");
    EXPECT_EQ(Test("ENDS").triggered, 0);
    EXPECT_EQ(Test("STOP").triggered, 0);
    EXPECT_EQ(Test("AFTER").triggered, 0);
    EXPECT_EQ(ctx->filterStopAll, 1);
    EXPECT_TRUE(Logged("MINWEIGHTTOFAIL not reached (5 vs 10); not failing FAIL test."));
    EXPECT_TRUE(Logged("Filter: STOPALLTESTS command conditions met; ending this filter and stopping further testing."));
}

// Two hits of 2147483647 already exceed a 32-bit int. HUGE adds the same again as the test's own
// weight on top of the cap, while HUGE2 has no weight of its own; both must stay at 2147483647.
TEST_F(FilterFileTest, HugeWeightsAddUpWithoutWrapping) {
    SetMessage(kPlain);
    const char* rules = "MAXWEIGHT 2147483647\r\nBODY 2147483647 CONTAINS cheap\r\nBODY 2147483647 CONTAINS watches\r\n";
    Filter("HUGE", rules, 2147483647);
    Filter("HUGE2", rules);
    RunFilterFiles(*ctx);
    EXPECT_EQ(Test("HUGE").triggered, 1);
    EXPECT_EQ(Test("HUGE").weight, 2147483647);
    EXPECT_EQ(Test("HUGE2").weight, 2147483647);
}

TEST_F(FilterFileTest, SkipIfWeightAndTestsFailed) {
    SetMessage(kPlain);
    Config({"EARLY catchallmails x x 7 0"});
    // Marked as fired by hand, so the message already weighs 7 when the filters start. A limit of
    // 7 is reached and skips the filter; a limit of 8 is not.
    Test("EARLY").triggered = 1;
    Filter("SKIP", "SKIPIFWEIGHT 7\r\nBODY 5 CONTAINS cheap\r\n");
    Filter("KEEP", "SKIPIFWEIGHT 8\r\nTESTSFAILED 5 CONTAINS EARLY \r\n");
    RunFilterFiles(*ctx);
    EXPECT_EQ(Test("SKIP").triggered, 0);
    EXPECT_EQ(Test("KEEP").triggered, 1);
    EXPECT_TRUE(Logged("Filter SKIP: Skipping E-mail with a current weight of 7 (>=7)"));
}

TEST_F(FilterFileTest, DecodedCopiesStayInsideTheirRoomAndKeepNulBytes) {
    // A NUL in the decoded part does not hide what follows it.
    std::string message =
        "From: a@b.test\r\n\r\n--B\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "YWJjAHNlY3JldHdvcmQ=\r\n\r\n";
    // A decoded part far larger than its room, and a long tagged tail.
    std::string big(60000, 'Q');
    // Breaks the run into lines of 76 characters. The line ends replace characters, so the size
    // stays 60000.
    for (std::size_t i = 76; i < big.size(); i += 78) big[i] = '\r', big[i + 1] = '\n';
    std::string huge = "From: a@b.test\r\n\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n" + big;
    for (int round = 0; round < 2; ++round) {
        const std::string& m = round == 0 ? message : huge;
        NextMessage();
        SetMessage(m);
        Filter("F", "BODY 5 CONTAINS secretword\r\n");
        RunFilterFiles(*ctx);
        const std::size_t text = ctx->headerLength;
        // The loaded text, one byte between, and the most that the two added copies may take.
        // Fully decoded, the large part would come to more than 43000 bytes.
        EXPECT_LE(ctx->filterText.size(), text + 1 + 16383 + 16384);
        EXPECT_EQ(Test("F").triggered, round == 0 ? 1 : 0);
    }
}

// The decoded copy: the first base64 text part, found over lines that end in
// CR LF, a bare LF or a bare CR; the walk ends at a line holding a \x04.
TEST_F(FilterFileTest, DecodedCopyOverEveryKindOfLineEnd) {
    const std::string part = "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\nU2Vj\ncmV0\n\nb3RoZXI=\n";
    auto with = [&](const std::string& end) {
        std::string out;
        for (char c : part) c == '\n' ? out += end : out += c;
        return out;
    };
    struct Case {
        std::string body, copy;
    } cases[] = {
        {with("\r\n"), "Secret"},
        {with("\n"), "Secret"},
        {with("\r"), "Secret"},
        {"x\r\n\r\n" + with("\r\n") + with("\r\n"), "Secret"},
        {"x\x04y\r\n\r\n" + with("\r\n"), ""},
        {"Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\nU2VjcmV0\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        NextMessage();
        SetMessage("From: a@b.test\r\n\r\n" + c.body);
        AppendDecodedBody(*ctx);
        EXPECT_EQ(ctx->filterText.substr(ctx->headerLength), "\x04" + c.copy);
    }
}

// The tag-free copy of the body: tags and line feeds go, carriage returns
// become blanks, and it stops at its room, inside a tag or not. The log
// counts the kept characters and the characters in tags.
TEST_F(FilterFileTest, TagFreeCopyAndItsCounts) {
    const std::size_t room = kFilterTagFreeRoom;
    const std::string full(room, 'a'), short1(room - 1, 'a');
    struct Case {
        std::string body, copy, counts;
    } cases[] = {
        {"<p>Hi\r\nthere</p>\r\n", "Hi there ", "9:7"},
        {"ab<c d", "ab", "2:4"},
        {">x<y>z", ">xz", "3:3"},
        {"\r\n\r\n", "  ", "2:0"},
        {"", "", "0:0"},
        {short1 + "<b>cd<i>", short1 + "c", std::to_string(room) + ":3"},
        {full + "<b>cd", full, std::to_string(room) + ":0"},
        {short1 + "\r\nx", short1 + " ", std::to_string(room) + ":0"},
        // Bytes a bit away from '<', LF and CR stay; a stop at every place
        // of an eight-character word.
        {"\xBC\x8A\x8D;=\x0B\x0C\x09" "12345678<t>abcdefgh\r\nabc", "\xBC\x8A\x8D;=\x0B\x0C\x09" "12345678abcdefgh abc",
         "28:3"},
        {"a\rbc\rdef\rghij\rklmno\rpqrstu\rvwxyzAB\rCDEFGHIJ\r",
         "a bc def ghij klmno pqrstu vwxyzAB CDEFGHIJ ", "44:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 20));
        NextMessage();
        SetMessage("From: a@b.test\r\n\r\n" + c.body);
        AppendTagFreeBody(*ctx);
        EXPECT_EQ(ctx->filterText.substr(ctx->headerLength), c.copy);
        EXPECT_TRUE(Logged("DeHTML End: " + c.counts + " ratio="));
    }
}

TEST_F(FilterFileTest, RegexErrorsAndRunawayPatternsCountAsNoHit) {
    std::string message = "From: a@b.test\r\n\r\n" + std::string(50000, 'a') + "\r\n";
    SetMessage(message);
    // Nested repeats allow a huge number of ways to split the run of letters, and each is tried
    // when the end does not fit.
    Filter("GREEDY", "BODY 5 PCRE (a+)+$\r\n");
    // Runaway for the interpreter and for the JIT alike (the JIT sees at once
    // that a pattern like ^(a+)+b needs a "b" the text does not have).
    Filter("RUNAWAY", "BODY 5 PCRE ^(\\w+\\s?)*$\r\nBODY 1 PCRE (a|aa)+c\r\n");
    Filter("BROKEN", "BODY 5 PCRE (unclosed\r\n");
    // Too deep for the JIT's stack: the interpreter's depth limit decides.
    Filter("DEEP", "BODY 5 PCRE ^(a|b)*$\r\n");
    const auto start = std::chrono::steady_clock::now();
    RunFilterFiles(*ctx);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Well under a second on a plain build; the margin is for sanitizers.
    EXPECT_LT(ms, 10000);
    // The text ends in CR LF and the appended copies, so "$" never matches
    // after the run of "a": the backtracking is cut off by the match limit.
    EXPECT_EQ(Test("GREEDY").triggered, 0);
    // -47 is PCRE2's code for the match limit.
    EXPECT_TRUE(Logged("PCRE Error -47 line 1 while matching (a+)+$"));
    EXPECT_EQ(Test("RUNAWAY").triggered, 0);
    EXPECT_EQ(Test("BROKEN").triggered, 0);
    // Offset 9 is the end of the pattern, where the closing bracket was still expected.
    EXPECT_TRUE(Logged("PCRE compile failed. Pattern: (unclosed Offset: 9 Error: missing closing parenthesis"));
    EXPECT_TRUE(Logged("while matching ^(\\w+\\s?)*$"));
    EXPECT_EQ(Test("DEEP").triggered, 0);
    // -53 is PCRE2's code for the depth limit, which differs from the match limit reported for
    // GREEDY.
    EXPECT_TRUE(Logged("PCRE Error -53 line 1 while matching ^(a|b)*$")) << Log();
}

// The same file gets three patterns in turn, with the regex cache on and then off. They hit, miss
// and hit; a pattern left over from the message before would give hit, hit and miss.
TEST_F(FilterFileTest, AnEditedFileTakesEffectWithTheNextMessage) {
    for (Globals().regexCacheOn = 1; Globals().regexCacheOn >= 0; --Globals().regexCacheOn) {
        for (const char* pattern : {"cheap\\s+w", "nothing\\s+here", "today\\."}) {
            NextMessage();
            SetMessage(kPlain);
            Filter("F", std::string("BODY 5 PCRE ") + pattern + "\r\n");
            RunFilterFiles(*ctx);
            EXPECT_EQ(Test("F").triggered, std::string_view(pattern) != "nothing\\s+here" ? 1 : 0) << pattern;
        }
    }
    // The loop leaves the switch at -1.
    Globals().regexCacheOn = 1;
}

// A file version served from memory is read line by line once; the next
// messages take its kept lines. Each message gives what the first reading
// gave: hits, weights, commands that end the file early and the logged
// lines; an edit of the file counts with the next message.
TEST_F(FilterFileTest, AKeptFileVersionGivesWhatItsFirstReadingGave) {
    const std::string file = "MAXWEIGHT 100\r\n# a comment\r\nBODY 2 PCRE (?i)cheap\\s+(\\w+)\r\nSUBJECT 3 CONTAINS meds\r\n"
                             "BODY END CONTAINS today\r\nBODY 50 CONTAINS cheap\r\n";
    const std::string path = dir.Write("kept.txt", file);
    const std::string other = "From: a@b.test\r\nTo: c@d.test\r\nSubject: x\r\n\r\nCheap   pens, all week.\r\n";
    struct Seen {
        int triggered, weight;
        std::string result, log;
        bool operator==(const Seen&) const = default;
    };
    auto run = [&](const char* message, const char* subject) {
        NextMessage();
        SetMessage(message);
        ctx->subject = subject;
        ParseJunkMailLine(*ctx, NormalizeConfigLine("K filter " + path + " x 1 0"));
        const std::size_t from = Log().size();
        RunFilterFiles(*ctx);
        FlushJunkLog(*ctx);
        std::string log = Log().substr(from);
        log = std::regex_replace(log, std::regex(R"(\d\d:\d\d:\d\d(\.\d+)?)"), "T");
        return Seen{Test("K").triggered, Test("K").weight, Test("K").resultText.str(), log};
    };
    // Both messages before the text is kept, then again and again after.
    const Seen ends = run(kPlain, "cheap meds"), full = run(other.c_str(), "x");
    EXPECT_EQ(ends.triggered, 0);  // END met
    EXPECT_EQ(full.weight, 1 + 50 + 2);
    bool kept = false;
    for (int i = 0; i < 100 && !kept; ++i) {
        const std::size_t before = SettingsTextsReusedForTests();
        File f;
        ASSERT_TRUE(f.Open(path, FileMode::ReadSettings));
        kept = SettingsTextsReusedForTests() > before;
        if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!kept) GTEST_SKIP() << "settings texts are not kept here";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(run(kPlain, "cheap meds"), ends);
        EXPECT_EQ(run(other.c_str(), "x"), full);
    }
    // An edit of the same size: the rule on line 6 now misses.
    std::string edited = file;
    edited.replace(edited.find("CONTAINS cheap"), 14, "CONTAINS chimp");
    ASSERT_TRUE(ReplaceFile(dir.Write("new.txt", edited), path));
    EXPECT_EQ(run(other.c_str(), "x").weight, 1 + 2);
}

// One more distinct expression than the cache keeps: the cache is emptied on
// the last one and fills again with the next message. Every rule still counts,
// as it does without a cache.
TEST_F(FilterFileTest, RegexCacheEmptiedAtItsLimitLosesNoRule) {
    const int rules = static_cast<int>(kRegexCacheEntries) + 1;
    std::string file = "MAXWEIGHT 2147483647\r\n";
    int expected = 0;
    for (int i = 0; i < rules; ++i) {
        // Even rules hit the body, odd ones do not; the last one (even) hits.
        if (i % 2 == 0) {
            file += "BODY 1 PCRE cheap\\s+w|q" + std::to_string(i) + "\r\n";
            ++expected;
        } else {
            file += "BODY 1 PCRE nothing\\s+" + std::to_string(i) + "\r\n";
        }
    }
    ClearFilterRegexCache();
    for (int cacheOn : {1, 1, 0}) {
        Globals().regexCacheOn = cacheOn;
        NextMessage();
        ctx->junkLogLevel = 10;
        SetMessage(kPlain);
        Filter("MANY", file);
        RunFilterFiles(*ctx);
        EXPECT_EQ(Test("MANY").triggered, 1) << cacheOn;
        EXPECT_EQ(Test("MANY").weight, expected) << cacheOn;
        EXPECT_EQ(Test("MANY").resultText.str(), "Message failed MANY test (line " + std::to_string(rules + 1) +
                                                     ", weight " + std::to_string(expected) + ")")
            << cacheOn;
    }
    Globals().regexCacheOn = 1;
    ClearFilterRegexCache();
}

// A worker keeps what it parsed and compiled of each line of a file; every
// edit between two messages still counts with the next one: lines that move,
// change kind or go away, and an expression that does not compile (logged
// again with every message).
TEST_F(FilterFileTest, EveryEditBetweenMessagesCounts) {
    const std::string rule = "PCRE cheap\\s+(\\w+)\r\n";
    struct Case {
        std::string file;
        int triggered;
        int weight;
        const char* result;
    } cases[] = {
        {"BODY 2 " + rule + "SUBJECT 3 " + rule, 1, 5, "Message failed F test (line 2, weight 5)"},
        {"SUBJECT 3 " + rule + "BODY 2 " + rule, 1, 5, "Message failed F test (line 2, weight 5)"},
        {"MAXWEIGHT 4\r\nBODY 2 " + rule + "SUBJECT 3 " + rule, 1, 4,
         "Message failed F test (line 3, weight 5) (weight capped at 4)"},
        {"BODY 2 PCRE cheap\\s+(\r\n", 0, 0, ""},
        {"BODY 2 PCRE cheap\\s+(\r\n", 0, 0, ""},
        {"BODY 2 " + rule, 1, 2, "Message failed F test (line 1, weight 2)"},
        {"# BODY 2 " + rule, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        NextMessage();
        SetMessage(kPlain);
        ctx->subject = "cheap meds";
        Filter("F", c.file);
        RunFilterFiles(*ctx);
        EXPECT_EQ(Test("F").triggered, c.triggered);
        if (c.triggered) {
            EXPECT_EQ(Test("F").weight, c.weight);
            EXPECT_EQ(Test("F").resultText.view(), c.result);
        }
    }
    const std::string log = Log();
    std::size_t failures = 0;
    for (std::size_t at = 0; (at = log.find("PCRE compile failed. Pattern: cheap\\s+(", at)) != std::string::npos; ++at)
        ++failures;
    EXPECT_EQ(failures, 2u);
    EXPECT_TRUE(Logged("Triggered SUBJECT PCRE filter F: cheap meds"));
}

// The same expression in two files, on two texts: each rule reports its own
// text's match.
TEST_F(FilterFileTest, SamePatternInTwoFiles) {
    for (int round = 0; round < 2; ++round) {
        NextMessage();
        SetMessage(kPlain);
        ctx->subject = round == 0 ? "cheap meds" : "cheap pills";
        Filter("F", "BODY 1 PCRE cheap\\s+(\\w+)\r\n");
        Filter("G", "SUBJECT 7 PCRE cheap\\s+(\\w+)\r\n");
        RunFilterFiles(*ctx);
        EXPECT_EQ(Test("F").weight, 1);
        EXPECT_EQ(Test("G").weight, 7);
    }
    EXPECT_TRUE(Logged("Triggered BODY PCRE filter F: cheap watches"));
    EXPECT_TRUE(Logged("Triggered SUBJECT PCRE filter G: cheap meds"));
    EXPECT_TRUE(Logged("Triggered SUBJECT PCRE filter G: cheap pills"));
}

TEST_F(FilterFileTest, MissingFileAndDecodeOff) {
    SetMessage(kPlain);
    ctx->subject = "=?utf-8?B?aGk=?=";
    ParseJunkMailLine(*ctx, "DECODE OFF");
    // A filter whose file cannot be loaded is logged and passed over; F after it still runs.
    ParseJunkMailLine(*ctx, NormalizeConfigLine("GONE filter " + dir.Join("none.txt") + " x 1 0"));
    // DECODE OFF has only been parsed into the context's flags so far; this passes them on before
    // the filters run.
    PublishJunkProcessFlags(ctx->junkFlags);
    Filter("F", "SUBJECT 5 CONTAINS hi\r\n");
    RunFilterFiles(*ctx);
    EXPECT_TRUE(Logged("Could not load filter file "));
    EXPECT_EQ(Test("F").triggered, 0);  // the subject stays encoded
    // With decoding off, the decoded copies are not prepared.
    EXPECT_EQ(ctx->filterPrepared, 0);
}

// Expressions the library finds no first character for are tried at the
// places one of their start texts is, and where those come thick searched
// on to the last: the first match and its text stay what a search of the
// whole text gives, also when the first such place is no match (inside a
// word), the match is at the last, or many places come before it.
TEST_F(FilterFileTest, FirstMatchOfAnAlternationStaysTheSame) {
    std::string filler, thick;
    for (int i = 0; i < 30; ++i) filler += "filler line number " + std::to_string(i) + " of the text\r\n";
    for (int i = 0; i < 45; ++i) thick += i % 3 ? "order, " : "deal; ";
    const struct {
        std::string body;
        const char* matched;  // nullptr: no hit
    } cases[] = {
        {"reorder now, then " + filler + "Deal   TODAY and order here", "Deal   TODAY"},
        {filler + "orders now; reorder here; ORDER\tnow", "ORDER\tnow"},
        {"order now " + filler, "order now"},
        {filler + "order nowhere, deal later, loan", nullptr},
        {filler, nullptr},
        {thick + "loan here and order now", "loan here"},
        {thick.substr(0, 200) + "DEAL today " + thick, "DEAL today"},
        {thick + filler + thick, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        NextMessage();
        SetMessage("From: a@b.test\r\nSubject: x\r\n\r\n" + c.body + "\r\n");
        Filter("ALT", "BODY 3 PCRE (?i)\\b(order|deal|loan)\\s+(now|today|here)\\b\r\n");
        RunFilterFiles(*ctx);
        EXPECT_EQ(Test("ALT").triggered, c.matched ? 1 : 0) << Log();
        if (c.matched) {
            EXPECT_TRUE(Logged(std::string("Triggered BODY PCRE filter ALT: ") + c.matched)) << Log();
        }
    }
}

// The subject's index is made for each file run: subjects of the same
// length one after the other, in two files of one message, each get their
// own answer.
TEST_F(FilterFileTest, EachSubjectIsAskedAnew) {
    const struct {
        const char* subject;
        bool fires;
    } cases[] = {{"cheap meds now", true}, {"cheap beds now", false}, {"CHEAP MEDS now", true}, {"dear meds now", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        NextMessage();
        SetMessage(kPlain);
        ctx->subject = c.subject;
        Filter("S1", "SUBJECT 2 PCRE (?i)\\bcheap\\s+meds\\b\r\n");
        Filter("S2", "SUBJECT 3 PCRE (?i)\\b(cheap|dear)\\s+(beds|meds)\\b\r\n");
        RunFilterFiles(*ctx);
        EXPECT_EQ(Test("S1").triggered, c.fires ? 1 : 0);
        EXPECT_EQ(Test("S2").triggered, 1);
    }
}
