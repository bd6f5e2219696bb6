// The header checks and the date parser on arbitrary headers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "junkmail/test_families.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The value alone, in a copy of its own so that a read past its end is
    // caught.
    const std::string value(input);
    const std::uint32_t findings = DateFindings(value, 2026);
    // Each value reads one way: at most one of the date findings.
    const std::uint32_t dateBits = 0x80100000u | 0x80400000u | 0x40000800u;
    if ((findings & ~dateBits) != 0) std::abort();
    std::int64_t utc = 0;
    if (DateToUtc(value, utc)) {
        // A date that converts lies within years 0 to 10^9 and their zones.
        if (utc < -62200000000LL || utc > 31600000000000000LL) std::abort();
    }
    MessageIdFindings(value);

    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    for (const char* name : {"Date:", "Message-ID:", "To:", "From:", "Subject:", "X-Mailer:", ""}) {
        const std::string header = std::string(name) + value;
        CheckHeaderFlags(ctx, header);
        FinishHeaderFlags(ctx, header);
    }
    return 0;
}
