// The MIME walker, its decoders and the vulnerability tests on arbitrary
// data files: no crash, no file outside the message's work folder, and the
// work folder gone afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "fuzz_support.h"
#include "mailserver/mailserver.h"
#include "virus/virus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A product folder of its own: the virus configuration and templates
    // are looked up there, not in the current folder.
    fuzz::ProductFolder();
    MessageContext& ctx = fuzz::FreshContext();
    fuzz::QuietLogs(ctx);
    ctx.banClsid = 1;
    ctx.sleepMs = 0;
    const std::string path = fuzz::WorkPath("f.eml");
    fuzz::WriteInput(path, std::string_view(reinterpret_cast<const char*>(data), size));
    // Half the inputs are walked from the header reader's copy, as the
    // service walks a small message.
    if (size % 2) {
        ctx.dataPath = path;
        GetHeaders(ctx);
    }
    int result = ScanMessageForViruses(ctx, path);
    switch (result) {
        case kScanClean: case kScanError: case kScanVirus: case kScanVirusDelete: case kScanBannedCharset: break;
        default: std::abort();
    }
    if (ctx.attachmentCount < 0 || ctx.attachmentCount >= kMaxPartRecords) std::abort();
    if (ctx.fileCount < 0 || ctx.fileCount > kMaxExtractedFiles) std::abort();
    if (FolderExists(fuzz::WorkPath("f.vir"))) std::abort();
    // Only the data file itself is left in the work folder, and the next
    // run overwrites it.
    if (ListFiles(JoinPath(fuzz::Root(), "spool/proc/work"), "*").size() != 1) std::abort();
    return 0;
}
