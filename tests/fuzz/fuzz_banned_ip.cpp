// The banned-address list bannedip.lst on arbitrary files: the first four
// bytes are the connecting address, the rest is the list. A banned pair is
// in the hold folder afterwards, any other pair still in the work folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mailserver/mailserver.h"
#include "text/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string product = fuzz::ProductFolder();
    std::uint8_t ip[4] = {10, 1, 2, 3};
    for (std::size_t i = 0; i < 4 && i < size; ++i) ip[i] = data[i];
    const std::size_t skip = size < 4 ? size : 4;
    fuzz::WriteInput(JoinPath(product, "bannedip.lst"),
                     std::string_view(reinterpret_cast<const char*>(data) + skip, size - skip));

    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    fuzz::WriteInput(fuzz::WorkPath("b.eml"), "Subject: x\r\n\r\nbody\r\n");
    fuzz::WriteInput(fuzz::WorkPath("b.hdr"), "0\r\n<bob@example.com>\r\n");
    if (SetMessagePaths(ctx, fuzz::WorkPath("b.eml")) != 1) std::abort();
    ctx.holdDir = JoinPath(fuzz::Root(), "spool/spam");
    ctx.remoteIp = FormatString("%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    ctx.remoteIpNum = static_cast<std::uint32_t>(ip[0]) << 24 | static_cast<std::uint32_t>(ip[1]) << 16 |
                      static_cast<std::uint32_t>(ip[2]) << 8 | ip[3];

    const int result = CheckBannedIp(ctx);
    const std::string held = JoinPath(fuzz::Root(), "spool/spam/bandip");
    const std::string work = JoinPath(fuzz::Root(), "spool/proc/work");
    if (result == 1) {
        if (ctx.bannedIp || ListFiles(work, "b.*").size() != 2) std::abort();
    } else if (result == 0) {
        if (!ctx.bannedIp || ListFiles(held, "b.*").size() != 2 || !ListFiles(work, "b.*").empty()) std::abort();
    } else {
        std::abort();
    }
    fuzz::CleanUp();
    return 0;
}
