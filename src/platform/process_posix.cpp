/*
 * Starts a program with posix_spawnp, waits for it under an optional time limit, and counts
 * running processes from /proc. RunProcess makes its own copies of the arguments and environment,
 * lists the descriptor and folder changes the child goes through before the program runs, then
 * passes the pid to WaitForChild. At the time-out it kills the child's process group and waits a
 * second time to reap the child. CountRunningProcesses works apart from this, on the stat entry
 * and exe link of each process.
 */
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/platform_internal.h"
#include "text/text.h"

extern char** environ;

namespace {

std::string_view BaseName(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "PATH=/bin" gives "PATH"; an entry without "=" is its own name.
std::string_view EnvName(std::string_view entry) {
    std::size_t eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Our environment with the additions put in (an addition replaces a value of
// the same name).
std::vector<std::string> BuildEnvironment(const std::vector<std::string>& additions) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        // An addition without "=" matches by its whole text, so "FOO" drops an inherited FOO and
        // the loop below adds nothing for it.
        for (const std::string& a : additions)
            if (EnvName(a) == EnvName(entry)) replaced = true;
        if (!replaced) env.emplace_back(entry);
    }
    for (const std::string& a : additions)
        if (a.find('=') != std::string::npos && !EnvName(a).empty()) env.push_back(a);
    return env;
}

// The pointers lead into the strings' own buffers, so texts must outlive the result and stay
// unchanged. The closing null marks the end of the list for the spawn call.
std::vector<char*> PointersOf(std::vector<std::string>& texts) {
    std::vector<char*> p;
    p.reserve(texts.size() + 1);
    for (std::string& t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for the child; 1 when it ended (status set), 0 at the time-out, -1
// when it cannot be waited for (its code is then unknown).
int WaitForChild(pid_t pid, int timeoutMs, int& status) {
    // Without a limit the deadline is never looked at: waitpid then blocks and does not return 0.
    const std::int64_t deadline = timeoutMs >= 0 ? TickMs() + timeoutMs : 0;
    int pauseMs = 1;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, timeoutMs < 0 ? 0 : WNOHANG);
        if (r == pid) return 1;
        if (r < 0 && errno != EINTR) return -1;
        if (r == 0) {
            // Checked only after a waitpid, so a child that has already ended is noticed even with
            // a time-out of 0.
            if (TickMs() >= deadline) return 0;
            SleepMs(pauseMs);
            // The pauses run 1, 2, 4, 8, 16, 32 ms and then stay at 32: short programs are noticed
            // quickly, long ones cost few wake-ups.
            if (pauseMs < 20) pauseMs *= 2;
        }
    }
}

}  // namespace

int RunProcess(const std::vector<std::string>& argvIn, std::string_view workDir,
               const std::vector<std::string>& environmentAdditions, int timeoutMs, int& exitCode,
               std::string_view inputPath, std::string_view outputPath) {
    exitCode = -1;
    if (argvIn.empty() || argvIn[0].empty()) return kRunNotStarted;
    // The spawn call wants writable char pointers, so it gets a copy; argv and env must live until
    // it returns.
    std::vector<std::string> argv = argvIn;
    std::vector<char*> argp = PointersOf(argv);
    std::vector<std::string> env = BuildEnvironment(environmentAdditions);
    std::vector<char*> envp = PointersOf(env);
    std::string dir(workDir);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (::posix_spawn_file_actions_init(&actions) != 0) return kRunNotStarted;
    if (::posix_spawnattr_init(&attr) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return kRunNotStarted;
    }
    std::string input = inputPath.empty() ? std::string("/dev/null") : std::string(inputPath);
    std::string output(outputPath);
    ::posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    // Standard error is a duplicate of standard output, so both share one file position and do not
    // overwrite each other.
    if (!output.empty()) {
        ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The actions run in the order they were added. With the folder change last, relative input
    // and output paths are still resolved against our own folder.
    if (!dir.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

    // Its own process group, so that a time-out can end everything it
    // started; the signal settings of our threads are not handed on.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal would stay ignored in the new program, so these are put back to their
    // default action.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM, SIGSEGV, SIGBUS,
                    SIGFPE, SIGILL})
        sigaddset(&defaults, sig);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int err = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, argp.data(), envp.data());
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        // posix_spawnp returns its error number instead of setting errno, so it is stored in both
        // places here.
        errno = err;
        SetLastSystemError(err);
        return kRunNotStarted;
    }

    int status = 0;
    int waited = WaitForChild(pid, timeoutMs, status);
    // A child that cannot be waited for (-1) also counts as exited, with exitCode -1.
    if (waited != 0) {
        exitCode = waited > 0 ? ExitCodeOf(status) : -1;
        return kRunExited;
    }
    ::kill(-pid, SIGKILL);
    // The negative pid above addresses the group, whose number is the child's pid. This wait has
    // no limit and reaps the child, so no zombie stays behind; a child ended by the kill gives
    // 137.
    exitCode = WaitForChild(pid, -1, status) > 0 ? ExitCodeOf(status) : -1;
    return kRunTimedOut;
}

int CountRunningProcesses(std::string_view programName) {
    std::string_view name = BaseName(programName);
    if (name.empty()) return 0;
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    int count = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view pid(e->d_name);
        // Only the all-digit entries of /proc are processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
        std::string base = JoinPath("/proc", pid);
        std::string stat;
        if (!ReadWholeFile(JoinPath(base, "stat"), stat)) continue;  // gone meanwhile
        // "pid (name) state ...": the name may itself hold blanks and parentheses.
        std::size_t open = stat.find('(');
        // Searching from the end finds the parenthesis that closes the name: "42 (a) b) S" gives
        // the name "a) b" and the state S two places after it.
        std::size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::string_view comm(stat.data() + open + 1, close - open - 1);
        std::size_t statePos = close + 2;
        char state = statePos < stat.size() ? stat[statePos] : '?';
        if (state == 'Z' || state == 'X') continue;  // ended, not yet reaped
        // The kernel keeps only the first 15 characters of the name.
        bool match = comm.size() == 15 && name.size() > 15 ? EqualsNoCase(comm, name.substr(0, 15))
                                                           : EqualsNoCase(comm, name);
        // The name in stat can differ from the program file's name, so the exe link gets a second
        // look. When the link cannot be read, the process is not counted.
        if (!match) {
            char target[4096];
            std::string link = JoinPath(base, "exe");
            ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
            if (len > 0) {
                // readlink adds no terminating NUL, so the length comes from its result.
                std::string_view exe(target, static_cast<std::size_t>(len));
                constexpr std::string_view kDeleted = " (deleted)";
                // Linux adds this suffix when the program file was removed while the process runs,
                // for example by an update.
                if (exe.size() > kDeleted.size() && exe.substr(exe.size() - kDeleted.size()) == kDeleted)
                    exe.remove_suffix(kDeleted.size());
                match = EqualsNoCase(BaseName(exe), name);
            }
        }
        if (match) ++count;
    }
    ::closedir(d);
    return count;
}
