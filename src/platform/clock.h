// Tick counter and local time.
#pragma once

#include <cstdint>

// Milliseconds of a steady clock (the tick counter).
std::int64_t TickMs();
// Seconds since the epoch.
std::int64_t NowSeconds();
void SleepMs(int ms);

struct LocalTime {
    int year = 0;    // e.g. 2026
    int month = 0;   // 1..12
    int day = 0;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int weekday = 0;  // 0 = Sunday
    int yearDay = 0;  // 0..365
    long gmtOffsetSeconds = 0;  // local time minus UTC
};

LocalTime GetLocalTime();
LocalTime ToLocalTime(std::int64_t epochSeconds);
// The calendar fields of a time in UTC (gmtOffsetSeconds 0).
LocalTime ToUtcTime(std::int64_t epochSeconds);
