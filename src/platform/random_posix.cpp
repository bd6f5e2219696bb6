/*
 * Supplies kernel random bytes and a number that tells a forked child from its parent. FillRandom
 * asks getrandom first and turns to /dev/urandom when that falls short. The per-thread store
 * compares RandomForkGeneration before each draw and drops its inherited bytes when the number has
 * changed.
 */
#include "platform/random.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/platform_internal.h"

namespace {

std::atomic<unsigned> forkGeneration{0};

// Runs in the child only: a parent at 0 stays at 0, its child goes to 1 and that child's own child
// to 2.
void CountFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// Adds up short reads; end of file or a real error before n bytes gives false.
bool ReadUrandom(unsigned char* buf, std::size_t n) {
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return got == n;
}

}  // namespace

void FillRandom(unsigned char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(buf + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    // ReadUrandom fills the buffer from its start again, replacing whatever getrandom had
    // delivered.
    if (got == n || ReadUrandom(buf, n)) return;
    // No kernel source at all (a sandbox without getrandom and /dev/urandom):
    // better a varying value than a fixed one.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    x ^= counter.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDULL;
        x ^= x >> 29;
        buf[i] = static_cast<unsigned char>(x);
    }
}

unsigned RandomForkGeneration() {
    // Registered before the first byte is drawn, so every fork after that
    // is counted.
    static const bool registered = ::pthread_atfork(nullptr, nullptr, CountFork) == 0;
    (void)registered;
    return forkGeneration.load(std::memory_order_relaxed);
}
