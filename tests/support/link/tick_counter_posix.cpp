// The test programs read the platform's tick counter through the system
// call rather than the kernel's shared page, so that a seccomp filter
// (support/failing_moves.h) can answer it with a simulated clock. The
// value is the same clock the platform reads; the link swaps the function
// (--wrap), nothing in the product changes.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

extern "C" std::int64_t __real__Z6TickMsv();

extern "C" std::int64_t __wrap__Z6TickMsv() {
    timespec t{};
    if (::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &t) != 0) return __real__Z6TickMsv();
    return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}
