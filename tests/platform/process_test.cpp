/*
 * Checks how a command line is split into arguments and how child programs are started, timed out
 * and counted. RunProcessTest passes a mode and the path of an output file through the
 * environment; ChildMode in the started copy acts on them, and the parent reads the report once
 * RunProcess returns. Where just a process that stays alive is needed, a stub program run with
 * "hold" takes the copy's place.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "text/text.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace {

// The test program is its own child: with BRELLUM_TEST_CHILD set it does the
// child's part before the tests start and ends.
void WriteOut(const std::string& text) {
    const char* out = std::getenv("BRELLUM_TEST_OUT");
    // Written whole or not at all, as the parent may kill this process at any time.
    if (out) WriteFileAtomic(out, text);
}

// Acts in the constructor of a global object, before main. A mode that is not known ends with 99,
// so a misspelt one cannot start the whole test suite in the child.
struct ChildMode {
    ChildMode() {
        const char* mode = std::getenv("BRELLUM_TEST_CHILD");
        if (!mode) return;
        std::string m(mode);
        std::string args = std::filesystem::current_path().string();
        args.push_back('\0');
        const char* extra = std::getenv("BRELLUM_TEST_EXTRA");
        args += extra ? extra : "(unset)";
        // Everything after the program name, exactly as received.
        const std::vector<std::string> received = OwnArguments();
        if (m == "args") {
            for (const std::string& a : received) {
                // NUL separates the parts because no argument can contain one. The last part is
                // closed as well, or Received would lose an empty final argument.
                args.push_back('\0');
                args += a;
            }
            args.push_back('\0');
            WriteOut(args);
            std::_Exit(0);
        }
        if (m == "exit") std::_Exit(received.empty() ? 98 : std::atoi(received[0].c_str()));
        if (m == "tree") {
            // The id is reported before the long sleep, so the parent can look for the grandchild
            // after the time-out.
            int grandchild = StartChild({StubPath(), "hold", "120"});
            WriteOut(std::to_string(grandchild));
            SleepMs(120000);
            std::_Exit(0);
        }
        std::_Exit(99);
    }
} childMode;

std::vector<std::string> Received(const std::string& out) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : out) {
        if (c == '\0') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}


TEST(SplitCommandLine, WindowsRuntimeRules) {
    // Backslashes are special just before a quote: each pair gives one, and an odd one left over
    // makes the quote literal. So a\\\"b gives a\"b, a\\\\"b c" gives a\\b c, and a\\\b stays as
    // it is. Two quotes in a row inside a quoted part give one quote.
    struct Case {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {R"(prog "a b c" d e)", {"prog", "a b c", "d", "e"}},
        {R"(prog "ab\"c" "\\" d)", {"prog", "ab\"c", "\\", "d"}},
        {R"(prog a\\\b d"e f"g h)", {"prog", "a\\\\\\b", "de fg", "h"}},
        {R"(prog a\\\"b c d)", {"prog", "a\\\"b", "c", "d"}},
        {R"(prog a\\\\"b c" d e)", {"prog", "a\\\\b c", "d", "e"}},
        {R"(prog "a""b" x)", {"prog", "a\"b", "x"}},
        {"prog \"\" \t x  ", {"prog", "", "x"}},
        {R"("/opt/my scanner/scan" -q "C:\dir\")", {"/opt/my scanner/scan", "-q", "C:\\dir\""}},
        {R"(C:\tools\scan.exe /s)", {"C:\\tools\\scan.exe", "/s"}},
        {"   ", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

class RunProcessTest : public ::testing::Test {
protected:
    std::vector<std::string> Env(const char* mode) {
        return {std::string("BRELLUM_TEST_CHILD=") + mode, "BRELLUM_TEST_OUT=" + dir.Join("out")};
    }
    TempDir dir;
    std::string self = CurrentProgramPath();
};

TEST_F(RunProcessTest, ExitCodes) {
    for (int code : {0, 3, 255}) {
        int exitCode = -1;
        EXPECT_EQ(RunProcess({self, std::to_string(code)}, "", Env("exit"), 60000, exitCode), kRunExited);
        EXPECT_EQ(exitCode, code);
    }
}

TEST_F(RunProcessTest, MissingProgramIsNotStarted) {
    int exitCode = 0;
    // Spelled out as a vector, since a single braced string could also be taken as a command line.
    EXPECT_EQ(RunProcess(std::vector<std::string>{dir.Join("no-such-program")}, "", {}, 1000, exitCode), kRunNotStarted);
    EXPECT_EQ(RunProcess(std::string_view("  "), "", {}, 1000, exitCode), kRunNotStarted);
}

TEST_F(RunProcessTest, ArgumentsArriveUnchangedAndNoShellRuns) {
    // A shell would act on such text: $(touch PWNED) would leave a file in the working folder,
    // which is looked for below.
    std::vector<std::string> args = {"a b", "q\"uote", "back\\slash\\", "", "*", "$(touch PWNED)", ";", "|", "x&y"};
    std::vector<std::string> argv = {self};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = Env("args");
    env.push_back("BRELLUM_TEST_EXTRA=from the caller");
    int exitCode = -1;
    ASSERT_EQ(RunProcess(argv, dir.path(), env, 60000, exitCode), kRunExited);
    EXPECT_EQ(exitCode, 0);
    std::vector<std::string> got = Received(dir.Read("out"));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(std::filesystem::canonical(got[0]), std::filesystem::canonical(dir.path()));
    EXPECT_EQ(got[1], "from the caller");
    got.erase(got.begin(), got.begin() + 2);
    EXPECT_EQ(got, args);
    EXPECT_FALSE(FileExists(dir.Join("PWNED")));

    // The same through a command line.
    DeleteFile(dir.Join("out"));
    // Unquoted, $(touch PWNED) breaks at its space into two plain arguments. The extra variable is
    // not passed this time and must not linger from the first run.
    std::string line = "\"" + self + "\" \"a b\" \"q\\\"uote\" $(touch PWNED) ;rm *";
    ASSERT_EQ(RunProcess(line, dir.path(), Env("args"), 60000, exitCode), kRunExited);
    got = Received(dir.Read("out"));
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1], "(unset)");
    got.erase(got.begin(), got.begin() + 2);
    EXPECT_EQ(got, (std::vector<std::string>{"a b", "q\"uote", "$(touch", "PWNED)", ";rm", "*"}));
    EXPECT_FALSE(FileExists(dir.Join("PWNED")));
}

TEST_F(RunProcessTest, TimeOutKillsChildAndGrandchild) {
    int exitCode = -1;
    std::int64_t start = TickMs();
    // Generous: the child is this test program started again, slow under sanitizers on a loaded machine.
    EXPECT_EQ(RunProcess(std::vector<std::string>{self}, "", Env("tree"), 6000, exitCode), kRunTimedOut);
    // The child sleeps for 120 s, so an end within 60 s shows that it was killed, not waited for.
    EXPECT_LT(TickMs() - start, 60000);
    EXPECT_EQ(exitCode, TimedOutExitCode());
    std::string grandchild = dir.Read("out");
    ASSERT_FALSE(grandchild.empty());
    bool gone = false;
    // The kill may take a moment to show, so this asks up to 1000 times, 10 ms apart.
    for (int i = 0; i < 1000 && !(gone = !ProcessRunning(ParseInt(grandchild))); ++i) SleepMs(10);
    EXPECT_TRUE(gone) << "grandchild " << grandchild << " still runs";
}

TEST_F(RunProcessTest, CountsRunningCopiesWithoutCase) {
    // A name of our own, so that other tests running at the same time do not count.
    std::string name = "BrSl" + dir.path().substr(dir.path().size() - 6) + ".exe";
    std::string link = dir.Join(name);
    ASSERT_TRUE(CopyFileNoOverwrite(StubPath(), link));
    MakeExecutable(link);
    EXPECT_EQ(CountRunningProcesses(name), 0);

    std::thread runners[2];
    for (auto& t : runners)
        t = std::thread([&] {
            int exitCode = -1;
            RunProcess({link, "hold", "8"}, "", {}, 120000, exitCode);
        });
    int seen = 0;
    for (int i = 0; i < 700 && seen < 2; ++i) {
        // Both copies must be seen in one count. The folder and the capitals in the query must not
        // matter.
        seen = CountRunningProcesses("/some/folder/" + ToUpper(name));
        if (seen < 2) SleepMs(10);
    }
    for (auto& t : runners) t.join();
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(CountRunningProcesses(name), 0);
}

}  // namespace
