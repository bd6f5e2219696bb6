// The attachment-type rules: banned names and extensions, format tests of
// the file types that were used to hide executables, the HTML pre-scan, and
// the message-wide checks after the scanners.
#include "virus/attachment_checks.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/text.h"
#include "virus/virus_fields.h"
#include "virus/work_folder.h"

namespace {

// LowerChar for the byte loops below, where a call per byte showed.
inline char AsciiLower(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// A window of a file in lower case (only A-Z change), so that words are
// found with plain searches.
std::string_view LowerWindow(const unsigned char* data, std::size_t n, std::string& out) {
    // out is a buffer the caller keeps between windows; the returned view points into it and is
    // good only until the next call.
    out.resize(n);
    // Written through a local pointer and without a branch, so the compiler
    // can turn the loop into vector code (these windows are up to 32 KiB).
    char* dst = out.data();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = data[i];
        // The subtraction wraps in unsigned char, so one comparison tests both ends of A-Z: 'Q'
        // gives 16 and gets 32 added, '@' gives 255 and stays as it is.
        dst[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
    }
    return out;
}

// Reads a file in blocks, keeping the tail of the previous block in front of
// the next one so that a word cut by a block edge is still found whole.
class OverlapReader {
public:
    // keep must be at least the length of the longest sought word less one, so 8 for a 9-character
    // word; with less, a match across a block edge can be lost.
    OverlapReader(PartFile& f, std::size_t block, std::size_t keep) : f_(f), block_(block), keep_(keep) {
        buf_.resize(block + keep);
    }
    // The next window; false at the end of the file.
    bool Next(const unsigned char*& data, std::size_t& n, long& got) {
        std::size_t carry = 0;
        if (len_ > 0) {
            // A window shorter than keep is carried over whole. Source and target may overlap,
            // hence memmove.
            carry = len_ < keep_ ? len_ : keep_;
            std::memmove(buf_.data(), buf_.data() + len_ - carry, carry);
        }
        got = f_.Read(buf_.data() + carry, block_);
        if (got <= 0) return false;
        len_ = carry + static_cast<std::size_t>(got);
        // The window is the carried tail and the new bytes. It stays good only until the next
        // call, which shifts the contents of buf_ even when it then returns false.
        data = buf_.data();
        n = len_;
        start_ = buf_.data() + carry;
        return true;
    }
    // Where the newly read bytes of the window begin.
    const unsigned char* fresh() const { return start_; }

private:
    PartFile& f_;
    std::size_t block_;
    std::size_t keep_;
    std::vector<unsigned char> buf_;
    std::size_t len_ = 0;
    const unsigned char* start_ = nullptr;
};

template <class List>
bool InList(const List& list, int count, std::string_view value) {
    for (int i = 0; i < count; ++i)
        if (EqualsNoCase(list[i].view(), value)) return true;
    return false;
}

// Records a format-test finding: the log line always, the finding only
// while nothing worse is known.
void FormatFinding(MessageContext& ctx, const char* attachment, const char* name, const char* line) {
    LogVirusLine(ctx, kLineNormal, 30, "%s", line);
    // Strictly less, so the first finding of this level keeps its names and later ones only add a
    // log line.
    if (ctx.scanResult < kScanVirus) {
        ctx.virusAttachment = attachment;
        ctx.virusName = name;
        ctx.scanResult = kScanVirus;
    }
}

// A file that cannot be opened is logged and gives no finding; the tests just return.
bool OpenForTest(MessageContext& ctx, PartFile& f, std::string_view path, const char* kind) {
    if (f.Open(path, FileMode::Read)) return true;
    std::string p(path);
    LogVirusLine(ctx, kLineNormal, 100, "Could not open .%s file %s", kind, p.c_str());
    return false;
}

// An MZ start or a NUL byte in any block is a finding, since a batch file is text. An empty file
// gives none.
void BatTest(MessageContext& ctx, std::string_view path) {
    PartFile f(ctx);
    if (!OpenForTest(ctx, f, path, "bat")) return;
    std::vector<unsigned char> buf(16384);
    bool first = true;
    bool bad = false;
    long got;
    while (!bad && (got = f.Read(buf.data(), buf.size())) > 0) {
        // first limits the MZ test to the start of the file; the same letters at the start of a
        // later block mean nothing.
        if (first && got >= 2 && buf[0] == 'M' && buf[1] == 'Z') bad = true;
        first = false;
        if (std::memchr(buf.data(), 0, static_cast<std::size_t>(got))) bad = true;
    }
    if (bad) FormatFinding(ctx, "[.BAT file]", "[Invalid BAT Vulnerability]", "Invalid BAT Vulnerability");
}

void ComTest(MessageContext& ctx, std::string_view path) {
    PartFile f(ctx);
    if (!OpenForTest(ctx, f, path, "com")) return;
    unsigned char b[2] = {};
    if (f.Read(b, 2) == 2 && b[0] == 'M' && b[1] == 'Z')
        FormatFinding(ctx, "[.COM file]", "[Invalid COM File Vulnerability]", "Invalid COM Vulnerability");
}

// Here the finding is that the word is missing: a control panel file exports CPlApplet, and the
// name is searched in its exact case. A file that opens but yields no bytes is therefore reported
// too.
void CplTest(MessageContext& ctx, std::string_view path) {
    PartFile f(ctx);
    if (!OpenForTest(ctx, f, path, "cpl")) return;
    static constexpr std::string_view kWord = "CPlApplet";
    OverlapReader r(f, 16384, kWord.size() - 1);
    const unsigned char* data;
    std::size_t n;
    long got;
    while (r.Next(data, n, got)) {
        std::string_view window(reinterpret_cast<const char*>(data), n);
        if (window.find(kWord) != std::string_view::npos) return;
    }
    FormatFinding(ctx, "[.CPL file]", "[Invalid CPL Vulnerability]", "Invalid CPL Vulnerability");
}

// "screen" in any case, in one-byte or two-byte characters; `lowered` is
// the window in lower case.
bool HasScreenWord(std::string_view lowered) {
    if (lowered.find("screen") != std::string_view::npos) return true;
    static const char kRest[] = "creen";
    const std::size_t n = lowered.size();
    // In two-byte characters the letters lie at i, i + 2 and so on up to i + 10, hence the bound.
    // The bytes between them are not compared, so either byte order is found.
    for (std::size_t i = lowered.find('s'); i != std::string_view::npos && i + 10 < n; i = lowered.find('s', i + 1)) {
        bool all = true;
        for (std::size_t k = 0; k < 5 && all; ++k) all = lowered[i + 2 * (k + 1)] == kRest[k];
        if (all) return true;
    }
    return false;
}

void ScrTest(MessageContext& ctx, std::string_view path) {
    PartFile f(ctx);
    if (!OpenForTest(ctx, f, path, "scr")) return;
    // The two-byte form spans 11 bytes from s to n, so 10 are kept. As in CplTest, the finding is
    // that the word is missing.
    OverlapReader r(f, 16384, 10);
    const unsigned char* data;
    std::size_t n;
    long got;
    std::string lowered;
    while (r.Next(data, n, got))
        if (HasScreenWord(LowerWindow(data, n, lowered))) return;
    FormatFinding(ctx, "[.SCR file]", "[Invalid SCR Vulnerability]", "Invalid SCR Vulnerability");
}

void JpegTest(MessageContext& ctx, std::string_view path) {
    PartFile f(ctx);
    if (!OpenForTest(ctx, f, path, "jpg")) return;
    std::int64_t size = f.Size();
    std::int64_t pos = 2;
    // Each step moves on by at least 4 bytes, so the walk ends within the file.
    while (pos + 4 <= size) {
        unsigned char h[4];
        if (!f.Seek(pos) || f.Read(h, 4) != 4) break;
        // The length is big-endian and counts its own two bytes, so 2 is the least a valid segment
        // can have.
        unsigned length = (static_cast<unsigned>(h[2]) << 8) | h[3];
        // 254 marks a comment segment; a length of 0 or 1 there is the finding, while in another
        // segment it just ends the walk.
        if (h[1] == 254 && length < 2) {
            FormatFinding(ctx, "[.JPG file]", "[Microsoft GDIPlus.DLL JPEG Vulnerability]",
                          "[Microsoft GDIPlus.DLL JPEG Vulnerability]");
            return;
        }
        if (length < 2) break;
        // Two marker bytes and the segment: a length of 16 at pos 2 leads to pos 20.
        pos += 2 + static_cast<std::int64_t>(length);
    }
    LogVirusLine(ctx, kLineNormal, 100, "JPG scanned with no vulnerability detected");
}

void DeleteSkipped(MessageContext& ctx, std::string_view path) {
    if (!DeleteWorkFile(ctx, path)) {
        // Fetched before the string is built and the line is logged, as either could change the
        // system's last error.
        int err = LastSystemError();
        std::string p(path);
        LogVirusLine(ctx, kLineNormal, 20, "Couldn't delete %s: %d", p.c_str(), err);
    }
    --ctx.fileCount;
}

// Works because the kScan values are ordered by gravity: a result is never lowered here, so a mild
// finding cannot hide a grave one that came first.
void RaiseTo(MessageContext& ctx, int value) {
    if (ctx.scanResult < value) ctx.scanResult = value;
}

// The result an AAV_BOGUSEXT / AAV_HIDDENEXE action asks for.
void ApplyExtAction(MessageContext& ctx, int action) {
    if (action == 1) RaiseTo(ctx, kScanBounce);
    if (action == 2) RaiseTo(ctx, kScanVirus);
}

// An allow-list entry with "@" names an address, one without a domain.
bool AddressMatches(std::string_view address, std::string_view entry) {
    if (entry.find('@') != std::string_view::npos) return EqualsNoCase(address, entry);
    std::size_t at = address.rfind('@');
    std::string_view domain = at == std::string_view::npos ? address : address.substr(at + 1);
    return EqualsNoCase(domain, entry);
}

// A filled recipient list decides alone: each recipient looked at must match an entry, and one
// miss refuses the lot. The sender list is consulted only when the recipient list is empty, and
// there one match is enough. With both empty the answer is false.
bool EncryptedArchiveAllowed(MessageContext& ctx) {
    VirusLists& lists = *ctx.virusLists;
    if (lists.allowEzipToCount > 0) {
        for (int r = 0; r < ctx.recipCount && r < kMaxRecips; ++r) {
            const char* addr = ctx.recips[r].address.c_str();
            bool matched = false;
            for (int e = 0; e < lists.allowEzipToCount && !matched; ++e) {
                std::string_view entry = lists.allowEzipTo[e].view();
                if (!AddressMatches(addr, entry)) continue;
                matched = true;
                if (entry.find('@') != std::string_view::npos)
                    LogVirusLine(ctx, kLineNormal, 40, "Not checking for EZip To [ %s ] = (%s).", addr,
                                 lists.allowEzipTo[e].c_str());
                else
                    LogVirusLine(ctx, kLineNormal, 40, "Not checking for EZip To [ %s ] = ( %s )", addr,
                                 lists.allowEzipTo[e].c_str());
            }
            if (!matched) {
                LogVirusLine(ctx, kLineNormal, 40, "(%s) Recipient does not allow any vulnerabilities.", addr);
                return false;
            }
        }
        // Without recipients the loop has checked nothing, and that must not count as permission.
        return ctx.recipCount > 0;
    }
    for (int e = 0; e < lists.allowEzipFromCount; ++e) {
        std::string_view entry = lists.allowEzipFrom[e].view();
        if (!AddressMatches(ctx.sender.view(), entry)) continue;
        if (entry.find('@') != std::string_view::npos)
            LogVirusLine(ctx, kLineNormal, 40, "Not checking for EZip From %s = (%s).", ctx.sender.c_str(),
                         lists.allowEzipFrom[e].c_str());
        else
            LogVirusLine(ctx, kLineNormal, 40, "Not checking for EZip from %s = (%s).", ctx.sender.c_str(),
                         lists.allowEzipFrom[e].c_str());
        return true;
    }
    return false;
}

// Needs 64 readable bytes. Apart from CR and LF, a byte below 32 fails, a tab or NUL included,
// while bytes from 128 up pass.
bool Printable64(const unsigned char* b) {
    for (int i = 0; i < 64; ++i)
        if (b[i] != '\n' && b[i] != '\r' && b[i] < 32) return false;
    return true;
}

// Compares as many bytes as text has, with no length check, so b must hold at least that many.
bool Begins(const unsigned char* b, const char* text) {
    return std::memcmp(b, text, std::strlen(text)) == 0;
}

bool BeginsNoCase(const unsigned char* b, std::string_view text) {
    return EqualsNoCase(std::string_view(reinterpret_cast<const char*>(b), text.size()), text);
}

}  // namespace

// Folds both sides as it goes and makes no copy, unlike LowerWindow. An empty needle gives npos,
// as in FindText.
std::size_t FindBytesNoCase(const unsigned char* data, std::size_t n, std::string_view needle) {
    if (needle.empty() || n < needle.size()) return std::string_view::npos;
    char first = AsciiLower(static_cast<unsigned char>(needle[0]));
    for (std::size_t i = 0; i + needle.size() <= n; ++i) {
        if (AsciiLower(data[i]) != first) continue;
        std::size_t k = 1;
        while (k < needle.size() && AsciiLower(data[i + k]) == AsciiLower(static_cast<unsigned char>(needle[k]))) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// Returns 1 when reading ended without meeting a listed word, which an empty file does too. With 0
// the file is not cleared: prescan is off, the file did not open or a word was found.
int PrescanHtml(MessageContext& ctx, std::string_view filePath) {
    if (!ctx.prescan) return 0;
    PartFile f(ctx);
    if (!f.Open(filePath, FileMode::Read)) {
        LogVirusLine(ctx, kLineNormal, 20, "Couldn't open headers datafile in prescan code");
        return 0;
    }
    static const char* const kWords[] = {"<SCRIPT", "<OBJECT",   "<EMBED",           "<APPLET",
                                         "<PARAM",  "<IFRAME",   "ActiveXObject",    "FileSystemObject",
                                         "\\startup", "C:\\",    "autoexec.bat"};
    // Each window is lower-cased once; the words are then plain searches.
    static const std::vector<std::string> lowerWords = [] {
        // The windows are in lower case, so the words must be too or those with capitals would
        // never match. The list is built on the first call and kept.
        std::vector<std::string> words;
        for (const char* w : kWords) words.push_back(ToLower(w));
        return words;
    }();
    std::string lowered;
    // The longest word is 16 characters; NUL bytes do not hide what follows them.
    OverlapReader r(f, 32767, 15);
    const unsigned char* data;
    std::size_t n;
    long got;
    std::string path(filePath);
    while (r.Next(data, n, got)) {
        // fresh skips the carried tail, so the log shows what this read brought. The eighth byte
        // stays 0 as the terminator.
        char head[8] = {};
        std::memcpy(head, r.fresh(), got < 7 ? static_cast<std::size_t>(got) : 7);
        LogVirusLine(ctx, kLineNormal, 100, "i=%d fread->%-7.7s.", static_cast<int>(got), head);
        const std::string_view window = LowerWindow(data, n, lowered);
        for (const std::string& w : lowerWords) {
            if (window.find(w) != std::string_view::npos) {
                LogVirusLine(ctx, kLineNormal, 50, "Found potentially dangerous stuff in %s!", path.c_str());
                return 0;
            }
        }
    }
    LogVirusLine(ctx, kLineNormal, 100, "Pre-scan OK");
    if (!ContainsText(ctx.scanSummary.view(), "[Prescan OK]")) ctx.scanSummary.append("[Prescan OK]");
    return 1;
}

// Rules are tried in a fixed order and the first that decides returns: banned names, bounced
// extensions, format tests, banned extensions, skipped extensions, HTML pre-scan. The format tests
// leave their findings in ctx and let the walk go on, except that a nonzero CheckRarEntries result
// is returned. Skipping deletes the file, so it has to come after the format tests that open it.
int CheckSavedPart(MessageContext& ctx, PartRecord& part, std::string_view extension, std::string_view filePath,
                   std::string_view partName) {
    VirusLists& lists = *ctx.virusLists;
    for (int i = 0; i < lists.bannedNameCount; ++i) {
        if (!EqualsNoCase(partName, lists.bannedNames[i].view())) continue;
        LogVirusLine(ctx, kLineNormal, 50, "Banning file %s.", lists.bannedNames[i].c_str());
        RaiseTo(ctx, kScanBanned);
        ctx.bannedExtText = lists.bannedNames[i].view();
        return kPartBanned;
    }
    // Names are compared before this, so a banned name without an extension is still caught.
    if (extension.empty()) return kPartKept;
    std::string ext(extension);
    LogVirusLine(ctx, kLineNormal, 100, "Comparing |%s| to SKIPEXTs and BANEXTs", ext.c_str());
    if (InList(lists.bounceExts, lists.bounceExtCount, ext)) {
        LogVirusLine(ctx, kLineNormal, 50, "Found %s file: I'm planning to bounce it.", ext.c_str());
        RaiseTo(ctx, kScanBounce);
        ctx.bouncedExtText = ext;
        return kPartBounced;
    }
    if (EqualsNoCase(ext, "bat")) BatTest(ctx, filePath);
    else if (EqualsNoCase(ext, "com")) ComTest(ctx, filePath);
    else if (EqualsNoCase(ext, "cpl")) CplTest(ctx, filePath);
    else if (EqualsNoCase(ext, "scr")) ScrTest(ctx, filePath);
    else if (EqualsNoCase(ext, "zip")) CheckZipEntries(ctx, filePath);
    // A part that starts with the JPEG marker is walked whatever its extension is, in addition to
    // the test for that extension.
    if ((part.firstBytes[0] == 255 && part.firstBytes[1] == 216) || EqualsNoCase(ext, "jpg") ||
        EqualsNoCase(ext, "jpeg"))
        JpegTest(ctx, filePath);
    if (EqualsNoCase(ext, "rar")) {
        int r = CheckRarEntries(ctx, filePath);
        if (r != 0) return r;
    }
    for (int i = 0; i < lists.banExtCount; ++i) {
        if (!EqualsNoCase(lists.banExts[i].view(), ext)) continue;
        // Leaves the loop and does not just pass over the entry: an htm or html part declared as
        // text/html escapes the whole ban list. The same extension under another content type is
        // still banned.
        if (StartsWithNoCase(ext, "htm") && ContainsText(part.contentType.view(), "text/html")) break;
        LogVirusLine(ctx, kLineNormal, 50, "Banning file with %s extension [%s].", lists.banExts[i].c_str(),
                     part.contentType.c_str());
        RaiseTo(ctx, kScanBanned);
        ctx.bannedExtText = lists.banExts[i].view();
        return kPartBanned;
    }
    // Comes after the bans, so an extension on both lists is banned and not skipped.
    if (InList(lists.skipExts, lists.skipExtCount, ext)) {
        LogVirusLine(ctx, kLineNormal, 100, "Skipping file with %s extension.", ext.c_str());
        DeleteSkipped(ctx, filePath);
        return kPartSkipped;
    }
    if (ctx.textOnlyState != 0 && (EqualsNoCase(ext, "htm") || EqualsNoCase(ext, "html"))) {
        std::string path(filePath);
        LogVirusLine(ctx, kLineNormal, 100, "Checking HTML file %s.", path.c_str());
        if (PrescanHtml(ctx, filePath)) {
            LogVirusLine(ctx, kLineNormal, 100, "Skipping HTML prescanned file %s.", path.c_str());
            DeleteSkipped(ctx, filePath);
            return kPartSkipped;
        }
        LogVirusLine(ctx, kLineNormal, 100, "Will be scanning possibly ss HTML file %s.", path.c_str());
        // One HTML file that did not pass clears the state, so later HTML parts are kept without a
        // pre-scan.
        ctx.textOnlyState = 0;
    }
    return kPartKept;
}

// Judges a part by its saved first bytes, without opening the file. Returns 1 when they do not fit
// the extension; an extension without a rule, or an index outside the table, gives 0.
int ContentMismatch(MessageContext& ctx, int partIndex) {
    if (partIndex < 0 || partIndex >= kMaxPartRecords) return 0;
    const PartRecord& part = ctx.virusTables->parts[partIndex];
    const unsigned char* b = part.firstBytes;
    std::string_view ext = part.extension.view();
    LogVirusLine(ctx, kLineNormal, 100, "Starting EXT check %s.", part.extension.c_str());
    auto is = [&](const char* e) { return EqualsNoCase(ext, e); };
    bool match = true;
    if (is("avi")) {
        // Byte 7 is the top byte of the little-endian RIFF size, so the limit of 40 holds the
        // stated size below 41 * 2^24 bytes, 656 MiB.
        match = Begins(b, "RIFF") && std::memcmp(b + 8, "AVI ", 4) == 0 && b[7] <= 40;
    } else if (is("bat") || is("cmd") || is("inf")) {
        match = Printable64(b);
    } else if (is("bmp")) {
        match = Begins(b, "BM");
    } else if (is("com")) {
        // 233 and 235 are the opcodes of x86 jumps, a usual start of a COM program.
        match = b[0] == 'M' || b[0] == 233 || b[0] == 235;
    } else if (is("gif")) {
        match = Begins(b, "GIF");
    } else if (is("jpg")) {
        match = b[0] == 255 && b[1] == 216;
    } else if (is("lnk")) {
        match = b[0] == 'L' && b[1] == 0 && b[2] == 0 && b[3] == 0;
    } else if (is("mov")) {
        // In QuickTime files an atom's type follows its 4-byte size; both "moov" and "mdat" start
        // with m.
        match = b[0] <= 35 && b[4] == 'm';
    } else if (is("mp3")) {
        // The frame sync is 11 set bits: all of byte 0 and the top three of byte 1, thus 224 or
        // more.
        match = b[0] == 255 && b[1] >= 224;
    } else if (is("pdf")) {
        match = BeginsNoCase(b, "%PDF-");
    } else if (is("pif")) {
        match = b[0] == 0;
        if (!match) {
            LogVirusLine(ctx, kLineNormal, 30, "Invalid PIF Vulnerability");
            // The names are set before RaiseTo, as this test would fail once the result is raised.
            // The finding does not depend on bogusExtAction.
            if (ctx.scanResult < kScanVirus) {
                ctx.virusAttachment = "[.PIF file]";
                ctx.virusName = "[Invalid PIF Vulnerability]";
            }
            RaiseTo(ctx, kScanVirus);
        }
    } else if (is("png")) {
        static const unsigned char kPng[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};
        match = std::memcmp(b, kPng, 8) == 0;
    } else if (is("swf")) {
        LogVirusLine(ctx, kLineNormal, 100, "Starting SWF check");
        match = Begins(b, "FWS");
    } else if (is("url")) {
        match = b[0] == '[' && Printable64(b);
    } else if (is("vcf")) {
        match = BeginsNoCase(b, "BEGIN");
    } else if (is("wav")) {
        match = Begins(b, "RIFF") && std::memcmp(b + 8, "WAVEfmt", 7) == 0 && b[7] <= 40;
    } else if (is("zip")) {
        static const unsigned char kSeven[6] = {'7', 'z', 188, 175, 39, 28};
        static const unsigned char kSpanned[8] = {'P', 'K', 7, 8, 'P', 'K', 3, 4};
        bool pk = b[0] == 'P' && b[1] == 'K';
        // Type bytes 5 and 6 begin an archive with no entries. A start with 7 and 8 passes only
        // with a local header right behind it; two zero bytes or a 7z signature pass as well.
        match = (pk && ((b[2] == 3 && b[3] == 4) || (b[2] == '0' && b[3] == '0') || (b[2] == 5 && b[3] == 6) ||
                        (b[2] == 0 && b[3] == 0))) ||
                std::memcmp(b, kSpanned, 8) == 0 || (b[0] == 0 && b[1] == 0) || std::memcmp(b, kSeven, 6) == 0;
        if (!match) {
            LogVirusLine(ctx, kLineNormal, 30, "Invalid ZIP Vulnerability");
            if (ctx.scanResult < kScanVirus) {
                ctx.virusAttachment = "[.ZIP file]";
                ctx.virusName = "[Invalid ZIP Vulnerability]";
            }
            RaiseTo(ctx, kScanVirus);
        }
    }
    return match ? 0 : 1;
}

int CheckPartsAfterScan(MessageContext& ctx) {
    // Only parts that have a record can be visited, so the count is held at the size of the table.
    int records = ctx.attachmentCount < kMaxPartRecords ? ctx.attachmentCount : kMaxPartRecords;
    auto& parts = ctx.virusTables->parts;
    // The result is assigned below and not raised, so this guard is what keeps a worse one from
    // being overwritten.
    if (ctx.scanResult <= kScanBanned) {
        bool allowed = false;
        for (int i = 0; i < records; ++i) {
            const PartRecord& p = parts[i];
            const unsigned char* b = p.firstBytes;
            // The two ctx flags hold for the whole message, so once set they make every record
            // count as encrypted. Otherwise a zip's own header decides: bit 0 of the flags at byte
            // 6, or at byte 10 when a 4-byte PK00 marker stands in front of the header.
            bool encrypted = ctx.archiveEncrypted || ctx.archiveNamesEncrypted ||
                             (EqualsNoCase(p.extension.view(), "zip") &&
                              ((b[2] == 3 && (b[6] & 1)) || (b[2] == '0' && (b[10] & 1))));
            if (!encrypted || !ctx.banEncryptedZip) continue;
            // A yes is kept for the remaining records, so the lists are not searched and logged
            // again.
            if (!allowed) allowed = EncryptedArchiveAllowed(ctx);
            if (allowed) continue;
            ctx.virusAttachment = "[unknown attachment]";
            ctx.virusName = "[Encrypted archive file]";
            ctx.scanResult = kScanBanned;
            ctx.bannedExtText = "EZIP";
            LogVirusLine(ctx, kLineNormal, 30, "Found encrypted .ZIP file (BANEXT EZIP Triggered) ");
        }
    }
    for (int i = 0; i < records; ++i) {
        const PartRecord& p = parts[i];
        char head[5] = {};
        std::memcpy(head, p.firstBytes, 4);
        LogVirusLine(ctx, kLineNormal, 100, "%d: %s %-4.4s", i, p.mimeName.c_str(), head);
        // Bytes 2 and 3 of an EXE header hold the number of bytes used in its last 512-byte page.
        // As 512 is 0x200, byte 3 is at most 2 in a regular header.
        if (p.firstBytes[0] == 'M' && p.firstBytes[1] == 'Z' && p.firstBytes[3] <= 2) {
            LogVirusLine(ctx, kLineNormal, 100, "Found an EXE file");
            if (!EqualsNoCase(p.extension.view(), "exe") && !EqualsNoCase(p.extension.view(), "scr") &&
                ctx.hiddenExeAction != 0) {
                LogVirusLine(ctx, kLineNormal, 50, "Found an EXE posing as a non-EXE file!");
                ApplyExtAction(ctx, ctx.hiddenExeAction);
            }
        }
    }
    for (int i = 0; i < records; ++i) {
        // ContentMismatch may itself raise the result for pif and zip; the action comes on top of
        // that, and RaiseTo keeps the higher of the two.
        if (!ContentMismatch(ctx, i)) continue;
        LogVirusLine(ctx, kLineNormal, 100, "Found bogus file...");
        LogVirusLine(ctx, kLineNormal, 40, "Found a bogus .%s file", parts[i].extension.c_str());
        ApplyExtAction(ctx, ctx.bogusExtAction);
    }
    return 1;
}
