// Random numbers from the system's source (FillRandom), drawn from a small
// per-thread store so that a DNS question costs no system call of its own.
#include "platform/random.h"

#include <cstring>

#include "platform/platform_internal.h"

namespace {

constexpr std::size_t kStoreBytes = 256;

// Zero-initialised: an empty store of generation 0.
struct RandomStore {
    unsigned char bytes[kStoreBytes];
    std::size_t left;  // unused bytes, at the end of `bytes`
    unsigned generation;
};
constinit thread_local RandomStore tStore{};

void Draw(unsigned char* out, std::size_t n) {
    RandomStore& s = tStore;
    const unsigned generation = RandomForkGeneration();
    if (s.generation != generation) {
        // Made by fork: the parent holds the same bytes.
        s.left = 0;
        s.generation = generation;
    }
    if (n > kStoreBytes) {
        FillRandom(out, n);
        return;
    }
    if (s.left < n) {
        FillRandom(s.bytes, kStoreBytes);
        s.left = kStoreBytes;
    }
    unsigned char* from = s.bytes + (kStoreBytes - s.left);
    std::memcpy(out, from, n);
    // A byte handed out does not stay behind in the store.
    std::memset(from, 0, n);
    s.left -= n;
}

}  // namespace

std::uint16_t Random16() {
    unsigned char b[2];
    Draw(b, sizeof b);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t Random32() {
    unsigned char b[4];
    Draw(b, sizeof b);
    return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
           (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
}
