// The Confirm.CFG reader on arbitrary files, and the confirmation number of
// a data file's name (the input's first line) that a reply must carry back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "actions/actions.h"
#include "actions/confirmation.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzz::WriteConfigFile("Confirm.CFG", input);
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    if (LoadConfirmConfiguration(ctx) != 1) std::abort();
    if (ctx.confirmEnabled != 0 && ctx.confirmEnabled != 1) std::abort();
    if (!Globals().confirmLogPath.empty()) std::abort();
    const int level = Globals().confirmLogLevel;
    if (level != 0 && level != 10 && level != 20 && level != 30 && level != 40 && level != 50 && level != 100)
        std::abort();

    // A number is made of letters and digits only: it names the held files.
    const std::string number = ConfirmationNumber(input.substr(0, input.find('\n')));
    for (char c : number) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && c != ' ') std::abort();
    }
    return 0;
}
