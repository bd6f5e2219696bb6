// The Hijack.CFG reader on arbitrary files.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "hijack/hijack.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::SetUpSpool();
    GlobalSettings& g = Globals();
    g.installDir = fuzz::Root();
    const std::string product = JoinPath(fuzz::Root(), "Brellum");
    CreateFolders(product);
    // The file as given, less the lines that would name a log file.
    std::string file;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        std::string_view raw = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
        input.remove_prefix(raw.size());
        if (!fuzz::WritesFiles(NormalizeConfigLine(raw))) file.append(raw);
    }
    fuzz::WriteInput(JoinPath(product, "Hijack.CFG"), file);
    auto ctx = std::make_unique<MessageContext>();
    fuzz::QuietLogs(*ctx);
    LoadHijackConfiguration(*ctx);
    g.hijackLogPath.clear();
    return 0;
}
