// %NAME% template expansion on arbitrary templates and message values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "actions/variables.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::SetUpSpool();
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    // The first line gives the message's values, the rest is the template;
    // the first byte picks the capacity and the header flag.
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t capacity = 16;
    int flags = 0;
    if (!input.empty()) {
        unsigned char c = static_cast<unsigned char>(input[0]);
        capacity = 2 + (c & 0x7f) * 33u;
        flags = (c & 0x80) ? kExpandForHeader : 0;
        input.remove_prefix(1);
    }
    std::size_t lf = input.find('\n');
    std::string_view values = input.substr(0, lf == std::string_view::npos ? input.size() : lf);
    std::string_view templ = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    ctx.subject = values;
    ctx.sender = values;
    ctx.fromHeader = values;
    ctx.messageId = values;
    ctx.remoteIp = values.substr(0, 15);
    ctx.helo = values;
    ctx.recipCount = 1;
    ctx.recips[0].address = values;

    std::string out = ExpandVariablesText(ctx, templ, capacity, "fuzz", flags);
    if (out.size() >= capacity) std::abort();

    std::string buffer(templ.substr(0, capacity - 1));
    buffer.resize(capacity, '\0');
    ExpandVariables(ctx, buffer.data(), capacity, "fuzz", flags);
    if (std::strlen(buffer.c_str()) >= capacity) std::abort();
    return 0;
}
