// The global.CFG line parser on arbitrary lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "junkmail/junkmail.h"
#include "text/text.h"

// Feeds the input line by line into one context, so that later lines meet the state earlier ones
// left, then checks the counters, the table size and the action codes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        std::string_view raw = input.substr(0, end == std::string_view::npos ? input.size() : end);
        // Each pass removes at least the newline, or everything when none is left, so the loop
        // ends even on blank lines.
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        if (raw.size() > 1023) raw = raw.substr(0, 1023);
        std::string line = NormalizeConfigLine(raw);
        if (!line.empty() && !fuzz::WritesFiles(line)) ParseJunkMailLine(ctx, line);
    }
    // With slots present the count must stay below their number; with none the bound becomes 0 +
    // 1, so a count of 0 still passes.
    if (ctx.testCount < 0 || ctx.testCount >= ctx.testSlots + (ctx.testSlots == 0)) std::abort();
    if (ctx.whitelistCount > 200 || ctx.ipBypassCount > 99) std::abort();
    if (ctx.tests.size() != static_cast<std::size_t>(ctx.testSlots)) std::abort();
    for (int i = 0; i < ctx.testCount; ++i) {
        int code = ctx.globalActionCode[static_cast<std::size_t>(i)];
        if (code < 0 || code > 20) std::abort();
    }
    return 0;
}
