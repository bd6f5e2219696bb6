// The Received-header walk on arbitrary header text: each input line is one
// assembled header, walked in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "junkmail/junkmail.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A product folder of its own: the country database is looked up there,
    // not in the current folder.
    fuzz::ProductFolder();
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    // No DNS server: a reverse lookup fails at once instead of waiting.
    Globals().junkDnsServer.clear();
    Globals().postiniFix = size % 2;
    ParseJunkMailLine(ctx, "IPBYPASS 192.0.2.0/24");
    ParseJunkMailLine(ctx, "IPBYPASS 198.51.100.7");
    ParseJunkMailLine(ctx, "HOPHIGH 3");
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string whole = "Received: " + std::string(input);
    std::string ip = ExtractReceivedIp(ctx, whole);
    if (ip.size() > 17) std::abort();
    ctx.hopCounter = 0;
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        std::string_view header = input.substr(0, end == std::string_view::npos ? input.size() : end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        WalkReceivedHeader(ctx, header);
        if (ctx.hopIpText.size() > 15 || ctx.hopCounter < 0) std::abort();
    }
    return 0;
}
