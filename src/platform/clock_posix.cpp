/*
 * Splits epoch times into calendar fields with the reentrant POSIX calls, which fill the caller's
 * std::tm instead of a shared one.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>

#include "platform/platform_internal.h"

LocalTime ToLocalTime(std::int64_t epochSeconds) {
    std::time_t tt = static_cast<std::time_t>(epochSeconds);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return LocalTimeFromTm(tm, 0, tm.tm_gmtoff);
}

LocalTime ToUtcTime(std::int64_t epochSeconds) {
    std::time_t tt = static_cast<std::time_t>(epochSeconds);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return LocalTimeFromTm(tm, 0, 0);
}

LocalTime GetLocalTime() {
    using namespace std::chrono;
    auto now = system_clock::now();
    // Seconds and milliseconds come from one clock reading, so they belong together: 1500 gives
    // second 1 and millisecond 500.
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t tt = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return LocalTimeFromTm(tm, static_cast<int>(ms % 1000), tm.tm_gmtoff);
}
