#include "platform/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

std::int64_t TickMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t NowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

static LocalTime FromTm(const std::tm& tm, int ms) {
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = ms;
    t.weekday = tm.tm_wday;
    t.yearDay = tm.tm_yday;
    t.gmtOffsetSeconds = tm.tm_gmtoff;
    return t;
}

LocalTime ToLocalTime(std::int64_t epochSeconds) {
    std::time_t tt = static_cast<std::time_t>(epochSeconds);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return FromTm(tm, 0);
}

LocalTime ToUtcTime(std::int64_t epochSeconds) {
    std::time_t tt = static_cast<std::time_t>(epochSeconds);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return FromTm(tm, 0);
}

LocalTime GetLocalTime() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t tt = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return FromTm(tm, static_cast<int>(ms % 1000));
}
