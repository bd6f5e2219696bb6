// The envelope reader and the locality check on arbitrary envelope files.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz_support.h"
#include "mailserver/mailserver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::SetUpSpool();
    // The data file is the same for every input: written again only after
    // a "Failed" envelope had the pair deleted. The next run overwrites the
    // envelope, so nothing needs removing.
    const std::string dataFile = fuzz::WorkPath("f.eml");
    if (!FileExists(dataFile)) fuzz::WriteInput(dataFile, "Subject: x\r\n\r\nbody\r\n");
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    ctx.smDomainFwdIncoming = size % 2;
    std::string envelope = fuzz::WorkPath("f.hdr");
    fuzz::WriteInput(envelope, std::string_view(reinterpret_cast<const char*>(data), size));
    if (SetMessagePaths(ctx, dataFile) != 1) std::abort();
    GetEnvelope(ctx);
    if (ctx.recipCount < 0 || ctx.recipCount > 99) std::abort();
    for (int i = 0; i < ctx.recipCount; ++i) {
        const RecipientEntry& r = ctx.recips[i];
        if (r.domainOffset < 1 || static_cast<std::size_t>(r.domainOffset) > r.address.size()) std::abort();
    }
    return 0;
}
