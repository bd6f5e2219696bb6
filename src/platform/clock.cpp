/*
 * Reads a steady clock for intervals and the system clock for epoch time, and turns a std::tm into
 * a LocalTime.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "platform/platform_internal.h"

std::int64_t TickMs() {
    using namespace std::chrono;
    // The steady clock's start is arbitrary, so use differences between ticks, not a tick as a
    // date.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t NowSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

LocalTime LocalTimeFromTm(const std::tm& tm, int ms, long gmtOffsetSeconds) {
    LocalTime t;
    // std::tm counts years from 1900 and months from 0: 126 and 0 become 2026 and 1.
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = ms;
    t.weekday = tm.tm_wday;
    t.yearDay = tm.tm_yday;
    t.gmtOffsetSeconds = gmtOffsetSeconds;
    return t;
}

