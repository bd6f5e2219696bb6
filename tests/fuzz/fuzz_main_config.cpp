// The main configuration file Brellum.CFG on arbitrary files.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "service/main_config.h"

// Loads the input as Brellum.CFG into a fresh context and requires the reader to succeed whatever
// the file holds, so a malformed line must never make it return anything but 1.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::WriteConfigFile("Brellum.CFG", std::string_view(reinterpret_cast<const char*>(data), size));
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    if (ReadMainConfiguration(ctx) != 1) std::abort();
    return 0;
}
