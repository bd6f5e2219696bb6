// External test programs run on the message: stand-in programs written by
// the tests (support/programs.h: StubProgram), started without a shell.
#include <sstream>
#include <string>
#include <vector>

#include "junkmail/delegated_tests.h"
#include "junkmail/junk_fixture.h"
#include "platform/clock.h"
#include "support/programs.h"
#include "text/limits.h"

namespace {

// Each case defines tests whose program is a stub, runs them and reads back two things: the
// results in the context, and the line that each run of the stub leaves in runs.txt. Counting
// those lines tells a program that ran from an exit code that was reused.
class ExternalTest : public JunkTest {
protected:
    void SetUp() override {
        JunkTest::SetUp();
        // Writes each argument as "[arg]" to the file named by the first one
        // and exits with the second.
        script = StubProgram(dir.path(), "prog", "argline $1\nexit $2\n");
        runs = dir.Join("runs.txt");
        ctx->dataPath = dir.Write("M1.eml", "Subject: x\r\n\r\nbody\r\n");
    }
    // The command of a program that exits with code; tag keeps commands apart.
    std::string Program(int code, const std::string& tag = "") const {
        // The data file's path is not part of this; it is added when the program is started. Exit
        // codes are reused by command, so a tag is what makes two programs with the same code run
        // separately.
        return script + " " + runs + " " + std::to_string(code) + (tag.empty() ? "" : " " + tag);
    }
    void Define(const std::string& line) { ParseJunkMailLine(*ctx, NormalizeConfigLine(line)); }
    void RunAll() {
        // Runs in the order of definition, on which the reuse of exit codes and the bitmask groups
        // depend.
        for (int i = 0; i < ctx->testCount; ++i) RunDelegatedTest(*ctx, i);
    }
    std::vector<std::string> Runs() {
        std::vector<std::string> lines;
        std::istringstream in(dir.Read("runs.txt"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::string script, runs;
};

}  // namespace

TEST_F(ExternalTest, ExitCodesAgainstTheRules) {
    // The comparisons are strict: >3 fires on 4 and not on 3, <3 on 2 and not on 3. The word other
    // is no known rule and does not fire on 7, though the exit code is still kept.
    struct Case {
        const char* rule;
        int code;
        int fires;
    } cases[] = {
        {"nonzero", 0, 0}, {"nonzero", 3, 1}, {">3", 4, 1}, {">3", 3, 0}, {"<3", 2, 1}, {"<3", 3, 0},
        {"5", 5, 1},       {"5", 4, 0},       {"weight", 4, 1}, {"weight", 0, 0}, {"other", 7, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A tag of its own for each row rules out reuse, so eleven rows give eleven runs.
        const std::string tag = std::to_string(n++);
        Define("T" + tag + " external " + c.rule + " \"" + Program(c.code, tag) + "\" 10 -1");
    }
    RunAll();
    n = 0;
    for (const Case& c : cases) {
        const std::string name = "T" + std::to_string(n++);
        TestDefinition& t = Test(name.c_str());
        EXPECT_EQ(t.triggered, c.fires) << name << " " << c.rule << " " << c.code;
        EXPECT_EQ(t.cachedExitCode, c.code) << name;
        if (c.fires) {
            EXPECT_EQ(t.resultText, "Message failed " + name + ": " + std::to_string(c.code) + ".");
        }
    }
    // The weight rule adds the exit code to the test's weight, also when it is 0.
    EXPECT_EQ(Test("T8").weight, 14);
    // T8 is the weight rule with code 4, so 10 + 4; T9 is the same rule with code 0, which adds
    // nothing and does not fire.
    EXPECT_EQ(Test("T9").weight, 10);
    ASSERT_EQ(Runs().size(), 11u);
    EXPECT_TRUE(Logged("External program triggered spam (1)."));
    EXPECT_TRUE(Logged("External program triggered spam (2) [5*0*5]."));
    EXPECT_TRUE(Logged("T1: External program reports exit code of 3"));
    // The program gets the data file's path as its last argument.
    EXPECT_NE(Runs()[0].find("[" + ctx->dataPath.str() + "]"), std::string::npos);
}

TEST_F(ExternalTest, SameCommandRunsOnceAndEachRuleJudgesTheCode) {
    // One run gives the code 4 to all three tests: nonzero and >3 fire, <2 does not.
    Define("A external nonzero \"" + Program(4) + "\" 3");
    Define("B external <2 \"" + Program(4) + "\" 3");
    Define("C external >3 \"" + Program(4) + "\" 3");
    // A program that could not be started leaves no code to reuse.
    Define("D external nonzero \"/nonexistent/prog\" 3");
    Define("E external nonzero \"/nonexistent/prog\" 3");
    RunAll();
    EXPECT_EQ(Runs().size(), 1u);
    EXPECT_EQ(Test("A").triggered, 1);
    EXPECT_EQ(Test("B").triggered, 0);
    EXPECT_EQ(Test("C").triggered, 1);
    EXPECT_EQ(Test("B").cachedExitCode, 4);
    EXPECT_TRUE(Logged("B: External test using cached exit code of 4 [from A]."));
    EXPECT_TRUE(Logged("C: External test using cached exit code of 4 [from A]."));
    EXPECT_FALSE(Logged("E: External test using cached exit code"));
    const std::string log = Log();
    const std::string startError = "starting external program [/nonexistent/prog " + ctx->dataPath.str() + "].";
    const std::size_t first = log.find(startError);
    // The case has to stop here on a miss: npos + 1 wraps to 0, and the search below would start
    // again from the beginning.
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(startError, first + 1), std::string::npos);
    EXPECT_EQ(Test("D").triggered, 0);
}

TEST_F(ExternalTest, ExternalPlusExitOneWhitelists) {
    // Exit code 1 whitelists the message although the rule asks for more than 5, and the test
    // itself does not fire.
    Define("P externalplus >5 \"" + Program(1) + "\" 3");
    RunAll();
    EXPECT_EQ(Test("P").triggered, 0);
    EXPECT_EQ(ctx->whitelisted, 1);
    EXPECT_EQ(ctx->whitelistReason, "Whitelisting E-mail per externalplus program");
    EXPECT_TRUE(Logged("Whitelisting E-mail per externalplus program"));

    // A new context, so that neither the whitelisting nor the earlier P carries over. Its data
    // path and log level have to be set by hand.
    auto other = std::make_unique<MessageContext>();
    std::swap(ctx, other);
    ctx->dataPath = other->dataPath;
    ctx->junkLogLevel = 100;
    Define("P externalplus nonzero \"" + Program(2) + "\" 3");
    RunAll();
    EXPECT_EQ(Test("P").triggered, 1);
    EXPECT_EQ(ctx->whitelisted, 0);
}

TEST_F(ExternalTest, BitmaskMasterJudgesTheMembersAfterIt) {
    // 6 is 4 + 2, so M2 and M4 fire and M1 does not. The master's name is matched without regard
    // to case. The group ends at the first test that is not a member: LATE asks for a bit that is
    // set, but it stands after OTHER and does not fire.
    Define("MASTER bitmask 0 \"" + Program(6) + "\"");
    Define("M2 bitmask 2 \"MASTER\" 5 0");
    Define("M4 bitmask 4 \"master\" 7 0");
    Define("M1 bitmask 1 \"MASTER\" 9 0");
    Define("OTHER hour 0 23");
    Define("LATE bitmask 4 \"MASTER\" 3 0");
    // A second master with the same command takes the code from an external test.
    Define("EXT external nonzero \"" + Program(6, "x") + "\"");
    // The tag x makes this command differ from MASTER's, so EXT runs its program and AGAIN reuses
    // that code: two runs in all.
    Define("AGAIN bitmask 0 \"" + Program(6, "x") + "\"");
    Define("A2 bitmask 2 \"AGAIN\" 1 0");
    RunAll();
    EXPECT_EQ(Test("MASTER").triggered, 0);
    EXPECT_EQ(Test("M2").triggered, 1);
    EXPECT_EQ(Test("M2").resultText, "Message failed M2: 2");
    EXPECT_EQ(Test("M4").triggered, 1);
    EXPECT_EQ(Test("M1").triggered, 0);
    EXPECT_EQ(Test("LATE").triggered, 0);
    EXPECT_TRUE(Logged("Bitmask test MASTER triggered M4 weight 7"));
    EXPECT_TRUE(Logged("MASTER: Bitmask master program reports exit code of 6"));
    EXPECT_TRUE(Logged("AGAIN: Bitmask master test using cached exit code of 6 [from EXT]."));
    EXPECT_EQ(Test("A2").triggered, 1);
    EXPECT_EQ(Runs().size(), 2u);
}

TEST_F(ExternalTest, MessageTextReachesTheProgramAsOnePlainArgument) {
    const std::string x = dir.Join("x"), y = dir.Join("y");
    // A shell would run the touch commands in this text and so create x and y. The blanks, the
    // quote and the bar have to arrive inside a single argument, so the expanded text must not be
    // split into words again.
    ctx->subject = "; touch " + x + " $(touch " + y + ") `touch " + y + "` | a\"b";
    Define("INJ external nonzero \"" + script + " " + runs + " 0 %SUBJECT%\"");
    RunAll();
    ASSERT_EQ(Runs().size(), 1u);
    EXPECT_NE(Runs()[0].find("[" + ctx->subject.str() + "]"), std::string::npos) << Runs()[0];
    EXPECT_FALSE(FileExists(x));
    EXPECT_FALSE(FileExists(y));
}

// A word of the command line keeps 4095 characters after expansion: eight
// subjects of 511 characters and a word of 7 or 8 more.
TEST_F(ExternalTest, AnExpandedWordIsCutAtItsCapacity) {
    ctx->subject = std::string(510, 's') + "z";
    std::string subjects;
    for (int i = 0; i < 8; ++i) subjects += ctx->subject.str();
    // Eight subjects of 511 are 4088 characters: 7 more make 4095 and fit, 8 more make 4096 and
    // cost the last one, the z that ends the subject.
    for (std::size_t prefix : {kExternalWordCapacity - 1 - subjects.size(), kExternalWordCapacity - subjects.size()}) {
        SCOPED_TRACE(prefix);
        DeleteFile(runs);
        // Drops the definition of the previous pass. With the runs file deleted too, each pass
        // must leave exactly one line.
        ctx->testCount = 0;
        const std::string word = std::string(prefix, 'p');
        Define("LONG external nonzero \"" + script + " " + runs + " 0 " + word +
               "%SUBJECT%%SUBJECT%%SUBJECT%%SUBJECT%%SUBJECT%%SUBJECT%%SUBJECT%%SUBJECT%\"");
        RunAll();
        ASSERT_EQ(Runs().size(), 1u);
        const std::string expanded = (word + subjects).substr(0, kExternalWordCapacity - 1);
        EXPECT_NE(Runs()[0].find("[" + expanded + "][" + ctx->dataPath.str() + "]"), std::string::npos);
    }
}

TEST_F(ExternalTest, ProgramThatOutlivesTheLimitIsKilledWithItsChildren) {
    Globals().externalTimeout = 2;  // 300 seconds in service
    const std::string pidFile = dir.Join("child.pid");
    // The program and its child would both last 60 seconds, so the exit code 9 must not turn up in
    // the result.
    const std::string slow = StubProgram(dir.path(), "slow", "child " + pidFile + " 60\nsleep 60\nexit 9\n");
    Define("SLOW external nonzero \"" + slow + "\"");
    const std::int64_t start = TickMs();
    RunAll();
    // Well above the limit of 2 seconds to allow for a busy machine, yet half of the 60 the
    // program sleeps, so waiting for it to end would fail here.
    EXPECT_LT(TickMs() - start, 30000);
    EXPECT_EQ(Test("SLOW").triggered, 0);
    EXPECT_EQ(Test("SLOW").cachedExitCode, 0);
    EXPECT_TRUE(Logged("ERROR: External program " + slow + " " + ctx->dataPath.str() +
                       " didn't finish quick enough; terminating."));
    EXPECT_TRUE(Logged("Couldn't get external program exit code"));
    // The program's own child went with it (gone, or a zombie waiting for its reaper).
    const int pid = ParseInt(dir.Read("child.pid"));
    // Without a pid the child was not seen to start, and the check that it is gone would prove
    // nothing.
    ASSERT_GT(pid, 0);
    // A killed process may take a moment to go.
    for (int i = 0; i < 100 && ProcessRunning(pid); ++i) SleepMs(100);
    EXPECT_FALSE(ProcessRunning(pid));
}

TEST_F(ExternalTest, RunnerRunsTheProgramAndCountsItsWeight) {
    Define("EXT external nonzero \"" + Program(3) + "\" 5 -1");
    RunJunkMailTests(*ctx);
    EXPECT_EQ(Test("EXT").triggered, 1);
    // The fired test adds the first number of its line, 5, and not the -1.
    EXPECT_EQ(ctx->totalWeight, 5);
    EXPECT_TRUE(Logged("Finished Final Test #0: EXT [external]"));
}
