// Process start on Windows: CreateProcess with a command line built from
// the argument vector, inside a job object, so that a time-out ends the
// program and everything it started.
#include "platform/process.h"

#include "platform/win_common.h"

#include <cerrno>
#include <tlhelp32.h>

#include "platform/clock.h"
#include "platform/platform_internal.h"
#include "text/limits.h"
#include "text/text.h"

namespace {

// A path without a separator is its own base name. One that ends in a separator gives an empty
// name, for which CountRunningProcesses returns 0.
std::string_view BaseName(std::string_view path) {
    std::size_t slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// An entry with no "=" after its first character comes back whole. BuildEnvironment relies on this
// to match an addition that is a bare name.
std::string_view EnvName(std::string_view entry) {
    // Windows keeps per-drive entries such as "=C:=C:\x": their name starts
    // with "=".
    std::size_t eq = entry.find('=', 1);
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// One argument quoted the way SplitCommandLine (and the C runtime) read it.
void AppendQuoted(std::string& out, std::string_view arg) {
    // An empty argument has to be quoted too: written bare it would vanish from the line and shift
    // the arguments after it.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
        out.append(arg);
        return;
    }
    out.push_back('"');
    // Backslashes are only counted until the next character shows what they mean, because they are
    // escapes only in front of a quote.
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Twice the count keeps the backslashes literal and one more escapes the quote. One
            // backslash and a quote in the argument become three backslashes and a quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
}

// argv must hold at least the program name; RunProcess checks this before the call.
std::string BuildCommandLine(const std::vector<std::string>& argv) {
    std::string line;
    // The program name takes no backslash escapes, only quotes.
    if (argv[0].find_first_of(" \t") != std::string::npos) {
        line.push_back('"');
        line.append(argv[0]);
        line.push_back('"');
    } else {
        line.append(argv[0]);
    }
    for (std::size_t i = 1; i < argv.size(); ++i) {
        line.push_back(' ');
        AppendQuoted(line, argv[i]);
    }
    return line;
}

// Our environment with the additions put in, as a block of NUL-terminated
// entries ending with an empty one.
std::string BuildEnvironment(const std::vector<std::string>& additions) {
    std::string block;
    LPCH env = ::GetEnvironmentStringsA();
    for (const char* e = env; e && *e; e += std::char_traits<char>::length(e) + 1) {
        std::string_view entry(e);
        bool replaced = false;
        // An addition drops the inherited entry of the same name in any letter case. As the loop
        // further down appends only additions that contain "=", a bare name such as "FOO" removes
        // FOO from the child's environment.
        for (const std::string& a : additions)
            if (EqualsNoCase(EnvName(a), EnvName(entry))) replaced = true;
        if (replaced) continue;
        block.append(entry);
        block.push_back('\0');
    }
    if (env) ::FreeEnvironmentStringsA(env);
    for (const std::string& a : additions) {
        if (a.find('=') == std::string::npos || EnvName(a).empty()) continue;
        block.append(a);
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}

// Makes a copy that a child can inherit and that the caller owns. RunProcess can therefore close
// what it gets without closing this process's own standard handles. A null or invalid handle, or a
// failed duplication, gives nullptr.
HANDLE Inheritable(HANDLE h) {
    HANDLE dup = nullptr;
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return dup;
}

void CloseIf(HANDLE h) {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

}  // namespace

int RunProcess(const std::vector<std::string>& argv, std::string_view workDir,
               const std::vector<std::string>& environmentAdditions, int timeoutMs, int& exitCode,
               std::string_view inputPath, std::string_view outputPath) {
    exitCode = -1;
    if (argv.empty() || argv[0].empty()) return kRunNotStarted;
    std::string line = BuildCommandLine(argv);
    std::string env = BuildEnvironment(environmentAdditions);
    std::string dir(workDir);

    HANDLE job = ::CreateJobObjectA(nullptr, nullptr);
    if (!job) {
        errno = ErrnoFromWin32(::GetLastError());
        SetLastSystemError(errno);
        return kRunNotStarted;
    }
    // Closing our handle of the job ends whatever is left in it.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    std::string input = inputPath.empty() ? std::string("NUL") : std::string(inputPath);
    std::string output(outputPath);
    HANDLE nul = ::CreateFileA(input.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                               nullptr);
    HANDLE out = nullptr, err = nullptr;
    if (output.empty()) {
        out = Inheritable(::GetStdHandle(STD_OUTPUT_HANDLE));
        err = Inheritable(::GetStdHandle(STD_ERROR_HANDLE));
    } else {
        out = ::CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) out = nullptr;
        err = Inheritable(out);
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul == INVALID_HANDLE_VALUE ? nullptr : nul;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    BOOL started = FALSE;
    DWORD startError = 0;
    for (int attempt = 0; attempt < kProcessStartAttempts && !started; ++attempt) {
        if (attempt > 0) SleepMs(kProcessStartRetryDelayMs);
        started = ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                                   env.data(), dir.empty() ? nullptr : dir.c_str(), &si, &pi);
        startError = started ? 0 : ::GetLastError();
        // A new process that ended before it was set up (wine reports this
        // under load) ran none of the program: starting it again is safe.
        // Any other error stays.
        if (startError != ERROR_INTERNAL_ERROR) break;
    }
    CloseIf(nul);
    CloseIf(out);
    CloseIf(err);
    if (!started) {
        ::CloseHandle(job);
        errno = ErrnoFromWin32(startError);
        SetLastSystemError(errno);
        return kRunNotStarted;
    }
    // In the job before it runs, so everything it starts is in there too.
    ::AssignProcessToJobObject(job, pi.hProcess);
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);

    DWORD wait = ::WaitForSingleObject(pi.hProcess, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    int result = kRunExited;
    if (wait == WAIT_TIMEOUT) {
        ::TerminateJobObject(job, 1);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
        result = kRunTimedOut;
    }
    DWORD code = 0;
    if (wait != WAIT_FAILED && ::GetExitCodeProcess(pi.hProcess, &code)) exitCode = static_cast<int>(code);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(job);
    return result;
}

int CountRunningProcesses(std::string_view programName) {
    std::string_view name = BaseName(programName);
    if (name.empty()) return 0;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32 pe{};
    // Process32First fails unless the size is filled in beforehand.
    pe.dwSize = sizeof pe;
    int count = 0;
    for (BOOL ok = ::Process32First(snap, &pe); ok; ok = ::Process32Next(snap, &pe))
        if (EqualsNoCase(BaseName(pe.szExeFile), name)) ++count;
    ::CloseHandle(snap);
    return count;
}
