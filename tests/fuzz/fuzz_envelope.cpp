// The envelope reader and the locality check on arbitrary envelope files.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz_support.h"
#include "mailserver/mailserver.h"

// Stores the input as the envelope beside a fixed message file, points the context at the pair,
// reads the envelope and checks the recipients it yields. An odd input size turns
// smDomainFwdIncoming on, so both settings are reached without spending an input byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::SetUpSpool();
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    ctx.smDomainFwdIncoming = size % 2;
    std::string envelope = fuzz::WorkPath("f.hdr");
    fuzz::WriteInput(envelope, std::string_view(reinterpret_cast<const char*>(data), size));
    fuzz::WriteInput(fuzz::WorkPath("f.eml"), "Subject: x\r\n\r\nbody\r\n");
    if (SetMessagePaths(ctx, fuzz::WorkPath("f.eml")) != 1) std::abort();
    GetEnvelope(ctx);
    if (ctx.recipCount < 0 || ctx.recipCount > 99) std::abort();
    for (int i = 0; i < ctx.recipCount; ++i) {
        const RecipientEntry& r = ctx.recips[i];
        // An offset equal to the address's size still passes; one past that would make a substr
        // from it throw.
        if (r.domainOffset < 1 || static_cast<std::size_t>(r.domainOffset) > r.address.size()) std::abort();
    }
    fuzz::CleanUp();
    return 0;
}
