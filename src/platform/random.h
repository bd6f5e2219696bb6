// Unpredictable random numbers from the kernel, for values that an outsider
// must not guess (DNS query identifiers).
#pragma once

#include <cstdint>

std::uint16_t Random16();
std::uint32_t Random32();
