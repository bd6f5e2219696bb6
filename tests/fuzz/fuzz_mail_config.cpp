// The mail server's main configuration file on arbitrary contents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mailserver/mailserver.h"

// Loads each input as the mail server's configuration file into a fresh context; the loaded values
// are not checked, so the target looks for crashes and sanitizer reports.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::SetUpSpool();
    // Must follow SetUpSpool: Root() is empty before it, and this static keeps its first value.
    static const std::string config = JoinPath(fuzz::Root(), "mailConfig.xml");
    static bool registered = false;
    if (!registered) {
        fuzz::UseSetting("Software\\ComputerizedHorizons", "MailConfigFilePath", config);
        registered = true;
    }
    fuzz::WriteInput(config, std::string_view(reinterpret_cast<const char*>(data), size));
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    LoadMailServerConfig(ctx);
    return 0;
}
