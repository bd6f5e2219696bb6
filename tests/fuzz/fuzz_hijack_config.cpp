// The Hijack.CFG reader on arbitrary files.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "hijack/hijack.h"

// Loads the input as Hijack.CFG into a fresh context; no result is checked, so a run fails only by
// crashing or by a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    GlobalSettings& g = Globals();
    fuzz::WriteConfigFile("Hijack.CFG", std::string_view(reinterpret_cast<const char*>(data), size));
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    LoadHijackConfiguration(ctx);
    // The globals outlive the run, so a log path must not carry over.
    g.hijackLogPath.clear();
    return 0;
}
