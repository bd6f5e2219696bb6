// The TNEF reader on an arbitrary winmail.dat part: every file it writes
// stays in the work folder and the part tables stay inside their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "virus/attachment_checks.h"
#include "virus/virus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::SetUpSpool();
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    ApplyVirusSettingLine(ctx, "BANEXT exe");
    ApplyVirusSettingLine(ctx, "SKIPEXT txt");
    std::string work = fuzz::WorkPath("");
    std::string path = fuzz::WorkPath("0.dat");
    fuzz::WriteInput(path, std::string_view(reinterpret_cast<const char*>(data), size));
    ctx.fileCount = 1;
    ctx.attachmentCount = 1;
    ReadTnefFile(ctx, work, path);
    if (ctx.fileCount < 1 || ctx.fileCount > kMaxExtractedFiles) std::abort();
    if (ctx.attachmentCount < 1 || ctx.attachmentCount >= kMaxPartRecords) std::abort();
    for (int i = 0; i < ctx.attachmentCount; ++i) {
        std::string_view p = ctx.virusTables->parts[i].tempPath.view();
        if (!p.empty() && p.substr(0, work.size()) != work) std::abort();
    }
    fuzz::CleanUp();
    return 0;
}
