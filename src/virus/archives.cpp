// Header walks of ZIP and RAR archives: encrypted entries and banned
// extensions inside an attachment. Only headers are read; nothing is
// unpacked.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "platform/file.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/text.h"
#include "text/limits.h"
#include "virus/attachment_checks.h"
#include "virus/work_folder.h"
#include "virus/virus_fields.h"

namespace {


// Put together byte by byte, so the machine's byte order and alignment do not matter: 0x34 0x12
// gives 0x1234.
std::uint32_t Le16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8); }
std::uint32_t Le32(const unsigned char* p) { return Le16(p) | (Le16(p + 2) << 16); }

std::string_view ExtensionOf(std::string_view name) {
    // Trailing dots and blanks go first, so "a.exe. ." gives "exe". A name without a dot gives an
    // empty view.
    name = TrimNameTail(name);
    std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// Reads n bytes at pos; the count read.
long ReadAt(PartFile& f, std::int64_t pos, unsigned char* buf, std::size_t n) {
    // A failed seek counts as nothing read. The loop joins short reads, so a count below n means
    // the file ended or a read failed.
    if (!f.Seek(pos)) return 0;
    std::size_t got = 0;
    while (got < n) {
        long r = f.Read(buf + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long>(got);
}

// Compressed sizes by local-header offset, from the central directory. A
// streamed archive (flag bit 3) has them only there.
std::map<std::int64_t, std::int64_t> CentralSizes(PartFile& f) {
    std::map<std::int64_t, std::int64_t> sizes;
    std::int64_t size = f.Size();
    // The end record takes at least 22 bytes. An empty map leaves the caller with the size from
    // the local header.
    if (size < 22) return sizes;
    std::int64_t tailLen = size < kZipTailSearch ? size : kZipTailSearch;
    std::string tail(static_cast<std::size_t>(tailLen), '\0');
    auto* t = reinterpret_cast<unsigned char*>(tail.data());
    if (ReadAt(f, size - tailLen, t, tail.size()) != static_cast<long>(tail.size())) return sizes;
    std::int64_t eocd = -1;
    // Goes backwards from the last place where 22 bytes fit, because a comment of varying length
    // may follow the record; the hit nearest the end wins. The start also keeps the reads at eocd
    // + 10 and eocd + 16 inside the tail.
    for (std::int64_t i = tailLen - 22; i >= 0; --i) {
        if (t[i] == 'P' && t[i + 1] == 'K' && t[i + 2] == 5 && t[i + 3] == 6) {
            eocd = i;
            break;
        }
    }
    if (eocd < 0) return sizes;
    std::uint32_t entries = Le16(t + eocd + 10);
    std::int64_t pos = Le32(t + eocd + 16);
    // The entry count and the offset come from the file, so the walk also stops when a header
    // would cross the end or lacks its signature. What was gathered until then is returned.
    for (std::uint32_t e = 0; e < entries && pos + 46 <= size; ++e) {
        unsigned char h[46];
        if (ReadAt(f, pos, h, 46) != 46 || !(h[0] == 'P' && h[1] == 'K' && h[2] == 1 && h[3] == 2)) break;
        sizes[Le32(h + 42)] = Le32(h + 20);
        // 46 fixed bytes, then name, extra field and comment: lengths of 8, 0 and 4 move pos on by
        // 58.
        pos += 46 + static_cast<std::int64_t>(Le16(h + 28)) + Le16(h + 30) + Le16(h + 32);
    }
    return sizes;
}

}  // namespace

// Walks the local headers from byte 0, using the sizes in one entry to reach the next. Returns 2
// at the first banned entry and 0 otherwise; the ban, the encryption mark and the limit mark are
// left in ctx.
int CheckZipEntries(MessageContext& ctx, std::string_view filePath) {
    // With neither ban set the file is not opened and archiveEncrypted is not set from here;
    // CheckPartsAfterScan looks at the flag in the first header itself.
    if (!ctx.banZipExts && !ctx.banEzipExts) return 0;
    std::string path(filePath);
    PartFile f(ctx);
    if (!f.Open(filePath, FileMode::Read)) {
        LogVirusLine(ctx, kLineNormal, 100, "ERROR: Could not open %s for checking .ZIP info", path.c_str());
        return 0;
    }
    VirusLists& lists = *ctx.virusLists;
    std::int64_t size = f.Size();
    std::int64_t pos = 0;
    long got = 0;
    bool haveCentral = false;
    std::map<std::int64_t, std::int64_t> central;
    int step = 0;
    for (; step < kZipStepLimit; ++step) {
        LogVirusLine(ctx, kLineNormal, 100, "Processing .ZIP file %s at byte %llx", path.c_str(),
                     static_cast<unsigned long long>(pos));
        unsigned char h[30];
        got = ReadAt(f, pos, h, 30);
        if (got < 30 || h[0] != 'P' || h[1] != 'K') break;
        // The descriptor that may follow streamed data: signature, CRC and two 32-bit sizes, 16
        // bytes together.
        if (h[2] == 7 && h[3] == 8) {
            LogVirusLine(ctx, kLineNormal, 100, "Found weird magic at byte %llx", static_cast<unsigned long long>(pos));
            pos += 16;
            continue;
        }
        // The central directory after the last entry also starts with PK but has other type bytes,
        // so it ends the walk here.
        if (h[2] != 3 || h[3] != 4) break;
        std::uint32_t flags = Le16(h + 6);
        std::uint32_t crc = Le32(h + 14);
        std::int64_t compressed = Le32(h + 18);
        std::uint32_t uncompressed = Le32(h + 22);
        std::size_t nameLen = Le16(h + 26);
        if (nameLen > kMaxEntryName) {
            // The cut name would hide the entry's extension.
            LogVirusLine(ctx, kLineNormal, 10, kArchiveNameLog, static_cast<int>(nameLen), path.c_str());
            ctx.partLimitHit = 1;
            nameLen = kMaxEntryName;
        }
        std::int64_t extraLen = Le16(h + 28);
        char name[kMaxEntryName + 1] = {};
        long n = ReadAt(f, pos + 30, reinterpret_cast<unsigned char*>(name), nameLen);
        name[n > 0 ? n : 0] = '\0';
        std::string_view entry(name, std::strlen(name));
        // With bit 3 set the local size may be 0 although data follows, and the walk would then
        // step into that data. The directory is read at most once; haveCentral keeps an empty map
        // from being fetched again.
        if ((flags & 8) && compressed == 0) {
            if (!haveCentral) {
                central = CentralSizes(f);
                haveCentral = true;
            }
            auto it = central.find(pos);
            if (it != central.end()) compressed = it->second;
        }
        LogVirusLine(ctx, kLineNormal, 100, "%s [%d bytes uncomp., %d bytes comp, CRC=%x]", name,
                     static_cast<int>(uncompressed), static_cast<int>(compressed), crc);
        bool encrypted = flags & 1;
        if (encrypted) {
            ctx.archiveEncrypted = 1;
            LogVirusLine(ctx, kLineNormal, 50, "Found encrypted .ZIP file");
        }
        std::string_view ext = ExtensionOf(entry);
        if (entry.find('.') != std::string_view::npos) {
            for (int i = 0; i < lists.banExtCount; ++i) {
                if (!EqualsNoCase(ext, lists.banExts[i].view())) continue;
                // Each kind of entry has its own switch: an encrypted one is banned under
                // banEzipExts, a plain one under banZipExts.
                if (encrypted ? !ctx.banEzipExts : !ctx.banZipExts) continue;
                LogVirusLine(ctx, kLineNormal, 30,
                             encrypted ? "Banning .ZIP file with encrypted %s extension." : "Banning .ZIP file with %s extension.",
                             lists.banExts[i].c_str());
                if (ctx.scanResult < kScanBanned) ctx.scanResult = kScanBanned;
                ctx.bannedExtText.format("ZIP-%s", lists.banExts[i].c_str());
                return 2;
            }
        }
        // 30 fixed bytes, name, extra field, data: at pos 0 with a 9-byte name, no extra field and
        // 100 compressed bytes, the next header is at 139.
        std::int64_t next = pos + 30 + static_cast<std::int64_t>(nameLen) + extraLen + compressed;
        // Every step moves forward and stays inside the file.
        if (next <= pos || next > size) {
            pos = next;
            got = 0;
            break;
        }
        pos = next;
    }
    unsigned char more[2];
    // step equals the limit only when the loop ran out; a break leaves it lower.
    if (step == kZipStepLimit && ReadAt(f, pos, more, 2) == 2 && more[0] == 'P' && more[1] == 'K') {
        // The entries further on were not looked at.
        LogVirusLine(ctx, kLineNormal, 10, kArchiveStepsLog, kZipStepLimit, path.c_str());
        ctx.partLimitHit = 1;
    }
    LogVirusLine(ctx, kLineNormal, 100, "Done with .ZIP check [i=%d, loc=%llx]", static_cast<int>(got),
                 static_cast<unsigned long long>(pos));
    return 0;
}

// The walk also covers the 7-byte RAR marker, which has the shape of a block: its byte 2 is 0x72
// and bytes 5 and 6 hold the size 7, so the next block is read at pos 7. CheckSavedPart hands a
// nonzero result straight on.
int CheckRarEntries(MessageContext& ctx, std::string_view filePath) {
    std::string path(filePath);
    LogVirusLine(ctx, kLineNormal, 100, "Processing .RAR file %s", path.c_str());
    PartFile f(ctx);
    if (!f.Open(filePath, FileMode::Read)) return 0;
    VirusLists& lists = *ctx.virusLists;
    std::int64_t pos = 0;
    unsigned char b[1056];
    int block = 0;
    for (; block < kRarBlockLimit; ++block) {
        long got = ReadAt(f, pos, b, sizeof b);
        if (got < 7) break;
        unsigned type = b[2];
        std::uint32_t flags = Le16(b + 3);
        std::int64_t headSize = Le16(b + 5);
        std::int64_t at = pos;
        if (type == 0x73 && (flags & 128)) {
            ctx.archiveNamesEncrypted = 1;
            LogVirusLine(ctx, kLineNormal, 50, "Found encrypted File Name in .RAR file");
        }
        if (type == 0x74 && got >= 32) {
            std::int64_t packed = Le32(b + 7);
            std::uint32_t unpacked = Le32(b + 11);
            std::size_t nameLen = Le16(b + 26);
            if (nameLen > kMaxEntryName) {
                LogVirusLine(ctx, kLineNormal, 10, kArchiveNameLog, static_cast<int>(nameLen), path.c_str());
                ctx.partLimitHit = 1;
                nameLen = kMaxEntryName;
            }
            // The count read can fall short near the end of the file: with got 40 and a length of
            // 20 only 8 characters are taken, so no bytes left from an earlier block get into the
            // name.
            if (32 + nameLen > static_cast<std::size_t>(got)) nameLen = static_cast<std::size_t>(got) - 32;
            char name[kMaxEntryName + 1];
            std::memcpy(name, b + 32, nameLen);
            name[nameLen] = '\0';
            std::string_view entry = TrimNameTail(std::string_view(name, std::strlen(name)));
            bool encrypted = flags & 4;
            if (encrypted) {
                ctx.archiveEncrypted = 1;
                LogVirusLine(ctx, kLineNormal, 50, "Found encrypted .RAR file");
            }
            std::size_t dot = entry.rfind('.');
            // The test on dot keeps substr from throwing on a name without one.
            for (int i = 0; i < lists.banExtCount && dot != std::string_view::npos; ++i) {
                std::string withDot(entry.substr(dot));
                LogVirusLine(ctx, kLineNormal, 100, "Processing .RAR file %s [%s].", name, withDot.c_str());
                if (!EqualsNoCase(entry.substr(dot + 1), lists.banExts[i].view())) continue;
                if (encrypted ? !ctx.banEzipExts : !ctx.banZipExts) continue;
                LogVirusLine(ctx, kLineNormal, 30,
                             encrypted ? "Banning .RAR file with encrypted %s extension." : "Banning .RAR file with %s extension.",
                             lists.banExts[i].c_str());
                if (ctx.scanResult < kScanBanned) ctx.scanResult = kScanBanned;
                ctx.bannedExtText.format("RAR-%s", lists.banExts[i].c_str());
                return 2;
            }
            LogVirusLine(ctx, kLineNormal, 100, "Processed %s: %d-%d bytes flags=%x", name, static_cast<int>(packed),
                         static_cast<int>(unpacked), flags);
            // A file block is followed by its packed data, which headSize does not include. At pos
            // 20 with headSize 45 and 100 packed bytes, the next block is at 165.
            pos += packed;
        }
        LogVirusLine(ctx, kLineNormal, 100, "Processed loc %lld, type=%x (next loc=%lld)", static_cast<long long>(at), type,
                     static_cast<long long>(pos + headSize));
        // A header shorter than its own fixed part would not move the walk on.
        if (headSize < 7) break;
        pos += headSize;
    }
    if (block == kRarBlockLimit && ReadAt(f, pos, b, 7) == 7) {
        LogVirusLine(ctx, kLineNormal, 10, kArchiveStepsLog, kRarBlockLimit, path.c_str());
        ctx.partLimitHit = 1;
    }
    // With encrypted headers the entry names cannot be compared with the list, so the archive is
    // banned as a whole. The return value stays 0, and CheckSavedPart goes on with its other
    // rules.
    if (ctx.archiveNamesEncrypted && lists.banExtCount > 0 && ctx.banEzipExts) {
        LogVirusLine(ctx, kLineNormal, 30, "Banning encrypted Fiel name in .RAR ");
        if (ctx.scanResult < kScanBanned) ctx.scanResult = kScanBanned;
    }
    return 0;
}
