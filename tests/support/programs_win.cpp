// Programs started by the tests on Windows: CreateProcess with a command
// line quoted as the C runtime reads it. There are no signals: a stop ends
// the program (the service's own stop and user controls come from the
// service control manager and are tested there). The real tools are the
// Linux ones, run through wine (support/wine_host.h).
#include "support/programs.h"

#include "support/win_api.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/fs.h"
#include "support/paths.h"
#include "support/wine_host.h"
#include "text/limits.h"
#include "text/text.h"

namespace {

std::mutex handlesLock;
std::map<int, HANDLE> handles;  // background programs by process identifier

std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line = '"' + argv[0] + '"';
    for (std::size_t i = 1; i < argv.size(); ++i) {
        line += ' ';
        line += QuoteWindowsArgument(argv[i]);
    }
    return line;
}

// Starts the program; its process handle (to be closed by the caller) or null.
HANDLE Start(const std::vector<std::string>& argv, const std::string& outPath, int& pid) {
    pid = -1;
    if (argv.empty()) return nullptr;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    HANDLE out = ::CreateFileA(outPath.empty() ? "NUL" : outPath.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi{};
    std::string line = CommandLine(argv);
    // Started again, as the platform layer does, when the new process ended
    // before it was set up (wine under load); any other error stays.
    BOOL ok = FALSE;
    for (int attempt = 0; attempt < kProcessStartAttempts; ++attempt) {
        if (attempt > 0) SleepMs(kProcessStartRetryDelayMs);
        ok = ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        if (ok || ::GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    if (!ok) return nullptr;
    ::CloseHandle(pi.hThread);
    pid = static_cast<int>(pi.dwProcessId);
    return pi.hProcess;
}

// The Linux path of a tool named without a folder.
std::string FindHostTool(const std::string& name) {
    if (name.find_first_of("/\\") != std::string::npos) return name;
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (FileExists(HostSystemPath(std::string(dir) + name))) return std::string(dir) + name;
    return "";
}

// An argument for a Linux tool: Windows paths become the Linux paths of the
// same files.
std::string HostArgument(const std::string& arg) {
    bool windowsPath = arg.size() >= 3 && arg[1] == ':' && (arg[2] == '\\' || arg[2] == '/');
    return windowsPath ? HostPath(arg) : arg;
}

}  // namespace

std::string RunTool(const std::vector<std::string>& argv, const std::string& inputPath, const std::string& outPath,
                    int* status) {
    if (status) *status = -1;
    if (!argv.empty() && argv[0].find_first_of("/\\") != std::string::npos) {
        return RunProgram(argv, inputPath, outPath, status);  // a Windows program, named by its path
    }
    std::string tool = argv.empty() || !OnWineHost() ? "" : FindHostTool(argv[0]);
    if (tool.empty()) return "";
    std::string line = "cd / && " + ShellQuote(HostArgument(tool));
    for (std::size_t i = 1; i < argv.size(); ++i) line += " " + ShellQuote(HostArgument(argv[i]));
    const std::string statusPath = outPath + ".status";
    DeleteFile(outPath);
    DeleteFile(statusPath);
    const std::string hostStatus = HostPath(statusPath);
    line += " <" + (inputPath.empty() ? std::string("/dev/null") : ShellQuote(HostPath(inputPath))) + " >" +
            ShellQuote(HostPath(outPath)) + " 2>&1; echo $? >" + ShellQuote(hostStatus + ".tmp") + "; mv " +
            ShellQuote(hostStatus + ".tmp") + " " + ShellQuote(hostStatus);
    if (!StartHostShell(line)) return "";
    // Generous: a loaded machine may be slow to start the tool.
    for (int i = 0; i < 30000 && !FileExists(statusPath); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string code;
    if (!ReadWholeFile(statusPath, code)) return "";
    DeleteFile(statusPath);
    if (status) *status = ParseInt(code);
    std::string out;
    ReadWholeFile(outPath, out);
    return out;
}

bool HaveTool(const char* name) { return OnWineHost() && !FindHostTool(name).empty(); }

void MakeExecutable(const std::string&) {}

int OwnProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

bool SendServiceControl(const std::string& service, int code) {
    SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    SC_HANDLE handle = ::OpenServiceA(manager, service.c_str(), SERVICE_USER_DEFINED_CONTROL);
    bool sent = false;
    if (handle) {
        SERVICE_STATUS status{};
        sent = ::ControlService(handle, static_cast<DWORD>(code), &status) != 0;
        ::CloseServiceHandle(handle);
    }
    ::CloseServiceHandle(manager);
    return sent;
}

std::vector<std::string> OwnArguments() {
    std::vector<std::string> args;
    for (int i = 1; i < __argc; ++i) args.emplace_back(__argv[i]);
    return args;
}

// TerminateJobObject's code in the platform layer's RunProcess.
int TimedOutExitCode() { return 1; }

int StartChild(const std::vector<std::string>& argv) {
    int pid = -1;
    HANDLE h = Start(argv, "", pid);
    if (h) ::CloseHandle(h);
    return h ? pid : -1;
}

bool ProcessRunning(int pid) {
    if (pid <= 0) return false;
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return running;
}

int StartBackground(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const std::string& outPath) {
    std::vector<std::pair<std::string, std::string>> saved;
    for (const std::string& e : environment) {
        std::string name = e.substr(0, e.find('='));
        char old[32768];
        DWORD n = ::GetEnvironmentVariableA(name.c_str(), old, sizeof old);
        saved.emplace_back(name, n > 0 && n < sizeof old ? std::string(old, n) : std::string("\x01"));
        ::SetEnvironmentVariableA(name.c_str(), e.substr(name.size() + 1).c_str());
    }
    int pid = -1;
    HANDLE h = Start(argv, outPath, pid);
    for (const auto& [name, value] : saved)
        ::SetEnvironmentVariableA(name.c_str(), value == "\x01" ? nullptr : value.c_str());
    if (!h) return -1;
    std::lock_guard<std::mutex> hold(handlesLock);
    handles[pid] = h;
    return pid;
}

int StopBackground(int pid, StopHow, int timeoutMs) {
    HANDLE h = nullptr;
    {
        std::lock_guard<std::mutex> hold(handlesLock);
        auto it = handles.find(pid);
        if (it == handles.end()) return -1;
        h = it->second;
        handles.erase(it);
    }
    ::TerminateProcess(h, 1);
    ::WaitForSingleObject(h, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    ::CloseHandle(h);
    return -1;
}

void SendStop(int) {}

void SendUserControl(int) {}
