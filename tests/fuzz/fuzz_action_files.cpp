// A per-recipient action file and a whitelist file on arbitrary contents:
// the input is the action file, then after the first 0xFF byte the file
// "w" of the product folder, which REDIRECT and WHITELISTFILE lines may name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "actions/action_steps.h"
#include "fuzz_support.h"
#include "junkmail/junkmail.h"
#include "platform/file.h"

namespace {

// A REDIRECT or WHITELISTFILE line naming a path outside the product folder
// is left out: it could name any file of the machine, a device among them.
bool NamesOtherFolder(std::string_view line) {
    const std::string normal = NormalizeConfigLine(line);
    std::string_view word[1];
    if (SplitWords(normal, word, 1) != 1) return false;
    if (!EqualsNoCase(word[0], "REDIRECT") && !EqualsNoCase(word[0], "WHITELISTFILE")) return false;
    return line.find_first_of("/\\") != std::string_view::npos;
}

std::string WithoutOtherFolders(std::string_view input) {
    std::string file;
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        std::string_view raw = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
        input.remove_prefix(raw.size());
        if (!NamesOtherFolder(raw)) file.append(raw);
    }
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string product = fuzz::ProductFolder();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\xff');
    const std::string_view actions = input.substr(0, split);
    const std::string_view second = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    const std::string path = JoinPath(product, "$default$.junkmail");
    fuzz::WriteInput(path, WithoutOtherFolders(actions));
    fuzz::WriteInput(JoinPath(product, "w"), WithoutOtherFolders(second));

    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    ParseJunkMailLine(ctx, "RBL catchallmails x x 3 0");
    ParseJunkMailLine(ctx, "HEADERS catchallmails x x 2 0");
    ParseJunkMailLine(ctx, "Filter1 catchallmails x x 1 0");
    ctx.sender = "bob@sender.test";
    for (int i = 0; i < ctx.testCount; ++i) ctx.tests[static_cast<std::size_t>(i)].triggered = 1;

    File file;
    if (!file.Open(path, FileMode::Read)) std::abort();
    LoadActions(ctx, path, size % 3 + 1, file, 1, "ann@example.com");
    file.Close();
    for (int i = 0; i < ctx.testCount; ++i) {
        const int code = ctx.testActionCode[static_cast<std::size_t>(i)];
        if (code < 0 || code > 20) std::abort();
    }
    ApplyWhitelistFile(ctx, JoinPath(product, "w"));
    if (ctx.whitelisted && ctx.totalWeight != 0) std::abort();
    return 0;
}
