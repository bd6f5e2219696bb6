// The Virus.CFG line parser on arbitrary lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "text/text.h"
#include "virus/virus.h"

// Applies the input line by line to one context, so settings pile up and later lines meet earlier
// ones. Lines starting with a keyword that would write files are skipped, and nothing is checked
// afterwards.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::SetUpSpool();
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        std::string_view raw = input.substr(0, end == std::string_view::npos ? input.size() : end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        // The tail of a longer line is dropped, not parsed as a line of its own, because input has
        // already moved past it.
        if (raw.size() > 1023) raw = raw.substr(0, 1023);
        std::string line = NormalizeConfigLine(raw);
        if (!line.empty() && !fuzz::WritesFiles(line)) ApplyVirusSettingLine(ctx, line);
    }
    return 0;
}
