// The data-file header scan and the connecting address on arbitrary data files.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz_support.h"
#include "mailserver/mailserver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::SetUpSpool();
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    fuzz::WriteInput(fuzz::WorkPath("f.eml"), std::string_view(reinterpret_cast<const char*>(data), size));
    if (SetMessagePaths(ctx, fuzz::WorkPath("f.eml")) != 1) std::abort();
    GetHeaders(ctx);
    GetRemoteIp(ctx);
    if (ctx.bodyStart > ctx.headerLength || ctx.headerLength > kHeaderBufSize) std::abort();
    unsigned value = 0;
    if (ctx.remoteIp.empty() || !ParseIpv4(ctx.remoteIp.view(), value)) std::abort();
    if (ctx.remoteIp != std::string_view("127.0.0.1") && value != ctx.remoteIpNum) std::abort();
    // The readers write nothing, and the next run overwrites the data file.
    return 0;
}
