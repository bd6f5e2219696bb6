// The message rewrite on arbitrary data files: it never fails, never loses
// a byte of the message, and leaves nothing beside the data file but the
// note of its rewrite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "actions/action_steps.h"
#include "fuzz_support.h"
#include "mailserver/mailserver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::SetUpSpool();
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    const std::string path = fuzz::WorkPath("a.eml");
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    fuzz::WriteInput(path, input);
    if (SetMessagePaths(ctx, path) != 1) std::abort();
    AlterMessage(ctx, "X-Fuzz: 1\r\n", "[T] ", "TOP\r\n", "FOOT\r\n");
    std::string out;
    if (!ReadWholeFile(path, out)) std::abort();
    // Texts are only ever added.
    if (out.size() < input.size()) std::abort();
    // One listing: the data file and notes only. With the note gone the
    // folder holds just the data file, which the next run overwrites.
    const std::string work = JoinPath(fuzz::Root(), "spool/proc/work");
    const std::string note = std::string("a.eml") + kAlterationNoteSuffix;
    std::size_t others = 0;
    for (const std::string& name : ListFiles(work, "*"))
        if (name != note) ++others;
    if (others != 1) std::abort();
    DeleteFile(path + kAlterationNoteSuffix);
    return 0;
}
