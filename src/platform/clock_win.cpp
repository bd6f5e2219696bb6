/*
 * Turns epoch seconds into LocalTime values on Windows. The local path goes through Local, which
 * breaks the time down, derives the zone offset from the result and hands both to LocalTimeFromTm;
 * the UTC path skips that and passes an offset of zero.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>

#include "platform/platform_internal.h"

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the year before, so a leap day falls at
    // the year's end. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097
    // + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The C runtime keeps no offset in struct tm: local fields minus the time.
long OffsetOf(const std::tm& local, std::time_t tt) {
    // Reads the local fields as if they were UTC; one hour east of UTC, time 0 shows 01:00 and
    // gives 3600.
    std::int64_t asUtc = DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                       static_cast<unsigned>(local.tm_mday)) * 86400 +
                         local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    return static_cast<long>(asUtc - static_cast<std::int64_t>(tt));
}

LocalTime Local(std::time_t tt, int ms) {
    std::tm tm{};
    // When the local conversion fails, UTC fields are used and the offset comes out as 0.
    if (::localtime_s(&tm, &tt) != 0) ::gmtime_s(&tm, &tt);
    return LocalTimeFromTm(tm, ms, OffsetOf(tm, tt));
}

}  // namespace

LocalTime ToLocalTime(std::int64_t epochSeconds) { return Local(static_cast<std::time_t>(epochSeconds), 0); }

LocalTime ToUtcTime(std::int64_t epochSeconds) {
    std::time_t tt = static_cast<std::time_t>(epochSeconds);
    std::tm tm{};
    ::gmtime_s(&tm, &tt);
    return LocalTimeFromTm(tm, 0, 0);
}

LocalTime GetLocalTime() {
    using namespace std::chrono;
    // One clock reading supplies both parts, so seconds and milliseconds cannot disagree: 1500
    // gives 1 and 500.
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return Local(static_cast<std::time_t>(ms / 1000), static_cast<int>(ms % 1000));
}
