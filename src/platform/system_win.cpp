#include "platform/system.h"

#include "platform/win_common.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform_internal.h"
#include "text/text.h"

std::string SystemErrorText(int err) {
    // The numbers are errno numbers on every system (platform/fs.h).
    char buf[512];
    buf[0] = '\0';
    if (::strerror_s(buf, sizeof buf, err) != 0) buf[0] = '\0';
    return std::string(CutAtLineEnd(buf));
}

void ReportSystemEvent(std::string_view source, EventType type, std::string_view text, int eventId,
                       std::string_view insert) {
    std::string src(source);
    HANDLE h = ::RegisterEventSourceA(nullptr, src.c_str());
    if (!h) return;
    WORD wtype = type == EventType::Error     ? EVENTLOG_ERROR_TYPE
                 : type == EventType::Warning ? EVENTLOG_WARNING_TYPE
                                              : EVENTLOG_INFORMATION_TYPE;
    // Event 0 of the program's message table is the text itself ("%1"); the
    // others have their own text there and take insert as their "%1".
    std::string body(eventId > 0 ? insert : text);
    const char* strings[1] = {body.c_str()};
    ::ReportEventA(h, wtype, 0, static_cast<DWORD>(eventId > 0 ? eventId : 0), nullptr, 1, 0, strings, nullptr);
    ::DeregisterEventSource(h);
}

std::string CurrentProgramPath() {
    char buf[MAX_PATH * 4];
    DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
    if (n == 0 || n >= sizeof buf) return std::string();
    return std::string(buf, n);
}

std::string GetEnvironment(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

std::string LocalHostName() {
    char buf[256];
    DWORD n = sizeof buf;
    if (!::GetComputerNameExA(ComputerNameDnsHostname, buf, &n)) return std::string();
    return std::string(buf, n);
}

unsigned long CurrentProcessId() { return ::GetCurrentProcessId(); }

bool SetEnvironment(const char* name, std::string_view value) {
    std::string v(value);
    // The C runtime's copy (getenv) and the process's own (programs we start).
    return ::_putenv_s(name, v.c_str()) == 0 && ::SetEnvironmentVariableA(name, v.c_str());
}
