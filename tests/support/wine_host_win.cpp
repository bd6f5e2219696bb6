/*
 * Bridges a Windows test program to the Linux machine that wine runs on. It all rests on one
 * function looked up in kernel32: without it OnWineHost is false, HostPath gives "" and
 * StartHostShell starts nothing. Callers build a shell line from words passed through HostPath and
 * ShellQuote, and StartHostShell quotes that whole line once more, this time by the Windows rules.
 */
#include "support/wine_host.h"

#include "support/win_api.h"

#include <cwchar>
#include <string>
#include <vector>

namespace {

using UnixNameFunction = char*(__cdecl*)(const wchar_t*);

// The static keeps the answer of the first lookup, null included, for the rest of the run.
UnixNameFunction UnixNameOf() {
    // Exported by wine's kernel32 only.
    static UnixNameFunction f = reinterpret_cast<UnixNameFunction>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    return f;
}

}  // namespace

std::string QuoteWindowsArgument(std::string_view arg) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only before a quote: one backslash and a quote become three
        // backslashes and the quote, while a\b stays as it is.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

// The export alone is not enough: drive Z: must also lead to a Linux shell.
bool OnWineHost() { return UnixNameOf() != nullptr && ::GetFileAttributesA("Z:\\bin\\sh") != INVALID_FILE_ATTRIBUTES; }

std::string HostPath(std::string_view windowsPath) {
    UnixNameFunction f = UnixNameOf();
    if (!f || windowsPath.empty()) return "";
    int n = ::MultiByteToWideChar(CP_ACP, 0, windowsPath.data(), static_cast<int>(windowsPath.size()), nullptr, 0);
    // One element more than the characters: the conversion is given a length and so writes no NUL
    // itself.
    std::vector<wchar_t> wide(static_cast<std::size_t>(n) + 1, L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, windowsPath.data(), static_cast<int>(windowsPath.size()), wide.data(), n);
    // The name lies on the process heap, hence the copy and HeapFree below.
    char* unixName = f(wide.data());
    if (!unixName) return "";
    std::string out(unixName);
    ::HeapFree(::GetProcessHeap(), 0, unixName);
    return out;
}

std::string ShellQuote(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

bool StartHostShell(const std::string& line) {
    if (!OnWineHost()) return false;
    // The exec redirects the shell itself first, so each command in the line inherits /dev/null
    // until it names a redirection of its own.
    std::string command = "Z:\\bin\\sh -c " + QuoteWindowsArgument("exec </dev/null >/dev/null 2>&1; " + line);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    if (pi.hThread) ::CloseHandle(pi.hThread);
    if (pi.hProcess) ::CloseHandle(pi.hProcess);
    return true;
}

bool HostProcessRunning(int pid) {
    if (pid <= 0) return false;
    HANDLE h = ::CreateFileA(("Z:\\proc\\" + std::to_string(pid) + "\\stat").c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buf[512];
    DWORD n = 0;
    BOOL ok = ::ReadFile(h, buf, sizeof buf - 1, &n, nullptr);
    ::CloseHandle(h);
    if (!ok) return false;
    std::string stat(buf, n);
    // The program's name stands in parentheses and may hold a ")" itself, so the last one counts.
    // The state letter comes two characters later: Z is a zombie, X a dead process.
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}
