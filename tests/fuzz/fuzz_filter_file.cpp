// The filter-file reader on arbitrary rule files and message texts: the
// input is the filter file, then after the first 0xFF byte the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "junkmail/junkmail.h"
#include "junkmail/test_families.h"
#include "text/text.h"

// Splits the input into a rule file and a message, names the rule file in two filter tests and
// adds a third test of another kind. It then fills in by hand the context fields the filters work
// from and runs them. The checks bound the prepared text and require each test's triggered to be 0
// or 1.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::SetUpSpool();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t split = input.find('\xff');
    std::string_view rules = input.substr(0, split);
    // Without a 0xFF byte the rules take the whole input and the message must be empty: npos + 1
    // wraps to 0 and would pass the rules in again as the message.
    std::string_view message = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    const std::string path = fuzz::WorkPath("rules.txt");
    fuzz::WriteInput(path, rules);
    ParseJunkMailLine(ctx, NormalizeConfigLine("F filter " + path + " x 1 0"));
    ParseJunkMailLine(ctx, NormalizeConfigLine("G filter " + path + " x 1 0"));
    ParseJunkMailLine(ctx, "EARLY catchallmails x x 3 0");

    const std::size_t n = message.size() < kHeaderBufSize ? message.size() : kHeaderBufSize;
    if (n) std::memcpy(ctx.headerBuf, message.data(), n);
    ctx.headerLength = n;
    const std::size_t body = message.find("\r\n\r\n");
    // A separator that ends past the copied bytes counts as no body. In "A: b\r\n\r\nhi" it is
    // found at 4, so the body starts at 8.
    ctx.bodyStart = body == std::string_view::npos || body + 4 > n ? 0 : body + 4;
    ctx.subject = message.substr(0, message.find('\r'));
    ctx.sender = "bob@example.com";
    ctx.remoteIp = "192.0.2.1";
    ctx.recipCount = 1;
    ctx.recips[0].address = "ann@example.com";
    ctx.tests[2].triggered = 1;

    RunFilterFiles(ctx);
    if (ctx.filterPrepared && ctx.filterText.size() > n + 1 + 16383 + 16384) std::abort();
    for (int i = 0; i < ctx.testCount; ++i) {
        const TestDefinition& t = ctx.tests[static_cast<std::size_t>(i)];
        if (t.triggered != 0 && t.triggered != 1) std::abort();
    }
    return 0;
}
