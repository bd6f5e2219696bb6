/*
 * Runs junk-mail configuration text through the parser and checks what it leaves in the message
 * context, in the process-wide Globals() and in the log. Text arrives either as a global.CFG file
 * read by LoadJunkMailConfiguration or as single lines through Config and ParseJunkMailLine. Order
 * matters in it: a test has to be defined before a line can give it a default action, and HOP
 * resets what HOPHIGH set before it. The later tests push tables and fields to their limits, one
 * entry or character beyond them, and through reuse by a following message. Tests that need
 * defaults make a new context, since a context keeps the settings of earlier lines.
 */
#include <string>

#include "actions/action_codes.h"
#include "actions/variables.h"
#include "junkmail/junk_fixture.h"
#include "platform/clock.h"
#include "platform/settings_store.h"
#include "platform/system.h"
#include "support/paths.h"

TEST_F(JunkTest, MissingFileSwitchesTheFilterOff) {
    EXPECT_EQ(LoadJunkMailConfiguration(*ctx), 0);
    EXPECT_EQ(ctx->enabledFilters & kFilterJunkMail, 0);
    // Only the junk-mail bit may go; a missing file must leave the virus filter on.
    EXPECT_EQ(ctx->enabledFilters & kFilterVirus, kFilterVirus);
}

TEST_F(JunkTest, FileIsReadWithTheSharedLineRules) {
    // Mixes a comment, a leading tab, runs of blanks, an empty line and both kinds of line end.
    // SPAMCOP appears twice: the first line defines the test, and since the name is then known,
    // the second is read as its default action.
    dir.Write("Brellum/global.CFG",
              "# comment\r\n"
              "\tHOP\t 1 \r\n"
              "\r\n"
              "SPAMCOP   ip4r  bl.spamcop.net 127.0.0.2 5 -1\r\n"
              "SPAMCOP warn X-Spam: %TESTNAME%\r\n"
              "DNS 127.0.0.1:5353\n");
    ASSERT_EQ(LoadJunkMailConfiguration(*ctx), 1);
    EXPECT_EQ(ctx->enabledFilters & kFilterJunkMail, kFilterJunkMail);
    // The stored bound is one more than the number in the file, so HOP 1 gives 2.
    EXPECT_EQ(ctx->hopLow, 2);
    ASSERT_EQ(ctx->testCount, 1);
    TestDefinition& t = ctx->tests[0];
    EXPECT_EQ(t.name, "SPAMCOP");
    EXPECT_EQ(t.testType, "ip4r");
    EXPECT_EQ(t.parameter, "bl.spamcop.net");
    EXPECT_EQ(t.secondParameter, "127.0.0.2");
    EXPECT_EQ(t.weight, 5);
    EXPECT_EQ(t.antiWeight, -1);
    // Actions lie in tables of their own, under the same index as the test in ctx->tests.
    EXPECT_EQ(ctx->globalActionCode[0], kActionWarn);
    EXPECT_EQ(ctx->globalActionParam[0], "X-Spam: %TESTNAME%");
    EXPECT_EQ(JunkDnsServer(), "127.0.0.1:5353");
}

TEST_F(JunkTest, HopWindow) {
    struct Case {
        std::initializer_list<const char*> lines;
        // HOP sets both bounds and HOPHIGH only the upper one. "HOP 2" then "HOPHIGH 4" gives 3
        // and 5, but in the other order HOP pulls the upper bound back to 3. The largest int is
        // kept as it is, since adding one would overflow.
        int low, high;
    } cases[] = {
        {{"HOP 2", "HOPHIGH 4"}, 3, 5},
        {{"HOPHIGH 4", "HOP 2"}, 3, 3},
        {{"HOP 2 x"}, 1, 1},
        {{"HOP 2147483647"}, 2147483647, 2147483647},
        {{"HOP abc"}, 1, 1},
    };
    for (const Case& c : cases) {
        // A new context per case, so the 1 and 1 expected for unusable lines are the defaults and
        // not leftovers.
        ctx = std::make_unique<MessageContext>();
        Config(c.lines);
        EXPECT_EQ(ctx->hopLow, c.low) << *c.lines.begin();
        EXPECT_EQ(ctx->hopHigh, c.high) << *c.lines.begin();
    }
}

TEST_F(JunkTest, LogLevels) {
    struct Case {
        const char* word;
        // Words match in either case, and an unknown one selects 50. LOUD comes right after DEBUG,
        // so its 50 cannot be a level left standing.
        int level;
    } cases[] = {{"NONE", 0}, {"error", 10}, {"WARNING", 20}, {"LOW", 30}, {"MID", 40},
                 {"MEDIUM", 40}, {"HIGH", 50}, {"DEBUG", 100}, {"LOUD", 50}};
    for (const Case& c : cases) {
        // The temporary string lives until the end of this full expression, which covers the whole
        // Config call that reads the pointer.
        Config({(std::string("LOGLEVEL ") + c.word).c_str()});
        EXPECT_EQ(ctx->junkLogLevel, c.level) << c.word;
    }
    EXPECT_TRUE(Logged("Log Level set to MEDIUM"));
    EXPECT_TRUE(Logged("Warning: Log Level in CFG file invalid; setting to high level."));
}

TEST_F(JunkTest, SwitchesAndFlags) {
    // Extra words are treated differently by line: COPYFILEACTIONWITHHEADERS still takes effect
    // with one, STOPPROCESSINGONFIRSTDELETE does not.
    Config({"OUTBOUNDSCANNINGSPAM OFF", "MINWEIGHTZERO on", "XSENDER ON", "XWHITELIST ON", "SWITCHRECIPIENTS ON",
            "COPYFILEACTIONWITHHEADERS ON extra", "ACTIONSONCOPYALL ON", "LOG_OK NONE", "DECODE OFF",
            "SMDOMAINFWD INCOMING", "HIDETESTS SECRET OTHER", "STOPPROCESSINGONFIRSTDELETE ON please"});
    EXPECT_EQ(ctx->scanFlags, kScanIncoming);
    EXPECT_EQ(Globals().minWeightZero.load(), 1);
    // Each header switch adds its own bit, so the second line must not wipe the first.
    EXPECT_EQ(ctx->xHeaderFlags, kXSender | kXWhitelist);
    EXPECT_EQ(ctx->switchRecip, 1);
    EXPECT_EQ(ctx->copyFileWithHeaders, 1);
    EXPECT_EQ(ctx->actionsOnCopyAll, 1);
    EXPECT_EQ(ctx->logJunkOn, 0);
    EXPECT_EQ(Globals().decodeSubjects.load(), 0);
    EXPECT_EQ(ctx->smDomainFwdIncoming, 1);
    // Takes the whole rest of the line, not just the first name.
    EXPECT_EQ(ctx->hideTests, "SECRET OTHER");
    EXPECT_EQ(ctx->stopOnFirstDelete, 0);  // a third word: ignored
    EXPECT_EQ(ctx->testCount, 0);          // setting lines never become tests
}

// Every read of global.CFG publishes all its process-wide switches at once:
// a switch that is no longer in the file goes back to its default, and
// another worker's start never resets them in the middle of a message.
TEST_F(JunkTest, ProcessWideSwitchesArePublishedWhole) {
    dir.Write("Brellum/global.CFG", "MINWEIGHTZERO ON\r\nDOSENDERACTIONS ON\r\nDECODE OFF\r\n");
    ASSERT_EQ(LoadJunkMailConfiguration(*ctx), 1);
    EXPECT_EQ(Globals().minWeightZero.load(), 1);
    EXPECT_EQ(Globals().doSenderActions.load(), 1);
    EXPECT_EQ(Globals().decodeSubjects.load(), 0);
    // Must leave the published switches alone, because another message may be using them at that
    // moment.
    ResetJunkMailLookupSettings();  // another worker starting
    EXPECT_EQ(Globals().doSenderActions.load(), 1);
    // The new file names none of the switches, so the following read has to bring back each
    // default: 0, 0 and, for decoding, 1.
    dir.Write("Brellum/global.CFG", "# edited\r\n");
    // A second context stands for the next message; the switches live outside both, so its read
    // changes them for the whole process.
    auto other = std::make_unique<MessageContext>();
    ASSERT_EQ(LoadJunkMailConfiguration(*other), 1);
    EXPECT_EQ(Globals().minWeightZero.load(), 0);
    EXPECT_EQ(Globals().doSenderActions.load(), 0);
    EXPECT_EQ(Globals().decodeSubjects.load(), 1);
}

TEST_F(JunkTest, EventLogSwitchRegistersTheSourceAndCollectsTheMessagesLines) {
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\BrellumJunkMail";
    // Points the settings store at a folder of the test's own, and must come before the first key
    // lookup.
    ASSERT_TRUE(SetEnvironment("BRELLUM_REGISTRY", dir.Join("registry")));
    ASSERT_FALSE(SettingsStore().KeyExists(key));
    // OFF must neither register the source nor start collecting text.
    Config({"EVENTLOG OFF"});
    EXPECT_FALSE(ctx->eventText);
    EXPECT_FALSE(SettingsStore().KeyExists(key));
    Config({"EVENTLOG ON"});
    EXPECT_TRUE(SettingsStore().KeyExists(key));
    ASSERT_TRUE(ctx->eventText);
    // Goes to the log and, because eventText now exists, into the event's text as well.
    LOG_JUNK(*ctx, 30, "a line for the event");
    std::string ev = ctx->eventText->str();
    // The collected text opens with the message name on a line of its own.
    EXPECT_EQ(ev.substr(0, 3), "M1\n");
    EXPECT_NE(ev.find("a line for the event\n"), std::string::npos);
    // The environment belongs to the process and not to the fixture, so the folder must not stay
    // set for tests that run later.
    SetEnvironment("BRELLUM_REGISTRY", "");
}

TEST_F(JunkTest, TestDefinitionsByType) {
    // The same columns mean different things by type. For external the quoted command is the
    // parameter and the two numbers after it are the weights; externalplus has a word before the
    // command; bitmask puts its mask first, an unused column next, then the weights and an
    // optional quoted word.
    Config({"EXT external \"/usr/bin/check --fast %s\" 7 -3",
            "EXTPLUS externalplus exitcode \"prog a\"",
            "BM bitmask 4 x 6 -2 \"master\"",
            "BMM bitmask \"/bin/bm\"",
            "NH NOHIT SPAMCOP 10 99 99",
            "PLAIN fromfile /etc/list.txt",
            "ODD"});
    TestDefinition& ext = Test("EXT");
    EXPECT_EQ(ext.parameter, "/usr/bin/check --fast %s");
    // This is the third word as split at blanks, so it keeps the opening quote and stops before
    // the first option, while parameter holds the full command without quotes.
    EXPECT_EQ(ext.secondParameter, "\"/usr/bin/check");
    EXPECT_EQ(ext.weight, 7);
    EXPECT_EQ(ext.antiWeight, -3);
    EXPECT_EQ(Test("EXTPLUS").parameter, "prog a");
    EXPECT_EQ(Test("EXTPLUS").secondParameter, "exitcode");
    EXPECT_EQ(Test("BM").parameter, "master");
    EXPECT_EQ(Test("BM").secondParameter, "4");
    EXPECT_EQ(Test("BM").weight, 6);
    EXPECT_EQ(Test("BM").antiWeight, -2);
    EXPECT_TRUE(Logged("Bitmask test BM weighting set to 6 (antiweight -2)"));
    EXPECT_TRUE(Logged("Bitmask master test BMM defined"));
    EXPECT_EQ(Test("NH").parameter, "SPAMCOP");
    EXPECT_EQ(Test("NH").secondParameter, "10");
    // The numbers after the second parameter are not taken as weights for NOHIT, so the 99 does
    // not show up.
    EXPECT_EQ(Test("NH").weight, 0);
    EXPECT_EQ(Test("PLAIN").parameter, "/etc/list.txt");
    // A name by itself still takes a slot, with an empty type; that is why the count below is
    // seven.
    EXPECT_EQ(Test("ODD").testType, "");
    EXPECT_EQ(ctx->testCount, 7);
}

TEST_F(JunkTest, DefaultActionLines) {
    // Kept in a named string because Config is given a pointer into it.
    const std::string copyLine = "CF copyfile " + RootedPath("/var/copies");
    Config({"EARLY warn",  // before the definition: ignored
            "EARLY ip4r zone.example 127.0.0.2 1", "EARLY warn",
            "SUBJ ip4r z 1", "SUBJ subject", "ROUTE ip4r z 1", "ROUTE routeto a@b.example", "ROUTE routeto",
            "CF ip4r z 1", copyLine.c_str(), "HOLDT ip4r z 1", "HOLDT hold spam%DATE%",
            "DR ip4r z 1", "DR delete_recipient", "FOOT ip4r z 1", "FOOT footer", "BAD ip4r z 1", "BAD reject now",
            "BP ip4r z 1", "BP beep 440 100"});
    // Both helpers expect a defined name: FindTestByName returns -1 otherwise, which the cast
    // would turn into a huge index.
    auto code = [&](const char* n) { return ctx->globalActionCode[static_cast<std::size_t>(FindTestByName(*ctx, n))]; };
    auto param = [&](const char* n) {
        return ctx->globalActionParam[static_cast<std::size_t>(FindTestByName(*ctx, n))].str();
    };
    // Nine names are defined. The "EARLY warn" line ahead of its definition must not have become a
    // test as well.
    EXPECT_EQ(ctx->testCount, 9);
    EXPECT_EQ(code("EARLY"), kActionWarn);
    // An action without text gets a default, and its variables stay unexpanded at this stage.
    EXPECT_EQ(param("EARLY"), "X-RBL-Warning: %TESTNAME%: %WARNING%");
    EXPECT_EQ(param("SUBJ"), "SPAM: ");
    EXPECT_EQ(code("ROUTE"), kActionRouteTo);
    EXPECT_EQ(param("ROUTE"), "a@b.example");  // a bare second line keeps the address
    // Joining with an empty name gives the directory its closing separator, which the parser is
    // expected to add too.
    EXPECT_EQ(param("CF"), JoinPath(RootedPath("/var/copies"), ""));
    // Unlike the warning text, the date in a hold name is filled in while the line is read. Only
    // the fixed start is compared, since the rest changes daily.
    EXPECT_EQ(param("HOLDT").substr(0, 4), "spam");
    EXPECT_EQ(param("HOLDT").find("%DATE%"), std::string::npos);
    // The action is refused and the test falls back to doing nothing, with an error in the log.
    EXPECT_EQ(code("DR"), kActionIgnore);
    EXPECT_TRUE(Logged("ERROR ** DELETE_RECIPIENT action for test [DR] in global.CFG is not allowed."));
    EXPECT_EQ(param("FOOT"), "[X-RBL-Warning: %TESTNAME%: %WARNING%]");
    // An unknown action word does not leave the test without one; it becomes a log action.
    EXPECT_EQ(code("BAD"), kActionLog);
    EXPECT_TRUE(Logged("('reject' is not an ACTION)"));
    // Only the first of the two numbers is kept as the parameter.
    EXPECT_EQ(param("BP"), "440");
}

// Test parameters and default action parameters keep what their limits
// allow: a value of exactly that length is whole, a longer one is cut.
TEST_F(JunkTest, ParametersAtTheirLimits) {
    struct Case {
        std::string definition;  // %s stands for the value
        std::string action;      // a default action line for the test, or none
        std::size_t length;
        // Usually the limit itself when the value is too long. Commands are the exception: an
        // overlong one is cut to kTestCommandCut, which has its own constant.
        std::size_t kept;
    } cases[] = {
        {"ip4r %s 127.0.0.2 1", "", kTestWordParamLimit, kTestWordParamLimit},
        {"ip4r %s 127.0.0.2 1", "", kTestWordParamLimit + 1, kTestWordParamLimit},
        {"external nonzero \"%s\" 1 0", "", kTestCommandLimit, kTestCommandLimit},
        {"external nonzero \"%s\" 1 0", "", kTestCommandLimit + 1, kTestCommandCut},
        {"ip4r z 127.0.0.2 1", "routeto", kDefaultAddressParamLimit, kDefaultAddressParamLimit},
        {"ip4r z 127.0.0.2 1", "routeto", kDefaultAddressParamLimit + 1, kDefaultAddressParamLimit},
        {"ip4r z 127.0.0.2 1", "warn", kDefaultTextParamLimit, kDefaultTextParamLimit},
        {"ip4r z 127.0.0.2 1", "warn", kDefaultTextParamLimit + 1, kDefaultTextParamLimit},
        {"ip4r z 127.0.0.2 1", "subject", kDefaultSubjectParamLimit, kDefaultSubjectParamLimit},
        {"ip4r z 127.0.0.2 1", "subject", kDefaultSubjectParamLimit + 1, kDefaultSubjectParamLimit},
        {"ip4r z 127.0.0.2 1", "hold", kDefaultHoldParamLimit, kDefaultHoldParamLimit},
        {"ip4r z 127.0.0.2 1", "hold", kDefaultHoldParamLimit + 1, kDefaultHoldParamLimit},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Every case needs a new name because all share one context, and a line with a known name
        // would be read as a default action.
        const std::string name = "T" + std::to_string(n++);
        SCOPED_TRACE(name + " " + c.definition + " " + c.action);
        const std::string value(c.length, 'v');
        std::string definition = c.definition;
        // Rows that test an action carry no mark, so their definition stays as written and the
        // long value goes into the action line instead.
        if (const std::size_t at = definition.find("%s"); at != std::string::npos) definition.replace(at, 2, value);
        ParseJunkMailLine(*ctx, name + " " + definition);
        const std::size_t i = static_cast<std::size_t>(FindTestByName(*ctx, name.c_str()));
        if (c.action.empty()) {
            EXPECT_EQ(ctx->tests[i].parameter.str(), std::string(c.kept, 'v'));
        } else {
            ParseJunkMailLine(*ctx, name + " " + c.action + " " + value);
            EXPECT_EQ(ctx->globalActionParam[i].str(), std::string(c.kept, 'v'));
        }
    }
}

TEST_F(JunkTest, TestNamesFitTheirField) {
    // One character of the width is not available to the name: with the 63 quoted in the warning,
    // the width is 64, so the first name just fits and the second is one too long.
    const std::string whole(kTestNameWidth - 1, 'n'), longer(kTestNameWidth, 'm');
    ParseJunkMailLine(*ctx, whole + " ip4r z 127.0.0.2 1");
    EXPECT_EQ(ctx->tests[0].name.str(), whole);
    // Has to be checked before the next line, which does cause the warning.
    EXPECT_FALSE(Logged("Warning: test name"));
    ParseJunkMailLine(*ctx, longer + " ip4r z 127.0.0.2 1");
    EXPECT_EQ(ctx->tests[1].name.str(), longer.substr(0, kTestNameWidth - 1));
    // The log shows the name as written, not the cut one.
    EXPECT_TRUE(Logged("Warning: test name " + longer + " is longer than 63 characters; cut"));
}

TEST_F(JunkTest, TableGrowsInStepsOf500) {
    for (int i = 0; i < 501; ++i) {
        ParseJunkMailLine(*ctx, "T" + std::to_string(i) + " ip4r z 127.0.0.2 " + std::to_string(i));
        // Sets an action while the table still has 500 slots, so the checks below can tell whether
        // it survives the growth caused by the 501st test.
        if (i == 3) ParseJunkMailLine(*ctx, "T3 hold box");
    }
    EXPECT_EQ(ctx->testCount, 501);
    EXPECT_EQ(ctx->testSlots, 1000);
    EXPECT_EQ(ctx->tests.size(), 1000u);
    EXPECT_EQ(ctx->globalActionParam.size(), 1000u);
    EXPECT_EQ(ctx->tests[499].weight, 499);
    EXPECT_EQ(ctx->globalActionCode[3], kActionHold);
    EXPECT_EQ(ctx->globalActionParam[3], "box");
    // A slot that exists only since the growth and holds no test must start with the ignore
    // action.
    EXPECT_EQ(ctx->globalActionCode[600], kActionIgnore);
    EXPECT_TRUE(Logged("Maximum number of tests (500) reached; reallocating to 1000"));
}

// A file with more tests than a table may hold keeps its first ones: a longer
// table would be taken for a corrupted one at the first expansion and the
// message would lose every test. Default actions of kept tests still apply.
TEST_F(JunkTest, TestsUpToTheirLimit) {
    const int limit = kTestCountSanityLimit;
    // Exactly full, one line too many and two too many; the last pass is needed to see that the
    // warning is not repeated.
    for (int lines : {limit, limit + 1, limit + 2}) {
        ctx = std::make_unique<MessageContext>();
        // High enough for the parser's messages to reach the log that is searched below.
        ctx->junkLogLevel = 100;
        std::string cfg;
        for (int i = 0; i < lines; ++i) cfg += "T" + std::to_string(i) + " ip4r z 127.0.0.2 " + std::to_string(i) + "\r\n";
        // Follows the refused definitions, so it works only if the parser reads on after the table
        // is full.
        cfg += "T" + std::to_string(limit - 1) + " hold box\r\n";
        // Empties the log, so each pass searches its own messages only.
        dir.Write("junk.log", "");
        dir.Write("Brellum/global.CFG", cfg);
        ASSERT_EQ(LoadJunkMailConfiguration(*ctx), 1);
        EXPECT_EQ(ctx->testCount, limit) << lines;
        EXPECT_EQ(ctx->tests[static_cast<std::size_t>(limit - 1)].weight, limit - 1) << lines;
        EXPECT_EQ(ctx->globalActionCode[static_cast<std::size_t>(limit - 1)], kActionHold) << lines;
        EXPECT_EQ(FindTestByName(*ctx, "T" + std::to_string(limit)), -1) << lines;
        // The expansion is the step that would notice an overlong table and drop it, so the count
        // is compared once more after it.
        EXPECT_EQ(ExpandVariablesText(*ctx, "%TESTNAME%", 100, "test"), "") << lines;
        EXPECT_EQ(ctx->testCount, limit) << lines;
        const std::string log = Log();
        EXPECT_EQ(log.find("nTests corrupted"), std::string::npos) << lines;
        const std::string full = "WARNING: Maximum number of tests (10000) reached.  Later tests will not be processed!";
        const std::size_t at = log.find(full);
        EXPECT_EQ(at != std::string::npos, lines > limit) << lines;
        if (at != std::string::npos) {
            // A second match would mean one warning per refused line.
            EXPECT_EQ(log.find(full, at + 1), std::string::npos) << lines;
        }
        // Gives the large tables back before the next pass creates its own context.
        ReleaseJunkMailTables(*ctx);
    }
}

// A message's tables reuse the memory of an earlier message's, which must not
// show: every slot starts as a fresh one, and a table of more than 500 tests
// grows as before.
TEST_F(JunkTest, TablesOfAnEarlierMessageStartAfresh) {
    // With 600 tests the tables grow to 1000 slots before they are handed back.
    std::string big;
    for (int i = 0; i < 600; ++i) big += "T" + std::to_string(i) + " ip4r z 127.0.0.2 " + std::to_string(i) + " 1\r\n";
    big += "T1 hold box\r\nT2 subject [big]\r\n";
    dir.Write("Brellum/global.CFG", big);
    ASSERT_EQ(LoadJunkMailConfiguration(*ctx), 1);
    ASSERT_EQ(ctx->testCount, 600);
    // Results and per-message actions are not set by any configuration line, so stale values are
    // planted here by hand to show up later if a slot is not reset.
    ctx->testActionCode[1] = kActionDelete;
    ctx->testActionParam[1] = "left over";
    ctx->tests[1].triggered = 1;
    ctx->tests[1].resultText = "left over";
    ReleaseJunkMailTables(*ctx);

    // First a file of two tests, where nearly every slot must look unused, then the big one again,
    // which has to grow past 500 in reused memory.
    for (int round = 0; round < 2; ++round) {
        auto next = std::make_unique<MessageContext>();
        next->junkLogLevel = 100;
        dir.Write("Brellum/global.CFG", round == 0 ? "A ip4r z 127.0.0.2 3 0\r\nB ip4r y\r\n" : big);
        ASSERT_EQ(LoadJunkMailConfiguration(*next), 1);
        const int count = round == 0 ? 2 : 600;
        ASSERT_EQ(next->testCount, count);
        // The earlier message ended with 1000 slots, but a small file must start from 500 again.
        EXPECT_EQ(next->testSlots, round == 0 ? 500 : 1000);
        EXPECT_EQ(next->tests.size(), static_cast<std::size_t>(next->testSlots));
        EXPECT_EQ(next->testActionParam.size(), static_cast<std::size_t>(next->testSlots));
        // Walks all slots and not just the defined ones, since old data beyond the count would
        // surface once more tests are added.
        for (int i = 0; i < next->testSlots; ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            const TestDefinition& t = next->tests[k];
            const bool defined = i < count;
            EXPECT_EQ(t.triggered, 0) << i;
            EXPECT_TRUE(t.resultText.empty()) << i;
            EXPECT_EQ(next->testActionCode[k], kActionIgnore) << i;
            EXPECT_TRUE(next->testActionParam[k].empty()) << i;
            // Names, weights and default actions come from the file, so they can be compared with
            // empty values only past the last defined test.
            if (!defined) {
                EXPECT_TRUE(t.name.empty()) << i;
                EXPECT_EQ(t.weight, 0) << i;
                EXPECT_EQ(next->globalActionCode[k], kActionIgnore) << i;
                EXPECT_TRUE(next->globalActionParam[k].empty()) << i;
            }
        }
        if (round == 0) {
            EXPECT_EQ(next->tests[0].weight, 3);
            EXPECT_EQ(next->tests[1].name, "B");
            // Slot 1 held the hold action of T1 in the big file; B has no action line and must not
            // inherit it.
            EXPECT_EQ(next->globalActionCode[1], kActionIgnore);
        } else {
            EXPECT_EQ(next->tests[599].weight, 599);
            EXPECT_EQ(next->globalActionCode[1], kActionHold);
            EXPECT_EQ(next->globalActionParam[2], "[big]");
            // The lines gathered for this context have to be written out before the log can be
            // searched for them.
            FlushJunkLog(*next);
            EXPECT_TRUE(Logged("Maximum number of tests (500) reached; reallocating to 1000"));
        }
        ReleaseJunkMailTables(*next);
        EXPECT_EQ(next->testCount, 0);
    }
}

TEST_F(JunkTest, WhitelistEntriesKeepTheFirst200) {
    Config({"WHITELIST from friend@example.com", "WHITELIST subject hello   world", "WHITELIST bogus x",
            "WHITELIST habeas"});
    // Three of four lines count, as the unknown kind is logged and takes no slot.
    EXPECT_EQ(ctx->whitelistCount, 3);
    EXPECT_EQ(ctx->whitelists[0].kind, 1);
    EXPECT_EQ(ctx->whitelists[1].kind, 9);
    // Runs of blanks inside the value shrink to one.
    EXPECT_EQ(ctx->whitelists[1].value, "hello world");
    EXPECT_EQ(ctx->whitelists[2].kind, 6);
    EXPECT_TRUE(Logged("Invalid WHITELIST type: bogus"));
    for (int i = 3; i < 205; ++i) ParseJunkMailLine(*ctx, "WHITELIST ip 10.0.0." + std::to_string(i));
    EXPECT_EQ(ctx->whitelistCount, 200);
    EXPECT_EQ(ctx->whitelists[0].value, "friend@example.com");
    EXPECT_EQ(ctx->whitelists[199].value, "10.0.0.199");
    EXPECT_TRUE(Logged("WARNING: Max whitelists hit.  Some whitelists will not be processed!"));
}

TEST_F(JunkTest, ExtraHeadersAndBypassList) {
    Config({"XINHEADER X-Scanned: yes", "XINHEADER no colon here", "XOUTHEADER X-Out: 1", "XINHEADER X-Two: 2"});
    // Accepted lines are joined in file order, each with its own line end; the one without a colon
    // leaves no gap.
    EXPECT_EQ(ctx->xInHeader, "X-Scanned: yes\r\nX-Two: 2\r\n");
    EXPECT_EQ(ctx->xOutHeader, "X-Out: 1\r\n");
    EXPECT_TRUE(Logged("Invalid XINHEADER: no colon here"));
    for (int i = 0; i < 100; ++i) ParseJunkMailLine(*ctx, "IPBYPASS 192.0.2." + std::to_string(i) + " gateway");
    // The hundred lines run from .0 to .99 and 99 are kept, so index 98 holds .98 and the line for
    // .99 is refused. The word after the address is not stored.
    EXPECT_EQ(ctx->ipBypassCount, 99);
    EXPECT_EQ(ctx->ipBypass[98], "192.0.2.98");
    EXPECT_TRUE(Logged("Maximum number of IPBYPASS lines reached"));
}

// An XINHEADER line is added, with its line end, while the block stays
// within its width; one that would pass it is refused and logged.
TEST_F(JunkTest, ExtraHeaderBlockUpToItsWidth) {
    // The usable length is one below the width.
    const std::size_t room = kHeaderLinesWidth - 1;
    const std::string filler = "X-A: " + std::string(995, 'a');  // 1002 characters with its line end
    // Three filler lines take 3 * 1002 = 3006 characters and the last line end takes 2. The first
    // length therefore fills the block exactly, and the second would pass it by one.
    for (std::size_t last : {room - 3 * 1002 - 2, room - 3 * 1002 - 1}) {
        SCOPED_TRACE(last);
        ctx = std::make_unique<MessageContext>();
        ctx->messageName = "M1";
        ctx->junkLogLevel = 100;
        for (int i = 0; i < 3; ++i) ParseJunkMailLine(*ctx, "XINHEADER " + filler);
        // The name, colon and blank make up 5 characters of the wanted length.
        const std::string lastLine = "X-B: " + std::string(last - 5, 'b');
        ParseJunkMailLine(*ctx, "XINHEADER " + lastLine);
        const bool fits = last + 2 + 3 * 1002 <= room;
        // A refused line is left out whole, so the block stays at 3006 and is not filled with a
        // part of it.
        EXPECT_EQ(ctx->xInHeader.size(), fits ? room : 3 * 1002);
        EXPECT_EQ(Logged("XINHEADER: no room left for X-B: "), !fits);
    }
}

TEST_F(JunkTest, LogFileWithDateMarks) {
    Config({"LOGFILE logs/brl####.log"});
    LocalTime t = GetLocalTime();
    // Four marks become month and day, two digits each, so 5 March gives brl0305.log. A relative
    // path is placed below the test's directory.
    EXPECT_EQ(Globals().junkLogPath.str(),
              JoinPath(dir.path(), FormatString("logs/brl%-2.2d%-2.2d.log", t.month, t.day)));
    const std::string logLine = "LOGFILE " + RootedPath("/var/log/b########.log");
    Config({logLine.c_str()});
    // Eight marks add the year after month and day: 5 March 2024 gives b03052024.log. A rooted
    // path is used as it stands.
    EXPECT_EQ(Globals().junkLogPath.str(),
              RootedPath(FormatString("/var/log/b%-2.2d%-2.2d%d.log", t.month, t.day, t.year)));
}
