/*
 * Starts programs with posix_spawn, watches them through /proc and stops them with signals.
 * StartBackground makes its program the leader of a new process group, and StopBackground depends
 * on that when it signals the negative process id to reach the whole group. StopBackground also
 * reaps the program, so it is the last call for a process id. StartChild leaves its program in our
 * own group instead.
 */
#include "support/programs.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/fs.h"

extern char** environ;

std::string RunTool(const std::vector<std::string>& argv, const std::string& inputPath, const std::string& outPath,
                    int* status) {
    return RunProgram(argv, inputPath, outPath, status);
}

bool HaveTool(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (FileExists(std::string(dir) + name)) return true;
    return false;
}

void MakeExecutable(const std::string& path) { ::chmod(path.c_str(), 0755); }

int OwnProcessId() { return static_cast<int>(::getpid()); }

bool SendServiceControl(const std::string&, int) { return false; }

std::vector<std::string> OwnArguments() {
    std::string cmdline;
    ReadWholeFile("/proc/self/cmdline", cmdline);
    std::vector<std::string> args;
    std::size_t start = 0;
    // Each argument ends with a NUL, so empty ones survive: "prog\0-a\0\0" gives "prog", "-a" and
    // "", and the program's name is then removed.
    for (std::size_t i = 0; i < cmdline.size(); ++i) {
        if (cmdline[i] != '\0') continue;
        args.push_back(cmdline.substr(start, i - start));
        start = i + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

int TimedOutExitCode() { return 128 + SIGKILL; }

int StartChild(const std::vector<std::string>& argvIn) {
    std::vector<std::string> args = argvIn;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Unlike posix_spawnp in StartBackground, this does not search PATH: argv[0] must be a path.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

bool ProcessRunning(int pid) {
    std::string stat;
    if (pid <= 0 || !ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
    // The program's name stands in parentheses and may itself hold blanks or a ")", so the last
    // one counts. In "42 (a) b) S 1" the state "S" is two characters after it; "Z" is an ended
    // process not yet reaped.
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

int StartBackground(const std::vector<std::string>& argvIn, const std::vector<std::string>& environment,
                    const std::string& outPath) {
    std::vector<std::string> args = argvIn;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = environment;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        // The names are compared with their "=", so an addition "TMP=x" replaces "TMP=/tmp" but
        // leaves "TMPDIR=/tmp" in place.
        for (const std::string& a : environment)
            if (entry.substr(0, entry.find('=') + 1) == std::string_view(a).substr(0, a.find('=') + 1)) replaced = true;
        if (!replaced) env.push_back(*e);
    }
    for (std::string& a : envCopy) env.push_back(a.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must come after the open of descriptor 1, so that errors land in the same file as the
    // output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group whose id is the child's own process id.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), env.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int StopBackground(int pid, StopHow how, int timeoutMs) {
    if (pid <= 0) return -1;
    if (how == StopHow::Kill)
        ::kill(-pid, SIGKILL);
    else
        ::kill(pid, SIGTERM);
    std::int64_t deadline = TickMs() + timeoutMs;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // An end by signal is given the shell's way: SIGKILL (9) becomes 137.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // No such child of ours, for instance one reaped by an earlier call.
        if (r < 0) return -1;
        // The time is checked only after waitpid found the program still running, so an exit just
        // before the deadline still gives its code. The blocking wait after the kill keeps a
        // zombie from staying behind.
        if (TickMs() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void SendStop(int pid) {
    // A failed start gives -1, and kill would take -1 or 0 as a whole set of processes, our own
    // group included.
    if (pid > 0) ::kill(pid, SIGTERM);
}

void SendUserControl(int pid) {
    if (pid > 0) ::kill(pid, SIGUSR1);
}
