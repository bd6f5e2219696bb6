// Random numbers from the system's source (FillRandom).
#include "platform/random.h"

#include "platform/platform_internal.h"

// The first byte becomes the high one: 0x12 and 0x34 give 0x1234.
std::uint16_t Random16() {
    unsigned char b[2];
    FillRandom(b, sizeof b);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t Random32() {
    unsigned char b[4];
    FillRandom(b, sizeof b);
    // The casts come before the shifts because a byte promotes to signed int, where a shift by 24
    // could reach the sign bit.
    return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
           (static_cast<std::uint32_t>(b[2]) << 8) | b[3];
}
