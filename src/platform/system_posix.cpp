/*
 * Answers small questions about the process and the machine through the C library and /proc, and
 * writes events to syslog. The functions stand alone; the event call serialises its use of the
 * process-wide syslog connection with a lock, opening and closing it for each event. A failed
 * look-up of the program path or host name gives an empty string.
 */
#include "platform/system.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

#include "platform/platform_internal.h"
#include "text/text.h"

std::string SystemErrorText(int err) {
    char buf[512];
    buf[0] = '\0';
    // GNU strerror_r may return a static text instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    std::string_view s = text ? std::string_view(text) : std::string_view(buf);
    return std::string(CutAtLineEnd(s));
}

void ReportSystemEvent(std::string_view source, EventType type, std::string_view text, int, std::string_view) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    // openlog keeps the pointer: the ident must live until closelog.
    std::string ident(source);
    int prio = type == EventType::Error ? LOG_ERR : type == EventType::Warning ? LOG_WARNING : LOG_INFO;
    ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    std::string body(text);
    ::syslog(prio, "%s", body.c_str());
    ::closelog();
}

std::string CurrentProgramPath() {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    // readlink adds no terminating zero, so the string is built from the returned length.
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string GetEnvironment(const char* name, std::string_view fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset and yields the fallback.
    return v && *v ? std::string(v) : std::string(fallback);
}

std::string LocalHostName() {
    char buf[256];
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    // A host name that was cut to fit may lack its terminating zero.
    buf[sizeof buf - 1] = '\0';
    return buf;
}

unsigned long CurrentProcessId() { return static_cast<unsigned long>(::getpid()); }

bool SetEnvironment(const char* name, std::string_view value) {
    std::string v(value);
    return ::setenv(name, v.c_str(), 1) == 0;
}
