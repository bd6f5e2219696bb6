// The ZIP and RAR header walks on arbitrary archive bytes.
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
    ApplyVirusSettingLine(ctx, "BANEXT scr");
    ApplyVirusSettingLine(ctx, size % 2 ? "BANZIPEXTS ON" : "BANEZIPEXTS ON");
    std::string path = fuzz::WorkPath("archive.bin");
    fuzz::WriteInput(path, std::string_view(reinterpret_cast<const char*>(data), size));
    int zip = CheckZipEntries(ctx, path);
    int rar = CheckRarEntries(ctx, path);
    if ((zip != 0 && zip != 2) || (rar != 0 && rar != 2)) std::abort();
    if (ctx.scanResult != 0 && ctx.scanResult != 20) std::abort();
    // The entry lists are read, nothing is unpacked, and the next run
    // overwrites the archive.
    return 0;
}
