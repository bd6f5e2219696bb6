/*
 * Takes random bytes from the generator Windows prefers, and reports a fork generation that stays
 * 0.
 */
#include "platform/random.h"

#include "platform/win_common.h"

#include <bcrypt.h>

#include "platform/platform_internal.h"

void FillRandom(unsigned char* buf, std::size_t n) {
    ::BCryptGenRandom(nullptr, buf, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
}

// Windows has no fork.
unsigned RandomForkGeneration() { return 0; }
