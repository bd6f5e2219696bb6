// The MIME walker: takes the data file apart layer by layer, decodes every
// leaf part into a numbered file of the message's work folder and runs the
// vulnerability tests at their points of the walk.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/text.h"
#include "virus/attachment_checks.h"
#include "virus/virus.h"
#include "virus/walk_state.h"

namespace {

// Takes a mail message apart recursively and has each decoded piece checked. ScanMessageForViruses
// sets up the work folder and the reader; WalkMimeLayer then reads one header block and either
// recurses at the boundary lines or fills a part record for SaveMimePart, which decodes the leaf
// into a numbered file. The reader in WalkState is the one shared position: a leaf that meets a
// boundary seeks back, so the layer above reads that line again. Results gather in MessageContext,
// where attachmentCount picks the part record, fileCount the file number, and partLimitHit marks
// content left unchecked. TNEF files and the virus scanners have their turn after the walk.
constexpr std::size_t kHeaderLineLimit = kMimeHeaderLineLimit;
constexpr std::size_t kBodyLineLimit = kMimeBodyLineLimit;
constexpr std::size_t kUnfoldLimit = kMimeUnfoldLimit;
constexpr int kMaxDepth = kMaxMimeDepth;

// Takes off two characters at most, so a line ending in CR CR LF keeps one CR in its text.
std::size_t TrimEnd2(const char* s, std::size_t n) {
    for (int k = 0; k < 2 && n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n'); ++k) --n;
    return n;
}

// The values one layer collects from its headers.
struct LayerValues {
    // The defaults stand for a layer that lacks the header. "*DEFAULT*" also tells ApplyPartHeader
    // that no transfer encoding was seen yet, so a second one can be noticed.
    FixedText<kMimeTypeLimit + 1> contentType{"text/plain"};
    FixedText<kPartEncodingWidth> encoding{"*DEFAULT*"};
    FixedText<kLayerNameWidth> name;
    FixedText<kBoundaryWidth> boundary;
    FixedText<kExtensionWidth> extension;
};

// One for each level of the recursion, held on the heap so that the large buffers do not add up on
// the stack. The line buffer starts uninitialised.
struct Layer {
    LayerValues v;
    FixedText<kUnfoldLimit> unfolded;
    char line[kHeaderLineLimit];
};

std::string_view AfterColon(std::string_view header) {
    std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view v = header.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    return v;
}

// A parameter value: the quoted text, or the text up to ";".
std::string_view ParameterValue(std::string_view from, bool* quoted) {
    // Inside quotes a ";" belongs to the value: from "a;b.txt"; x=1 comes a;b.txt. Without a
    // closing quote the rest of the header is the value.
    if (!from.empty() && from.front() == '"') {
        from.remove_prefix(1);
        std::size_t q = from.find('"');
        *quoted = true;
        return q == std::string_view::npos ? from : from.substr(0, q);
    }
    *quoted = false;
    std::size_t semi = from.find(';');
    return semi == std::string_view::npos ? from : from.substr(0, semi);
}

std::string WithoutQuotes(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '"') out.push_back(c);
    return out;
}

// Text after the last ".", or nothing.
bool ExtensionAfterDot(std::string_view s, std::string_view* ext) {
    // "a.tar.gz" gives "gz". A name ending in a dot gives an empty extension but still returns
    // true, unlike a name with no dot.
    std::size_t dot = s.rfind('.');
    if (dot == std::string_view::npos) return false;
    *ext = s.substr(dot + 1);
    return true;
}

// A name cut at its limit has lost its end, and with it the extension the
// attachment checks look at: the part cannot be checked.
void CheckNameCut(MessageContext& ctx, std::string_view name) {
    // Must be given the value as it stood in the header: once cut to kMimeValueLimit, its size
    // would no longer show the loss. partLimitHit also keeps the log to one line a message.
    if (name.size() <= kMimeValueLimit) return;
    if (!ctx.partLimitHit) LogVirusLine(ctx, kLineNormal, 10, kMimeNameCutLog, static_cast<int>(name.size()));
    ctx.partLimitHit = 1;
}

// Handles a name= or filename= value against the layer's name. Returns 1
// when the name was just turned into "mismatched.exe".
int ApplyNameValue(MessageContext& ctx, LayerValues& v, std::string_view value, bool disposition) {
    // The first name a layer meets is taken as it is; later ones are compared with it.
    if (v.name.empty()) {
        v.name = value;
        LogVirusLine(ctx, kLineNormal, 100, "Setting MimeName to %.100s [%d].", v.name.c_str(),
                     static_cast<int>(value.size()));
        return 0;
    }
    if (EqualsNoCase(v.name.view(), value)) return 0;
    std::string a = WithoutQuotes(v.name.view()), b = WithoutQuotes(value);
    std::string_view ea, eb;
    // Only differing extensions count. "a.txt" against "b.txt" passes, as does a name with no dot
    // against any other; "a.txt" against "a.exe" is a mismatch.
    if (ExtensionAfterDot(a, &ea) && ExtensionAfterDot(b, &eb) && !EqualsNoCase(ea, eb)) {
        if (disposition)
            LogVirusLine(ctx, kLineNormal, 30, "Found file with mismatched extensions [%.50s-%.50s]; assuming .exe",
                         a.c_str(), b.c_str());
        else
            LogVirusLine(ctx, kLineNormal, 30, "Found file with mismatched extensions1 [%.50s and %.50s]; assuming .exe",
                         a.c_str(), b.c_str());
        if (ctx.mismatchedExtRule) {
            // The part then goes through the extension checks as an .exe, whichever of the two
            // names a mail program would pick.
            v.name = "mismatched.exe";
            return 1;
        }
        LogVirusLine(ctx, kLineNormal, 30, "MISMATCHEDEXT set to OFF. Ignored mismatched extensions");
    }
    return 0;
}

void CheckBannedCharset(MessageContext& ctx, std::string_view header) {
    GlobalSettings& g = Globals();
    if (g.bannedCharsetCount <= 0) return;
    std::size_t at = FindText(header, "charset");
    if (at == std::string_view::npos) return;
    std::string rest;
    // Blanks are dropped first, so "charset = x" reads like "charset=x".
    for (char c : header.substr(at))
        if (c != ' ') rest.push_back(c);
    std::size_t eq = rest.find('=');
    if (eq == std::string::npos) return;
    std::string value;
    // Starts at the "=" and drops every "=" and quote. From charset="utf-8"; format=flowed this
    // makes utf-8;formatflowed, which the cut at ";" below turns into utf-8.
    for (char c : std::string_view(rest).substr(eq))
        if (c != '=' && c != '"') value.push_back(c);
    // Further parameters ("; format=flowed") are not part of the set's name.
    std::size_t semi = value.find(';');
    if (semi != std::string::npos) value.resize(semi);
    ctx.bannedCharsetFound = 0;
    // The configured count may exceed the table; the loop must not run past it.
    int count = g.bannedCharsetCount < kMaxBannedCharsets ? g.bannedCharsetCount : kMaxBannedCharsets;
    for (int i = 0; i < count; ++i) {
        // Empty entries are passed over, since an empty charset value would equal them.
        if (!g.bannedCharsets[i].empty() && EqualsNoCase(value, g.bannedCharsets[i].view())) {
            // This flag ends the whole walk: each WalkMimeLayer returns on it, and the scan result
            // becomes kScanBannedCharset.
            ctx.bannedCharsetFound = 1;
            LogVirusLine(ctx, kLineNormal, 100, "BANCHARSET: Found BanCharSets = [ %s ]", g.bannedCharsets[i].c_str());
            ctx.scanSummary = g.bannedCharsets[i].view();
            break;
        }
    }
}

// Takes the boundary from a Content-Type header and stores it in the form its lines have in the
// body, with "--" in front. A header without a usable boundary leaves the layer and the message as
// they were.
void ApplyBoundary(MessageContext& ctx, LayerValues& v, std::string_view header) {
    std::size_t at = FindText(header, "boundary=");
    if (at == std::string_view::npos) return;
    std::string_view from = header.substr(at + 9);
    std::string value;
    if (!from.empty() && from.front() == '"') {
        std::string_view inner = from.substr(1);
        std::size_t q = inner.find('"');
        if (q != std::string_view::npos) inner = inner.substr(0, q);
        value = std::string(inner.substr(0, kMimeValueLimit));
        // Looks at the quoted text before the cuts below shorten it.
        CheckLongBoundary(ctx, value, v.name.view());
    } else {
        value = std::string(from.substr(0, kMimeValueLimit));
    }
    std::size_t semi = value.find(';');
    if (semi != std::string::npos) value.resize(semi);
    if (value.empty()) return;
    LogVirusLine(ctx, kLineNormal, 100, "Got boundary; =%.60s.", value.c_str());
    CheckBoundarySpaceGap(ctx, value);
    // A quote still here stood inside an unquoted value. The first becomes a blank and the second
    // ends the value: ab"cd"e gives "ab cd".
    std::size_t q1 = value.find('"');
    if (q1 != std::string::npos) {
        value[q1] = ' ';
        std::size_t q2 = value.find('"', q1 + 1);
        if (q2 != std::string::npos) value.resize(q2);
    }
    std::size_t end = value.find_first_of("\r\n");
    if (end != std::string::npos) value.resize(end);
    for (char& c : value)
        if (c == '\t') c = ' ';
    std::string_view trimmed = TrimBlanks(value);
    if (trimmed.empty()) return;  // an empty boundary would match every line
    v.boundary = "--";
    // Two characters of the capacity are taken by the "--". With boundary="xyz" the field holds
    // "--xyz", which StartsWithBoundary can compare with a line as it is.
    v.boundary.append(trimmed.substr(0, v.boundary.capacity() - 2));
    // Leaf parts copy their boundary from here, not from their own layer, because a leaf ends at
    // the boundary of the multipart around it.
    ctx.currentBoundary = v.boundary;
    ctx.noBoundaryYet = 0;
}

}  // namespace

// ---- shared helpers ----

PartRecord& CurrentPart(MessageContext& ctx) {
    // An index outside the table is pulled to its nearest end, so once the table is full the last
    // record is used again and again.
    int i = ctx.attachmentCount;
    if (i < 0) i = 0;
    if (i >= kMaxPartRecords) i = kMaxPartRecords - 1;
    return ctx.virusTables->parts[i];
}

// Moves on to the next record. At the limit it hands out the last record again and sets
// partLimitHit, so the scan does not end as if every part had its own record. The record is not
// cleared here.
PartRecord& NextFoundPart(MessageContext& ctx) {
    if (ctx.attachmentCount + 1 >= kMaxPartRecords) {
        if (!ctx.partLimitHit)
            LogVirusLine(ctx, kLineNormal, 10, kTooManyPartsLog, kMaxPartRecords - 1);
        ctx.partLimitHit = 1;
        ctx.attachmentCount = kMaxPartRecords - 1;
    } else {
        ++ctx.attachmentCount;
    }
    return CurrentPart(ctx);
}

void SetFileName(MessageContext& ctx, int index, std::string_view name) {
    // Callers may pass fileCount as it stands, so a number past the table is ignored here.
    if (index < 0 || index >= kMaxExtractedFiles) return;
    ctx.virusTables->fileNames[index] = name;
}

// The result goes into a file path, so it stops at the first character that is not an ASCII letter
// or digit: "ex-e" gives "ex", and a separator or dot cannot get through.
std::string SafeExtension(std::string_view ext) {
    std::string out;
    for (char c : ext) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!ok) break;
        out.push_back(c);
    }
    return out;
}

// The latest finding replaces the name and attachment of an earlier one, while the result code is
// only ever raised: a value above kScanVirus stays.
void RecordFinding(MessageContext& ctx, std::string_view name, std::string_view attachment) {
    ctx.virusName = name;
    ctx.virusAttachment = attachment;
    if (ctx.scanResult < kScanVirus) ctx.scanResult = kScanVirus;
}

bool StartsWithBoundary(const char* line, std::size_t n, std::string_view boundary) {
    // Shorter lines are turned away before line[0] is read, and an empty boundary matches nothing.
    // What follows the boundary on the line is left to the caller, which looks there for the
    // closing "-".
    if (boundary.empty() || n < boundary.size()) return false;
    // Tested on every body line; most differ at their first character.
    if (LowerChar(line[0]) != LowerChar(boundary[0])) return false;
    return EqualsNoCase(std::string_view(line, boundary.size()), boundary);
}

// Drops comments in parentheses, nested ones too, but keeps parentheses inside quotes, so a file
// name such as "a(1).txt" survives. A quote inside a comment is plain text. An unclosed "(" drops
// the rest: a (b (c)) d "(e)" keeps a, d and "(e)".
static std::string RemoveComments(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    int depth = 0;
    bool inQuote = false;
    for (char c : s) {
        if (inQuote) {
            if (depth == 0) out.push_back(c);
            if (c == '"') inQuote = false;
            continue;
        }
        if (c == '"' && depth == 0) {
            inQuote = true;
            out.push_back(c);
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;  // a ")" with no "(" is dropped too
        } else if (depth == 0) {
            out.push_back(c);
        }
    }
    return out;
}

// The same, without a copy for the usual line that has no parenthesis:
// such a line is its own result. `storage` holds the result otherwise.
static std::string_view WithoutComments(std::string_view s, std::string& storage) {
    // The result points into s or into storage, so both must outlive it.
    if (!std::memchr(s.data(), '(', s.size()) && !std::memchr(s.data(), ')', s.size())) return s;
    storage = RemoveComments(s);
    return storage;
}

// Returns 1 when the checks skipped the part. SaveMimePart then does not delete the part's file
// itself.
int CheckSavedPart(WalkState& ws, PartRecord& part) {
    int r = CheckSavedPart(ws.ctx, part, part.extension.view(), part.tempPath.view(), part.mimeName.view());
    return r == kPartSkipped ? 1 : 0;
}

// Applies one whole header, unfolded and freed of comments, to the layer's values; other headers
// change nothing. Returns 1 only for a multipart Content-Type. The caller adds the results up, so
// one such header makes the layer a multipart.
static int ApplyPartHeader(MessageContext& ctx, std::string_view header, LayerValues& v, bool insideEmbedded) {
    if (StartsWithNoCase(header, "Mime-Version:")) {
        ctx.virusScanFlags |= kVirusSawMime;
        return 0;
    }
    if (StartsWithNoCase(header, "Content-Type:")) {
        std::string_view value = AfterColon(header);
        std::string shown(header.substr(0, 60));
        LogVirusLine(ctx, kLineNormal, 100, "ContentType: %.60s", shown.c_str());
        CheckBannedCharset(ctx, header);
        // Keeps the bare type: "text/html; charset=x" becomes "text/html". The charset, boundary
        // and name are looked up in the full header instead, since this cut removes them.
        std::string_view type = value.substr(0, kMimeTypeLimit);
        std::size_t semi = type.find(';');
        if (semi != std::string_view::npos) type = type.substr(0, semi);
        v.contentType = type;
        int multi = StartsWithNoCase(v.contentType.view(), "multipart") ? 1 : 0;
        ApplyBoundary(ctx, v, header);
        std::size_t at = FindText(header, "name=");
        if (at != std::string_view::npos) {
            bool quoted = false;
            std::string_view val = ParameterValue(header.substr(at + 5), &quoted);
            int mismatched = ApplyNameValue(ctx, v, val, false);
            CheckLongFilename(ctx, v.name.view());
            // A name from Content-Type replaces one set by an earlier Content-Disposition, unless
            // the two just became "mismatched.exe", which must not be overwritten. In the opposite
            // order the first name stays.
            if (!mismatched) v.name = val.substr(0, kMimeValueLimit);
            CheckNameCut(ctx, val);
        }
        CheckPartialVulnerability(ctx, v.contentType.view(), v.name.view());
        return multi;
    }
    if (StartsWithNoCase(header, "Content-Disposition:")) {
        std::size_t at = FindText(header, "filename=");
        if (at != std::string_view::npos) {
            bool quoted = false;
            std::string_view val = ParameterValue(header.substr(at + 9), &quoted);
            ApplyNameValue(ctx, v, val.substr(0, kMimeValueLimit), true);
            // Given the uncut value, while ApplyNameValue got the shortened one; otherwise an
            // over-long name would never be noticed.
            CheckNameCut(ctx, val);
            CheckLongFilename(ctx, v.name.view());
            std::string shownVal(val.substr(0, 100));
            LogVirusLine(ctx, kLineNormal, 100, "Got disp name=%.100s [MimeName=%.100s].", shownVal.c_str(),
                         v.name.c_str());
        } else if (!ContainsText(header, "inline")) {
            std::string shown(header.substr(0, 1000));
            LogVirusLine(ctx, kLineNormal, 100, "No filename in inline disp %.1000s.", shown.c_str());
        }
        return 0;
    }
    if (StartsWithNoCase(header, "Content-Transfer-Encoding:")) {
        ctx.virusScanFlags |= kVirusSawMime;
        std::string_view value = AfterColon(header).substr(0, kMimeEncodingLimit);
        // The first encoding decides how the part is decoded. A second one is only checked for
        // conflict, and not inside an embedded message: its headers are read into the same layer,
        // so an encoding of its own is normal there.
        if (v.encoding.view() == "*DEFAULT*") {
            std::size_t semi = value.find(';');
            if (semi != std::string_view::npos) value = value.substr(0, semi);
            v.encoding = value;
            std::string shown(value.substr(0, 500));
            LogVirusLine(ctx, kLineNormal, 100, "Got Encoding %.500s.", shown.c_str());
        } else if (!insideEmbedded) {
            CheckConflictingEncoding(ctx, v.name.view(), v.encoding.view(), value);
        }
        return 0;
    }
    return 0;
}

namespace {

void DeletePlainPart(MessageContext& ctx, PartRecord& part) {
    LogVirusLine(ctx, kLineNormal, 100, "Deleting (1) plaintext segment %s.", part.tempPath.c_str());
    if (!DeleteWorkFile(ctx, part.tempPath.view())) {
        int err = LastSystemError();
        LogVirusLine(ctx, kLineNormal, 20, "Couldn't delete3 %s: %d Error String: [%s]", part.tempPath.c_str(), err,
                     SystemErrorText(err).c_str());
    }
    // Gives the number back, so the next part takes it again. That is right only while this file
    // has the highest number, which the caller makes sure of.
    --ctx.fileCount;
}

}  // namespace

// Decodes one leaf, from the reader's position to the boundary or the end of the data, into the
// file numbered fileCount, then has it checked. The part record must be filled in beforehand.
static void SaveMimePart(WalkState& ws) {
    MessageContext& ctx = ws.ctx;
    int recordIndex = ctx.attachmentCount < kMaxPartRecords ? ctx.attachmentCount : kMaxPartRecords - 1;
    // The reference is kept for the whole part, so the record stays the same even if a file found
    // inside the text moves attachmentCount on.
    PartRecord& part = ctx.virusTables->parts[recordIndex];
    LogVirusLine(ctx, kLineNormal, 100, "Handling a MIME segment [Boundary=%s].", part.boundary.c_str());
    // Cleaned before it goes into the path. The path is then fixed: an HTML part named "x.txt"
    // with number 3 is written to "3.txt", though its extension for the checks becomes "htm"
    // below.
    part.extension = SafeExtension(part.extension.view());
    int fileIndex = ctx.fileCount;
    part.tempPath.format("%s%d.%s", ws.workDir.c_str(), fileIndex, part.extension.c_str());
    if (StartsWithNoCase(part.contentType.view(), "text/html")) {
        SetFileName(ctx, fileIndex, "[HTML segment]");
        part.extension = "htm";
        // State 1 becomes 2 at an HTML part, while the branch below sets 0 for anything but
        // nameless plain text. A 0 never goes back up here, so one attachment settles it.
        if (ctx.textOnlyState == 1) ctx.textOnlyState = 2;
    } else if (!StartsWithNoCase(part.contentType.view(), "text/plain") || !part.extension.empty()) {
        ctx.textOnlyState = 0;
    }
    if (EqualsNoCase(part.contentType.view(), "application/ms-tnef")) {
        LogVirusLine(ctx, kLineNormal, 100, "Found a TNEF MIME type!");
        SetFileName(ctx, fileIndex, "winmail.dat");
        // After the walk, ScanMessageForViruses finds the TNEF parts by this name, so it replaces
        // whatever name the headers gave.
        part.mimeName = "winmail.dat";
        part.extension = "dat";
    }

    PartFile out(ctx);
    bool opened = false;
    if (fileIndex >= kMaxExtractedFiles) {
        if (!ctx.partLimitHit)
            LogVirusLine(ctx, kLineNormal, 10, kTooManyFilesLog, kMaxExtractedFiles);
        ctx.partLimitHit = 1;
    } else if (!out.Open(part.tempPath.view(), FileMode::CreateNew)) {
        int err = out.LastError();
        LogVirusLine(ctx, kLineNormal, 10, "Error %d opening outfile %s. Error String: [%s]", err, part.tempPath.c_str(),
                     SystemErrorText(err).c_str());
    } else {
        opened = true;
        // Counted only once the file is open. From here on fileIndex is this part's number and
        // fileCount the next free one.
        ++ctx.fileCount;
        LogVirusLine(ctx, kLineNormal, 100, "Encoding type: %s [%d/%s]", part.encoding.c_str(), ctx.fileCount,
                     part.extension.c_str());
    }
    // A part that cannot be written is still read to its end, so the layer
    // above meets its boundary.
    ws.partFile = opened ? &out : nullptr;
    ws.part = &part;
    ResetBase64(ws);

    enum { kPlain, kBase64, kQp } kind = kPlain;
    // Every other encoding, "*DEFAULT*" included, is taken as plain text.
    if (StartsWithNoCase(part.encoding.view(), "Base64"))
        kind = kBase64;
    else if (EqualsNoCase(part.encoding.view(), "Quoted-Printable"))
        kind = kQp;

    // Runs of plain base64 lines are decoded at once: none of them can be
    // a boundary (that starts with "-") or anything else the loop below
    // looks for in a line.
    const bool runs = kind == kBase64 && (part.boundary.empty() || part.boundary[0] == '-');
    while (true) {
        if (runs) {
            std::size_t lines = 0;
            // Zero means that the next line is not plain base64 or is not whole in the view. The
            // loop then falls through to the single-line path, which reads a line or ends, so it
            // cannot stand still. The view must be decoded before Skip and the next read.
            const std::size_t used = DecodeBase64Lines(ws, ws.reader.Ahead(kBodyLineLimit), kBodyLineLimit - 1, &lines);
            if (used > 0) {
                ws.reader.Skip(used);
                ctx.lineNumber += static_cast<int>(lines);
                continue;
            }
        }
        // Noted before the line is read, since this is where the reader must return if the line
        // proves to be a boundary.
        std::int64_t pos = ws.reader.Tell();
        const std::string_view next = ws.reader.NextLine(kBodyLineLimit);
        const char* line = next.data();
        const std::size_t n = next.size();
        // A blank line still has its line end, so zero characters mean the end of the data.
        if (n == 0) break;
        ++ctx.lineNumber;
        if (StartsWithBoundary(line, n, std::string_view(part.boundary.c_str(), part.boundary.size()))) {
            LogVirusLine(ctx, kLineNormal, 100, "Hit new boundary (fseek)");
            LogVirusLine(ctx, kLineNormal, 100, "curpos=%d", static_cast<int>(pos));
            ws.reader.Seek(pos);
            --ctx.lineNumber;  // the layer above reads it again
            if (ContainsText(part.encoding.view(), "base64")) FlushBase64(ws);
            // The walk state pointed at a local object and at this record; both pointers are
            // cleared before the file is closed, so that no later line is written through them.
            ws.partFile = nullptr;
            ws.part = nullptr;
            part.fileSize = opened ? out.Size() : 0;
            // Closed before the checks, which are given the file's path. Its size has to be taken
            // first.
            out.Close();
            if (!opened) return;
            if (!part.mimeName.empty())
                LogVirusLine(ctx, kLineNormal, 50, "MIME file: %s [%s; Length=%d Checksum=%d]", part.mimeName.c_str(),
                             part.encoding.c_str(), static_cast<int>(part.fileSize), static_cast<int>(part.checksum));
            else if (part.contentType.view() != "text/plain")
                LogVirusLine(ctx, kLineNormal, 50, "MIME file: [%s][%s; Length=%d Checksum=%d]",
                             part.contentType.c_str(), part.encoding.c_str(), static_cast<int>(part.fileSize),
                             static_cast<int>(part.checksum));
            // Checked before the plain text may be deleted, as the file must still be there for
            // it.
            int deleted = CheckSavedPart(ws, part);
            if (StartsWithNoCase(part.contentType.view(), "text/plain") && part.extension.empty() &&
                part.mimeName.empty()) {
                // Files found inside the text (uuencoded, BinHex) took the
                // numbers after it; the text itself then stays.
                if (!deleted && ctx.fileCount == fileIndex + 1) DeletePlainPart(ctx, part);
            } else if (StartsWithNoCase(part.contentType.view(), "text/plain")) {
                LogVirusLine(ctx, kLineNormal, 100, "SAVEABLE PLAINTEXT:  %s.", part.extension.c_str());
            } else {
                LogVirusLine(ctx, kLineNormal, 100, "NOT PLAINTEXT:  %s.", part.contentType.c_str());
            }
            return;
        }
        switch (kind) {
            case kBase64: DecodeBase64Line(ws, line, n); break;
            case kQp: DecodeQuotedPrintableLine(ws, line, n); break;
            case kPlain: DecodePlainLine(ws, line, n, true); break;
        }
        // Set again after each line, so that the next one goes to this part's file.
        ws.partFile = opened ? &out : nullptr;  // a found file may have changed the current part
    }
    // Values still pending from an unfinished base64 group are written before the file is closed.
    // The boundary branch does the same for its encoding.
    FlushBase64(ws);
    if ((ctx.virusScanFlags & kVirusSawMime) && !ctx.noBoundaryYet)
        LogVirusLine(ctx, kLineNormal, 40, "Warning: EOF in middle of MIME segment [%s] [%s]", part.mimeName.c_str(),
                     part.boundary.c_str());
    LogVirusLine(ctx, kLineNormal, 100, "Closed with readshare");
    ws.partFile = nullptr;
    ws.part = nullptr;
    out.Close();
    // Here the data ended without a boundary, as it does for a message that is not multipart. The
    // file is checked, but plain text is not deleted on this path.
    if (opened) CheckSavedPart(ws, part);
}

// Reads one header block, then either walks the parts of a multipart or saves a single leaf. When
// it returns, the reader stands at the boundary line that ended the leaf, just past the closing
// line of the multipart, or at the end of the data. The depth argument, not mimeLayer, limits the
// recursion.
static void WalkMimeLayer(WalkState& ws, int depth) {
    MessageContext& ctx = ws.ctx;
    ++ctx.mimeLayer;
    LogVirusLine(ctx, kLineNormal, 100, "MIMELAYER++");
    LogVirusLine(ctx, kLineNormal, 100, "DOMIME START");
    // Default-initialised: the line buffer is always written before it is
    // read, and clearing it for every layer showed in profiles.
    std::unique_ptr<Layer> layer(new Layer);
    LayerValues& v = layer->v;
    int multipartSum = 0;
    // Lets a layer take in the headers of one embedded message only; the blank line after those
    // ends the header block.
    int embeddedSeen = 0;
    bool embedded = false;
    bool endOfFile = false;

    // A Content- header cut by the line or unfold limit has lost what stood
    // after the cut (a name, a boundary): the part cannot be checked.
    bool midLine = false;
    // Only Content- headers matter here: a cut in a long Received or Subject header loses nothing
    // that the part checks need.
    auto headerCut = [&](std::size_t limit) {
        if (!StartsWithNoCase(layer->unfolded.view(), "Content-")) return;
        if (!ctx.partLimitHit) LogVirusLine(ctx, kLineNormal, 10, kMimeHeaderCutLog, static_cast<int>(limit - 1));
        ctx.partLimitHit = 1;
    };
    // A header is complete only when the next line proves not to be a continuation, so this runs
    // at each line that starts afresh, at the blank line and at the end of the data.
    auto finishHeader = [&]() {
        if (layer->unfolded.empty()) return;
        std::string storage;
        multipartSum += ApplyPartHeader(ctx, WithoutComments(layer->unfolded.view(), storage), v, embedded);
        layer->unfolded.clear();
    };

    while (true) {
        std::size_t n = ws.reader.ReadLine(layer->line, sizeof layer->line);
        if (n == 0) {
            finishHeader();
            endOfFile = true;
            break;
        }
        const bool wasMidLine = midLine;
        // ReadLine stores at most one character less than the buffer holds. A line that fills this
        // room without a line end was cut, and its rest comes with the next read.
        midLine = layer->line[n - 1] != '\n' && n + 1 == sizeof layer->line;
        if (wasMidLine) {
            // The rest of an over-long line is not a header of its own.
            if (TrimEnd2(layer->line, n) > 0) headerCut(kHeaderLineLimit);
            continue;
        }
        ++ctx.lineNumber;
        n = TrimEnd2(layer->line, n);
        std::string_view line(layer->line, n);
        if (ctx.checkVulnerabilities) {
            CheckCrVulnerability(ctx, line);
            CheckSpaceGapVulnerability(ctx, line);
        }
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            CheckBlankFoldingVulnerability(ctx, line);
            // The first blank of a continuation is dropped and the rest joined on: "Content-Type:
            // a;" and a tab with "name=b" become "Content-Type: a;name=b". n - 1 characters are
            // added, so their sum with the present size must stay below the limit.
            if (layer->unfolded.size() + n - 1 < kUnfoldLimit)
                layer->unfolded.append(line.substr(1));
            else
                headerCut(kUnfoldLimit);
            continue;
        }
        // Must come before the test for a blank line, which looks at a content type that the last
        // header may have set.
        finishHeader();
        if (ctx.bannedCharsetFound) return;
        if (line.empty()) {
            // After the headers of a message/rfc822 part comes a message with headers of its own.
            // They are read into the same layer, so their type, boundary and name take effect and
            // the embedded message is walked as if it stood here.
            if (StartsWithNoCase(v.contentType.view(), "message/rfc822") && embeddedSeen == 0) {
                embeddedSeen = 1;
                embedded = true;
                continue;
            }
            embedded = false;
            break;
        }
        layer->unfolded.assign(line.substr(0, kUnfoldLimit - 1));
    }
    if (ctx.bannedCharsetFound) return;

    LogVirusLine(ctx, kLineNormal, 100, "DOMIME end-of-headers");
    std::string_view name = v.name.view();
    std::size_t quote = name.find('"');
    if (quote != std::string_view::npos) name = name.substr(0, quote);
    name = TrimNameTail(name);
    // The view points into v.name, so the text is copied before v.name is assigned from it.
    std::string cutName(name);
    v.name = cutName;
    // fileCount is the number that the next saved file will get.
    SetFileName(ctx, ctx.fileCount, v.name.view());
    std::string_view ext;
    v.extension = ExtensionAfterDot(v.name.view(), &ext) ? ext.substr(0, 15) : std::string_view();
    CheckMimeHeaderVulnerability(ctx, v.contentType.view(), v.name.view());
    // Headers that ran into the end of the data have no body, so nothing is saved. The name and
    // header tests above still covered them.
    if (endOfFile) {
        LogVirusLine(ctx, kLineNormal, 100, "NULL reading file; returning");
        return;
    }

    if (multipartSum != 0) {
        LogVirusLine(ctx, kLineNormal, 100, "ISMULTI");
        std::string_view boundary = v.boundary.view();
        while (true) {
            // Reads the lines before, between and after the parts. With an empty boundary no line
            // matches, and this goes on to the end of the data.
            const std::string_view next = ws.reader.NextLine(kBodyLineLimit);
            const char* buf = next.data();
            const std::size_t n = next.size();
            if (n == 0) {
                LogVirusLine(ctx, kLineNormal, 50, "WARNING: EOF in multipart processing.");
                return;
            }
            ++ctx.lineNumber;
            if (StartsWithBoundary(buf, n, boundary)) {
                // For the boundary "--xyz" the closing line is "--xyz--": the character at index 5
                // is "-". After a line that opens a part comes a line end or blank instead.
                if (n > boundary.size() && buf[boundary.size()] == '-') {
                    LogVirusLine(ctx, kLineNormal, 100, "Hit end of layer");
                    LogVirusLine(ctx, kLineNormal, 100, "MIMELAYER layer--");
                    return;
                }
                VirusLists& lists = *ctx.virusLists;
                LogVirusLine(ctx, kLineNormal, 100, "Hit boundary... Recursing... %d (%x-%x-%s).", ctx.attachmentCount,
                             static_cast<unsigned>(lists.skipExtCount), static_cast<unsigned>(lists.bounceExtCount),
                             lists.bounceExts[99].c_str());
                if (depth >= kMaxDepth) {
                    // The deeper layers are not taken apart, so not scanned.
                    LogVirusLine(ctx, kLineNormal, 20, kMimeDepthLog, depth);
                    // The parts below this depth stay in this loop as plain lines, and the flag
                    // raises the final result to at least kScanError.
                    ctx.partLimitHit = 1;
                } else {
                    // The line is read past below; keep the boundary line.
                    std::memcpy(layer->line, buf, n);
                    layer->line[n] = '\0';
                    buf = layer->line;
                    // A leaf below leaves the reader at the next boundary line, so this loop meets
                    // it and starts the next part or ends the layer.
                    WalkMimeLayer(ws, depth + 1);
                    if (ctx.bannedCharsetFound) return;
                }
                LogVirusLine(ctx, kLineNormal, 100, "Done Recursing...");
                // A nested multipart has put its own boundary here. Without this, the next leaf of
                // this layer would look for the wrong one and read on past its end.
                ctx.currentBoundary = v.boundary;
            }
            // Text outside the parts belongs to no file, and neither does the boundary line, which
            // also passes through here after the recursion.
            ws.partFile = nullptr;
            DecodePlainLine(ws, buf, n, false);
            std::string storage;
            CheckPreambleVulnerability(ctx, WithoutComments(std::string_view(buf, TrimEnd2(buf, n)), storage));
        }
    }

    LogVirusLine(ctx, kLineNormal, 100, "!ISMULTI");
    PartRecord& part = CurrentPart(ctx);
    // Cleared first, as the last record may be in use for a second time once the table is full.
    part = PartRecord{};
    part.encoding = v.encoding.view().substr(0, 63);
    part.contentType = v.contentType.view().substr(0, 63);
    part.mimeName = v.name.view().substr(0, 63);
    // Without a boundary the field stays empty, and StartsWithBoundary never matches: the whole
    // rest of the message is this part.
    part.boundary = ctx.noBoundaryYet ? std::string_view() : ctx.currentBoundary.view();
    part.boundaryLength = static_cast<int>(part.boundary.size());
    part.extension = v.extension;
    SaveMimePart(ws);
    // The count stops one below the table size. Further parts then overwrite the last record, with
    // partLimitHit set.
    if (ctx.attachmentCount + 1 >= kMaxPartRecords) {
        if (!ctx.partLimitHit)
            LogVirusLine(ctx, kLineNormal, 10, kTooManyPartsLog, kMaxPartRecords - 1);
        ctx.partLimitHit = 1;
        ctx.attachmentCount = kMaxPartRecords - 1;
    } else {
        ++ctx.attachmentCount;
    }
    --ctx.mimeLayer;
    LogVirusLine(ctx, kLineNormal, 100, "MIMELAYER--");
}

namespace {

// Removes the work folder and what is left in it.
void RemoveWorkFolder(MessageContext& ctx, const WorkFolder& files) {
    // A folder whose files all stayed in memory was never made.
    if (!files.OnDisk() && !files.Created()) return;
    std::string folder = files.Dir();
    while (folder.size() > 1 && folder.back() == kPathSeparator) folder.pop_back();
    // Tries up to 30 times with a second's pause after each failure, so a file still held open for
    // a moment does not leave the folder behind. The message waits as long. A folder already gone
    // counts as removed.
    for (int attempt = 0; attempt < 30; ++attempt) {
        if (!FolderExists(folder) || RemoveFolderTree(folder)) return;
        SleepMs(1000);
    }
    int err = LastSystemError();
    LogVirusLine(ctx, kLineNormal, 20, "WARNING: Couldn't remove .vir directory %s: [%d] Error String: [%s]",
                 folder.c_str(), err, SystemErrorText(err).c_str());
}

// The text after the header block, within the first part of the data file.
std::string_view BodyOf(std::string_view text) {
    std::size_t best = std::string_view::npos, len = 0;
    const char* seps[3] = {"\r\n\r\n", "\n\r\n", "\n\n"};
    for (const char* s : seps) {
        std::size_t at = text.find(s);
        std::size_t l = std::strlen(s);
        // The separator that ends first wins. In "A: b\r\n\r\ntext" both "\r\n\r\n" at 4 and
        // "\n\r\n" at 5 end at 8, so the body is "text". With no separator at all, the whole text
        // counts as body.
        if (at != std::string_view::npos && (best == std::string_view::npos || at + l < best + len)) {
            best = at;
            len = l;
        }
    }
    return best == std::string_view::npos ? text : text.substr(best + len);
}

// The data file as the header reader kept it, when that is all of it and
// still what the file holds: the virus filter runs straight after the
// headers are read, before any action could rewrite the file. Empty
// otherwise, and the walk reads the file.
std::string_view WholeMessageInMemory(const MessageContext& ctx, std::string_view dataPath) {
    if (ctx.virusFirst != 1 || dataPath != ctx.dataPath.view()) return {};
    // A full buffer may hold only the start of the message, so it is not used even when the sizes
    // agree.
    if (ctx.headerLength == 0 || ctx.headerLength >= kHeaderBufSize) return {};
    if (ctx.dataFileSize != static_cast<std::int64_t>(ctx.headerLength)) return {};
    // A view into the context's own buffer: headerBuf must not change while the walk reads from
    // it.
    return std::string_view(ctx.headerBuf, ctx.headerLength);
}

// Points the message at its work folder for the length of the scan.
class WorkFolderScope {
public:
    WorkFolderScope(MessageContext& ctx, WorkFolder* files) : ctx_(ctx) { ctx_.workFolder = files; }
    // Runs on every way out of the scan, so the context does not keep a pointer to a folder object
    // that is gone.
    ~WorkFolderScope() { ctx_.workFolder = nullptr; }
    WorkFolderScope(const WorkFolderScope&) = delete;
    WorkFolderScope& operator=(const WorkFolderScope&) = delete;

private:
    MessageContext& ctx_;
};

}  // namespace

// Scans one data file and returns the result, also left in ctx.scanResult except when the scan is
// skipped. The order matters: set up the folder, walk the message, read TNEF files, run the
// scanners, then settle the final result from the flags gathered on the way.
int ScanMessageForViruses(MessageContext& ctx, std::string_view dataPath) {
    ctx.mimeLayer = 0;
    LogVirusLine(ctx, kLineNormal, 100, "MIMELAYER=0");
    if (IsVirusScanSkipped(ctx, dataPath)) return kScanSkipped;
    ApplyVulnerabilityAllowLists(ctx);

    std::string path(dataPath);
    LogVirusLine(ctx, kLineNormal, 100, "DoAv( %s );", path.c_str());
    // Boundary state of an earlier message must not end a part of this one.
    ctx.noBoundaryYet = 1;
    ctx.currentBoundary.clear();
    std::size_t sep = path.rfind(kPathSeparator);
    if (sep == std::string::npos) {
        LogVirusLine(ctx, kLineNormal, 10, "Invalid file name: %s", path.c_str());
        return ctx.scanResult = kScanNotPrepared;
    }
    if (ctx.tempDir.empty()) {
        // Without a configured folder, the work folder is made beside the data file.
        ctx.tempDir = std::string_view(path).substr(0, sep);
        LogVirusLine(ctx, kLineNormal, 100, "avtempdir=%s", ctx.tempDir.c_str());
    }
    if (ctx.tempDir.size() > 1 && ctx.tempDir.back() == kPathSeparator) ctx.tempDir.truncate(ctx.tempDir.size() - 1);
    std::string name = path.substr(sep + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        LogVirusLine(ctx, kLineNormal, 10, "Invalid file name2: %s", path.c_str());
        return ctx.scanResult = kScanNotPrepared;
    }
    WalkState ws(ctx);
    // "/spool/D12.SMD" gets the work folder "/spool/D12.vir/". The trailing separator is needed,
    // since file names are appended to it directly.
    ws.workDir = JoinPath(ctx.tempDir.view(), name.substr(0, dot) + ".vir");
    ws.workDir.push_back(kPathSeparator);
    WorkFolder files(ctx, ws.workDir, ScannersNeedFiles(ctx), ctx.workMemoryLimit);
    // Declared after files, so it is destroyed first and clears the context's pointer while the
    // folder object still exists.
    WorkFolderScope scope(ctx, &files);
    LogVirusLine(ctx, kLineNormal, 100, "Temp dir set to: %s", ws.workDir.c_str());

    const std::string_view whole = WholeMessageInMemory(ctx, dataPath);
    if (!whole.empty()) {
        ws.reader.AttachText(whole);
    } else if (!ws.dataFile.Open(path, FileMode::Read)) {
        LogVirusLine(ctx, kLineNormal, 10, "Error opening mime file %s", path.c_str());
        return ctx.scanResult = kScanNotPrepared;
    } else {
        ws.reader.AttachFile(&ws.dataFile);
    }
    LogVirusLine(ctx, kLineNormal, 100, "fp=%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&ws.dataFile)));
    std::string folder = ws.workDir.substr(0, ws.workDir.size() - 1);
    if (FolderExists(folder)) {
        // Left by an earlier run on the same message that did not finish.
        LogVirusLine(ctx, kLineNormal, 30, "Removing work folder left from an earlier run: %s", folder.c_str());
        // Has to happen before this run creates its folder, or the removal would take the new one.
        RemoveFolderTree(folder);
    }
    if (files.OnDisk() && !files.CreateOnDisk()) {
        ws.dataFile.Close();
        return ctx.scanResult = kScanNotPrepared;
    }
    // The data file's own folder is there: the file was just read from it.
    const bool tempIsDataFolder = sep > 0 && ctx.tempDir.view() == std::string_view(path).substr(0, sep);
    if (!files.OnDisk() && !tempIsDataFolder && !FolderExists(ctx.tempDir.view()) && !files.CreateOnDisk()) {
        // Files stay in memory, but a temporary folder that cannot be made
        // fails the scan as it always did.
        ws.dataFile.Close();
        return ctx.scanResult = kScanNotPrepared;
    }
    LogVirusLine(ctx, kLineNormal, 30, "Vulnerability flags = %d", ctx.allowedVulnerabilities);

    WalkMimeLayer(ws, 0);

    if (!ctx.bannedCharsetFound) {
        // Picks up what follows the outermost closing boundary. After a message of a single part
        // the reader is already at the end, and the loop stops at once.
        while (true) {
            const std::string_view next = ws.reader.NextLine(kBodyLineLimit);
            const char* line = next.data();
            const std::size_t n = next.size();
            if (n == 0) break;
            ++ctx.lineNumber;
            ws.partFile = nullptr;
            DecodePlainLine(ws, line, n, false);
            std::string storage;
            CheckPostambleVulnerability(ctx, WithoutComments(std::string_view(line, TrimEnd2(line, n)), storage));
        }
        auto& parts = ctx.virusTables->parts;
        // Comes after the walk, when the winmail.dat files are complete, and before the scanners,
        // which are given the same work folder.
        for (int i = 0; i < ctx.attachmentCount && i < kMaxPartRecords; ++i) {
            if (!EqualsNoCase(parts[i].mimeName.view(), "winmail.dat")) continue;
            LogVirusLine(ctx, kLineNormal, 100, "Found TNEF");
            LogVirusLine(ctx, kLineNormal, 100, "%s%d.dat", ws.workDir.c_str(), i);
            ReadTnefFile(ctx, ws.workDir, std::string(parts[i].tempPath.view()));
            SleepMs(ctx.sleepMs);
        }
        RunVirusScanners(ctx, ws.workDir);

        // The message text as the header reader kept it, or read here when
        // the headers were not read first.
        std::string text;
        std::string_view body;
        if (ctx.headerLength > 0) {
            std::size_t len = ctx.headerLength < kHeaderBufSize ? ctx.headerLength : kHeaderBufSize;
            // The body may begin past the part of the message kept in the buffer; the start is
            // then pulled back to the end and the body is empty.
            std::size_t start = ctx.bodyStart <= len ? ctx.bodyStart : len;
            body = std::string_view(ctx.headerBuf + start, len - start);
        } else {
            text.resize(kMessageTextLimit);
            File again;
            // Opened separately, because the walk has read ws.dataFile to its end. If this fails,
            // the body is empty and the checks below still run.
            long got = again.Open(path, FileMode::Read) ? again.Read(text.data(), text.size()) : 0;
            text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            body = BodyOf(text);
        }
        CheckObjectDataVulnerability(ctx, body);
        CheckNonStandardHeader(ctx);
    }
    if (!ctx.keepWorkFolder) RemoveWorkFolder(ctx, files);
    // Stands above every other result: the walk was broken off, so findings made before it are not
    // reported as the outcome.
    if (ctx.bannedCharsetFound) {
        ws.dataFile.Close();
        return ctx.scanResult = kScanBannedCharset;
    }
    if (ctx.virusScanFlags & kVirusSawUu) ctx.scanSummary.appendFormat("[UU: %d %d]", ctx.uuSegments, ctx.uuBytes);
    if (ctx.virusScanFlags & kVirusSawBinhex)
        ctx.scanSummary.appendFormat("[BINHEX: %d %d]", ctx.binhexSegments, ctx.binhexBytes);
    if (ctx.virusScanFlags & kVirusSawMime)
        ctx.scanSummary.appendFormat("[MIME: %d %lld]", ctx.attachmentCount, static_cast<long long>(ctx.mimeBytes));
    ws.dataFile.Close();
    // Runs only while nothing at or above kScanBanned has been found.
    if (ctx.scanResult < kScanBanned && ctx.banClsid) CheckClsidVulnerability(ctx);
    // A message with parts left unchecked must not pass as scanned without trouble. Only lower
    // results are raised, so a virus already found keeps its code if that ranks higher.
    if (ctx.partLimitHit && ctx.scanResult < kScanError) ctx.scanResult = kScanError;
    LogVirusLine(ctx, kLineNormal, 100, "High code=%d.", ctx.scanResult);
    if (ctx.scanResult == kScanVirus) {
        // Vulnerabilities are recorded with the same result code as viruses, so the word in the
        // recorded name is what tells them apart. A new test that records a finding needs it in
        // its name for deleteVulnerabilities to apply.
        bool vuln = ContainsText(ctx.virusName.view(), "Vulnerability");
        if (ctx.deleteViruses && !vuln) {
            ctx.scanResult = kScanVirusDelete;
            LogVirusLine(ctx, kLineNormal, 30, "Deleting file with virus");
        } else if (ctx.deleteVulnerabilities && vuln) {
            ctx.scanResult = kScanVirusDelete;
            LogVirusLine(ctx, kLineNormal, 30, "Deleting file with vulnerability");
        }
    }
    return ctx.scanResult;
}
