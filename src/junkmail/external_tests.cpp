// External test programs. The configured command line is split into words
// before the template variables are expanded in each word, and the program
// is started without a shell: a value from the message (a subject holding
// "; rm" or "$(...)") reaches the program as one plain argument.
#include "junkmail/external_tests.h"

#include <cerrno>
#include <string>
#include <vector>

#include "actions/variables.h"
#include "platform/process.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/text.h"

namespace {


// Runs the program configured for a test and turns its exit code into a verdict on the message.
// Both entry points go through RunProgram, which expands the command, starts it or reuses an
// earlier result, and leaves the code in the test's cachedExitCode. ctx.programRuns remembers
// which commands ran, and only tests with a lower index are searched, so reuse depends on tests
// being evaluated in index order. RunExternalTest applies a rule to the code, while
// RunBitmaskMaster spreads its bits over the tests that follow.
TestDefinition& TestAt(MessageContext& ctx, int i) { return ctx.tests[static_cast<std::size_t>(i)]; }

// The argument vector of a test's program: the configured words, each
// expanded on its own, and the data file's path.
std::vector<std::string> ProgramArguments(MessageContext& ctx, const TestDefinition& t, const char* tag) {
    std::vector<std::string> argv;
    for (const std::string& word : SplitCommandLine(t.parameter.view()))
        argv.push_back(ExpandVariablesText(ctx, word, kExternalWordCapacity, tag));
    // Added only to a real command, so an empty vector still tells RunProgram that there is
    // nothing to start.
    if (!argv.empty()) argv.push_back(ctx.dataPath.str());
    return argv;
}

// The joined text serves the logs and the comparison with earlier commands; the process itself is
// started from the vector.
std::string JoinWords(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& w : argv) {
        if (!text.empty()) text += ' ';
        text += w;
    }
    return text;
}

// Runs the test's program, or takes the exit code of an earlier test of this
// message that ran the very same command. Sets and returns cachedExitCode.
int RunProgram(MessageContext& ctx, int testIndex, bool master) {
    TestDefinition& t = TestAt(ctx, testIndex);
    const std::vector<std::string> argv = ProgramArguments(ctx, t, master ? "JM-Bitmask2" : "JM-External2");
    const std::string command = JoinWords(argv);
    // Makes room for every test before any index is used below; existing entries are kept.
    if (ctx.programRuns.size() < static_cast<std::size_t>(ctx.testCount)) ctx.programRuns.resize(static_cast<std::size_t>(ctx.testCount));
    for (int i = 0; i < testIndex; ++i) {
        const ProgramRun& earlier = ctx.programRuns[static_cast<std::size_t>(i)];
        // A test whose program could not be started has ran unset, so a later test with the same
        // command tries again.
        if (!earlier.ran || earlier.command != command) continue;
        t.cachedExitCode = TestAt(ctx, i).cachedExitCode;
        LOG_JUNK(ctx, 100, master ? "%s: Bitmask master test using cached exit code of %d [from %s]."
                                  : "%s: External test using cached exit code of %d [from %s].", t.name.c_str(), t.cachedExitCode, TestAt(ctx, i).name.c_str());
        return t.cachedExitCode;
    }

    int exitCode = 0;
    // The setting is in seconds: 30 becomes 30000.
    const int timeoutMs = Globals().externalTimeout * 1000;
    const int r = argv.empty() ? kRunNotStarted : RunProcess(argv, "", {}, timeoutMs, exitCode);
    if (r == kRunNotStarted) {
        // With an empty command no start was tried, so errno would be left over from something
        // else and 0 is logged.
        LOG_JUNK(ctx, 10, master ? "Error %d starting bitmask master program [%.500s]." : "Error %d starting external program [%.500s].", argv.empty() ? 0 : errno, command.c_str());
        t.cachedExitCode = 0;
        return 0;
    }
    LOG_JUNK(ctx, 100, master ? "%s: Bitmask master program started: %.500s" : "%s: External program started: %.500s", t.name.c_str(), command.c_str());
    // Recorded before the outcome is examined, so a program that timed out also counts as run and
    // later tests with its command take 0 without waiting again.
    ProgramRun& run = ctx.programRuns[static_cast<std::size_t>(testIndex)];
    run.ran = 1;
    run.command = command;
    if (r == kRunTimedOut) {
        // RunProcess has killed and reaped the program's whole group.
        LOG_JUNK(ctx, 10, master ? kBitmaskTimeoutLog : kExternalTimeoutLog, command.c_str());
        LOG_JUNK(ctx, 10, master ? "Couldn't get bitmask master program exit code" : "Couldn't get external program exit code");
        exitCode = 0;
    } else if (exitCode < 0) {
        // A negative value means that no exit code could be had; it becomes 0, as after a timeout.
        LOG_JUNK(ctx, 10, master ? "Couldn't get bitmask master program exit code" : "Couldn't get external program exit code");
        exitCode = 0;
    }
    t.cachedExitCode = exitCode;
    LOG_JUNK(ctx, 100, master ? "%s: Bitmask master program reports exit code of %d" : "%s: External program reports exit code of %d", t.name.c_str(), exitCode);
    return exitCode;
}

// Tells a rule that names an exact exit code from the keyword and comparison forms; an empty rule
// gives false.
bool StartsWithDigit(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

}  // namespace

bool IsBitmaskMaster(MessageContext& ctx, int testIndex) {
    return ParseInt(TestAt(ctx, testIndex).secondParameter.view()) == 0;
}

// The rule in secondParameter picks one comparison. A rule of no known form never fires, though
// the program has still run.
void RunExternalTest(MessageContext& ctx, int testIndex) {
    const int code = RunProgram(ctx, testIndex, false);
    TestDefinition& t = TestAt(ctx, testIndex);
    const std::string_view rule = t.secondParameter.view();
    bool fires = false;
    if (StartsWithNoCase(rule, "nonzero")) {
        fires = code != 0;
        if (fires) LOG_JUNK(ctx, 100, "External program triggered spam (1).");
    } else if (StartsWithNoCase(rule, "weight")) {
        // The exit code is added to the test's own weight, limited instead of overflowing: weight
        // 5 and code 3 give 8.
        t.weight = AddSaturated(t.weight, code);
        fires = code != 0;
    } else if (!rule.empty() && rule[0] == '>') {
        // The limit itself does not fire: with ">5", code 6 does and 5 does not.
        fires = code > ParseInt(rule.substr(1));
    } else if (!rule.empty() && rule[0] == '<') {
        fires = code < ParseInt(rule.substr(1));
    } else if (StartsWithDigit(rule)) {
        // Only the exact code fires: rule "5" needs exit code 5.
        fires = code == ParseInt(rule);
        if (fires) {
            LOG_JUNK(ctx, 100, "External program triggered spam (2) [%s*%d*%d].", t.secondParameter.c_str(),
                     ParseInt(rule.substr(1)), code);
        }
    }
    if (fires) {
        t.triggered = 1;
        t.resultText.format("Message failed %s: %d.", t.name.c_str(), code);
    }
    // Independent of the rule above, so exit code 1 whitelists the message whether or not the test
    // also fired.
    if (EqualsNoCase(t.testType.view(), "externalplus") && code == 1) {
        LOG_JUNK(ctx, 100, "Whitelisting E-mail per externalplus program");
        ctx.whitelisted = 1;
        ctx.whitelistReason = "Whitelisting E-mail per externalplus program";
    }
}

void RunBitmaskMaster(MessageContext& ctx, int testIndex) {
    if (!IsBitmaskMaster(ctx, testIndex)) return;
    const int code = RunProgram(ctx, testIndex, true);
    const std::string master = TestAt(ctx, testIndex).name.str();
    // Members are the unbroken run of tests right after the master whose parameter is its name;
    // the first other test ends the run. With code 0 no bit can match, so the loop is not entered.
    for (int i = testIndex + 1; i < ctx.testCount && code != 0; ++i) {
        TestDefinition& m = TestAt(ctx, i);
        if (!EqualsNoCase(m.parameter.view(), master)) break;
        // With exit code 6, members of value 2 and 4 fire and one of value 1 does not. A member of
        // value 3 fires with a hit of 2, the bits they share.
        const int hit = ParseInt(m.secondParameter.view()) & code;
        if (hit == 0) continue;
        m.triggered = 1;
        m.resultText.format("Message failed %s: %d", m.name.c_str(), hit);
        LOG_JUNK(ctx, 100, "Bitmask test %s triggered %s weight %d", master.c_str(), m.name.c_str(), m.weight);
    }
}
