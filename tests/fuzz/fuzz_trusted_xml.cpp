// The trusted-sender and address-book readers on arbitrary XML files.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "actions/trusted_senders.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::SetUpSpool();
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    // The first byte picks the sender, the rest is the file.
    static const char* kSenders[] = {"alice@remote.test", "<>", "a@", "@b", "x"};
    ctx.sender = kSenders[size ? data[0] % 5 : 0];
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!text.empty()) text.remove_prefix(1);
    std::string path = fuzz::WorkPath("trusted.xml");
    fuzz::WriteInput(path, text);
    int hit = CheckTrustedSenders(ctx, path);
    if (hit != ctx.whitelisted || ctx.totalWeight != 0) std::abort();
    ctx.whitelisted = 0;
    // The readers write nothing, and the next run overwrites the file.
    if (CheckAddressBook(ctx, path) != ctx.whitelisted) std::abort();
    return 0;
}
