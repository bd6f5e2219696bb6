// The SPF record parser and the macro expander on arbitrary text. The first
// line is a macro text, the rest a record; no lookup is ever made (the
// evaluation's budget is spent before it starts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "junkmail/spf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = input.find('\n');
    const std::string_view macro = input.substr(0, nl);
    const std::string_view record = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    auto q = std::make_unique<SpfQuery>();
    StartSpfQuery(*q, "mx.example.test", "192.0.2.7", "Bob.Smith@example.test", "127.0.0.1:9");
    q->deadline = 1;  // long past: every lookup fails at once
    q->depth = 1;
    q->lookupDomain = q->currentDomain = q->firstDomain = "example.test";
    ParseDottedQuad(q->ipText.view(), q->ipValue);
    std::string out;
    if (ExpandSpfMacros(*q, macro, out) && out.size() > 1023) std::abort();
    const int result = EvaluateSpfRecord(*q, "v=spf1 " + std::string(record));
    if (result < kSpfZero || result > kSpfError) std::abort();
    if (q->report.size() > q->report.capacity()) std::abort();
    return 0;
}
