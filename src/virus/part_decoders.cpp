// The decoders' side that knows the message: part records, counters, part
// files and the files found inside parts (uuencoded and BinHex).
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/text.h"
#include "virus/walk_state.h"

namespace {

// Sizes the line buffers of the quoted-printable, uuencode and BinHex code below, so a longer
// physical line reaches those decoders cut or in several reads.
constexpr std::size_t kReadLimit = kMimeBodyLineLimit;

// Returns the length without at most two trailing CR or LF characters, in whatever order, and
// leaves the buffer untouched: "abc\r\n" goes from 5 to 3, "abc\n\n\n" from 6 to 4.
std::size_t TrimEnd2(const char* s, std::size_t n) {
    for (int k = 0; k < 2 && n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n'); ++k) --n;
    return n;
}

// The sum is additive modulo 2^32, so it comes out the same however the data is split over calls.
// ExpandBinhexFile relies on this when it adds a whole run with one multiplication.
void AddChecksum(PartRecord& part, const unsigned char* data, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += data[i];
    part.checksum += sum;
}

// Needs ws.partFile to be set; both callers have tested it by the time they get here.
void LogPartWriteError(WalkState& ws) {
    int err = ws.partFile->LastError();
    LogVirusLine(ws.ctx, kLineNormal, 10, "Error %d writing to file. Error String: [%s]", err,
                 SystemErrorText(err).c_str());
}

// Having no part file is a normal state: callers still keep checksums and byte counts, and only
// the write is skipped. A failed write is logged and decoding goes on.
void WritePart(WalkState& ws, const void* data, std::size_t n) {
    if (!ws.partFile || n == 0) return;
    if (!ws.partFile->Write(data, n)) LogPartWriteError(ws);
}

// The record the decoded bytes belong to: the part being saved, else the
// current record.
PartRecord& TargetPart(WalkState& ws) { return ws.part ? *ws.part : CurrentPart(ws.ctx); }

}  // namespace

// Works once per record: the first call stores its bytes, padded with zeros, and later calls
// change nothing. Code that collects data in small pieces must therefore wait until it holds
// enough before calling, as ExpandBinhexFile does.
void TakeFirstBytes(PartRecord& part, const unsigned char* data, std::size_t n) {
    if (part.firstBytesTaken) return;
    std::memset(part.firstBytes, 0, sizeof part.firstBytes);
    std::memcpy(part.firstBytes, data, n < sizeof part.firstBytes ? n : sizeof part.firstBytes);
    part.firstBytesTaken = 1;
}

// A begin line or BinHex banner passes control to an extractor, which reads the following lines
// from ws.reader itself. Such a line is not added to the enclosing part; other lines are summed,
// counted and written unchanged, line end included.
void DecodePlainLine(WalkState& ws, const char* line, std::size_t n, bool output) {
    MessageContext& ctx = ws.ctx;
    std::string_view text(line, n);
    if (IsUuBeginLine(text)) {
        ++ctx.uuSegments;
        ExtractUuencoded(ws, line, n);
        return;
    }
    if (IsBinhexBanner(text)) {
        ++ctx.binhexSegments;
        ExtractBinhex(ws, line, n);
        return;
    }
    if (ctx.attachmentCount >= kMaxPartRecords) {
        LogVirusLine(ctx, kLineNormal, 10, "ERROR: CORRUPTION IN DecodeNone: %d>%d", ctx.attachmentCount,
                     kMaxPartRecords);
        ctx.attachmentCount = 0;
    }
    PartRecord& part = TargetPart(ws);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(line);
    AddChecksum(part, bytes, n);
    ctx.mimeBytes += static_cast<std::int64_t>(n);
    // The output flag governs only the first bytes; the checksum, the byte count and the write
    // happen either way.
    if (output) TakeFirstBytes(part, bytes, n);
    WritePart(ws, line, n);
}

namespace {

// Output buffer of the next bytes: their place in a part file kept in
// memory when there is one, else base64Out. Chosen while nothing is pending.
unsigned char* Base64Buffer(WalkState& ws) {
    // Pending bytes are addressed as an offset from base64Buf, so the buffer must not change until
    // they are flushed. Reserve is asked for as many bytes as base64Out holds, which gives both
    // places the same room.
    if (ws.base64Fill == 0) {
        unsigned char* place = ws.partFile ? ws.partFile->Reserve(sizeof ws.base64Out) : nullptr;
        ws.base64Buf = place ? place : ws.base64Out;
    }
    return ws.base64Buf;
}

}  // namespace

// Drops pending bytes without delivering them; call FlushBase64 first if they are still wanted.
void ResetBase64(WalkState& ws) {
    ws.base64.Reset();
    ws.base64Fill = 0;
    ws.base64Buf = ws.base64Out;
}

// Hands the pending bytes to the part and empties the buffer. The checksum is not touched here
// because the decoder already added to it through the pointer it was given. The decoder's own
// state stays as it is, so a flush may fall in the middle of a segment.
void FlushBase64(WalkState& ws) {
    if (ws.base64Fill == 0) return;
    PartRecord& part = TargetPart(ws);
    TakeFirstBytes(part, ws.base64Buf, ws.base64Fill);
    ws.ctx.mimeBytes += static_cast<std::int64_t>(ws.base64Fill);
    // Bytes in base64Out still have to be copied into the file, while bytes in a reserved place
    // are already there and only need Commit. WritePart also covers the case where there is no
    // part file.
    if (ws.base64Buf == ws.base64Out || !ws.partFile) {
        WritePart(ws, ws.base64Buf, ws.base64Fill);
    } else if (!ws.partFile->Commit(ws.base64Fill)) {
        LogPartWriteError(ws);
    }
    ws.base64Fill = 0;
    ws.base64Buf = ws.base64Out;
}

// Takes either a data line or one of two control words, which match only when they are the entire
// text, with no line end. Decoded bytes stay pending across lines, so the last ones reach the part
// only through "*ENDSEG" or another FlushBase64.
void DecodeBase64Line(WalkState& ws, const char* line, std::size_t n) {
    std::string_view text(line, n);
    if (text == "*NEWSEG") {
        LogVirusLine(ws.ctx, kLineNormal, 100, "Starting BASE64");
        ResetBase64(ws);
        return;
    }
    if (text == "*ENDSEG") {
        FlushBase64(ws);
        LogVirusLine(ws.ctx, kLineNormal, 100, "Ending BASE64");
        return;
    }
    if (n == 0 || line[0] == '\r' || line[0] == '\n') return;
    // A line decodes to at most n / 4 * 3 + 3 bytes: make room first.
    std::size_t room = n / 4 * 3 + 3;
    // For 78 characters the estimate is 78 / 4 * 3 + 3 = 60: 57 bytes for the 19 full groups, and
    // 3 more for the two characters the division drops.
    if (ws.base64Fill + room <= WalkState::kBase64OutSize) {
        // The usual case: the decoder itself sees a ":" and drops the line.
        std::size_t got =
            ws.base64.DecodeUnlessColon(line, n, Base64Buffer(ws) + ws.base64Fill, &TargetPart(ws).checksum);
        // kColonLine is a marker and not a length; adding it would push base64Fill out of range.
        if (got != Base64Decoder::kColonLine) ws.base64Fill += got;
        return;
    }
    // Decode is not the colon-checking variant, so this path tests the whole line up front.
    // Testing piece by piece could deliver the start of a line that is to be dropped entirely.
    if (std::memchr(line, ':', n)) return;
    FlushBase64(ws);
    while (room > WalkState::kBase64OutSize) {  // a line longer than the buffer: in pieces
        // The longest run of whole 4-character groups whose estimate still fits. With a buffer of
        // 303 bytes it would be 300 / 3 * 4 = 400 characters, estimated at exactly 303. The loop
        // runs only while n exceeds this, so the subtraction below cannot wrap.
        std::size_t piece = (WalkState::kBase64OutSize - 3) / 3 * 4;
        ws.base64Fill += ws.base64.Decode(line, piece, Base64Buffer(ws) + ws.base64Fill, &TargetPart(ws).checksum);
        FlushBase64(ws);
        line += piece;
        n -= piece;
        room = n / 4 * 3 + 3;
    }
    ws.base64Fill += ws.base64.Decode(line, n, Base64Buffer(ws) + ws.base64Fill, &TargetPart(ws).checksum);
}

// Decodes many lines in one call, limited to the free space of the buffer, and returns how much of
// the text was used so that the caller can advance. It never flushes, so the caller has to make
// room with FlushBase64.
std::size_t DecodeBase64Lines(WalkState& ws, std::string_view text, std::size_t maxLine, std::size_t* lines) {
    std::size_t written = 0;
    const std::size_t used =
        ws.base64.DecodeLines(text.data(), text.size(), maxLine, Base64Buffer(ws) + ws.base64Fill,
                              WalkState::kBase64OutSize - ws.base64Fill, &TargetPart(ws).checksum, lines, &written);
    ws.base64Fill += written;
    return used;
}

// Unlike DecodePlainLine, this adds the decoded line to the part before looking for embedded
// files, so a begin line or banner is also part of the enclosing part's data.
void DecodeQuotedPrintableLine(WalkState& ws, const char* line, std::size_t n) {
    char out[kReadLimit + 4];
    // Keeps the input within what the output buffer was sized for; characters beyond the limit are
    // dropped.
    if (n > kReadLimit) n = kReadLimit;
    std::size_t len = DecodeQuotedPrintable(line, n, out);
    PartRecord& part = TargetPart(ws);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(out);
    AddChecksum(part, bytes, len);
    ws.ctx.mimeBytes += static_cast<std::int64_t>(len);
    TakeFirstBytes(part, bytes, len);
    if (ws.partFile && len && !ws.partFile->Write(out, len)) {
        // Only the console hears of this one; the service has none.
        PrintDiagnostic("Error %d writing. Error String: [%s]\n", ws.partFile->LastError(),
                        SystemErrorText(ws.partFile->LastError()).c_str());
    }
    std::string_view decoded(out, len);
    // The test runs on decoded text because the encoding can hide the keyword: "=62egin 644 a.exe"
    // becomes "begin 644 a.exe".
    if (IsUuBeginLine(decoded)) {
        ++ws.ctx.uuSegments;
        ExtractUuencoded(ws, out, len);
    } else if (IsBinhexBanner(decoded)) {
        ++ws.ctx.binhexSegments;
        ExtractBinhex(ws, out, len);
    }
}

namespace {

// Checks for the file mode right after "begin ": in "begin 644 a.exe" the digits are at 6 to 8 and
// the space at 9. The size test comes first so that no index runs past the end.
bool IsThreeDigitsAndSpace(std::string_view s) {
    return s.size() >= 10 && s[6] >= '0' && s[6] <= '9' && s[7] >= '0' && s[7] <= '9' && s[8] >= '0' &&
           s[8] <= '9' && s[9] == ' ';
}

// The closing quote goes first, since it would otherwise end up in the extension. Only the text
// after the last dot counts: "a.tar.gz" hands "gz" to SafeExtension. A name without a dot gives an
// empty result.
std::string ExtensionOf(std::string_view name) {
    if (!name.empty() && name.back() == '"') name.remove_suffix(1);
    name = TrimNameTail(name);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return SafeExtension(name.substr(dot + 1));
}

}  // namespace

// Opens a new part record for the begin line, then reads body lines from ws.reader until "end", a
// boundary, the end of input or too many rejects. Afterwards the segment is marked bogus, undone
// with the reader put back, or passed to CheckSavedPart.
void ExtractUuencoded(WalkState& ws, const char* lineIn, std::size_t n) {
    MessageContext& ctx = ws.ctx;
    n = TrimEnd2(lineIn, n);
    std::string line(lineIn, n);
    LogVirusLine(ctx, kLineNormal, 100, "Testing to see if UUencoded segment: %.60s.", line.c_str());
    if (!IsUuBeginLine(line)) return;
    // A begin line without a three-digit mode may be ordinary prose. It needs at least a dot to be
    // tried at all, and its body is judged more strictly after the loop.
    bool loose = !IsThreeDigitsAndSpace(line);
    if (loose && line.find('.') == std::string::npos) return;

    PartRecord& part = NextFoundPart(ctx);
    // Clears the record before use; a firstBytesTaken left set would make TakeFirstBytes ignore
    // this file's data.
    part = PartRecord{};
    part.encoding = "X-Found-uuencode";
    part.contentType = "application/octet-stream";
    // Skips the 10 characters of "begin 644 " and keeps at most 63 of the rest.
    std::string name = line.size() > 10 ? line.substr(10, 63) : std::string();
    part.mimeName = name;
    SetFileName(ctx, ctx.fileCount, name);
    part.extension = ExtensionOf(name);
    ctx.virusScanFlags |= kVirusSawUu;

    // Tested only after the record is filled in, so the name and the scan flag are kept even when
    // nothing is extracted. The body lines have not been read at this point and stay in the
    // reader.
    if (ctx.fileCount >= kMaxExtractedFiles) {
        LogVirusLine(ctx, kLineNormal, 10, "ERROR: More than %d files in one message; not extracting %s",
                     kMaxExtractedFiles, part.mimeName.c_str());
        ctx.partLimitHit = 1;
        return;
    }
    // Uses fileCount before it is raised: with a count of 2, segment 1 and extension "exe" the
    // file is "2_1.exe" under workDir.
    part.tempPath.format("%s%d_%d.%s", ws.workDir.c_str(), ctx.fileCount, ctx.uuSegments, part.extension.c_str());
    LogVirusLine(ctx, kLineNormal, 50, "uu file: %s [%s]", part.mimeName.c_str(), part.tempPath.c_str());
    PartFile out(ctx);
    bool opened = out.Open(part.tempPath.view(), FileMode::CreateNew);
    ++ctx.fileCount;
    // A failed open only gives the file count back. The body is still decoded, so that its lines
    // are consumed and the checksum, byte count and first bytes are kept.
    if (!opened) {
        LogVirusLine(ctx, kLineNormal, 20, "Error opening Uu outfile %s.", part.tempPath.c_str());
        --ctx.fileCount;
    }

    // Start of the body, needed to go back if a loose segment turns out to run into a boundary.
    std::int64_t firstLinePos = ws.reader.Tell();
    char buf[kReadLimit];
    int read = 0, bad = 0;
    bool caughtBoundary = false, sawEnd = false;
    std::size_t lastLen = 0;
    while (true) {
        std::size_t len = ws.reader.ReadLine(buf, sizeof buf);
        if (len == 0) break;
        ++read;
        ++ctx.lineNumber;
        // Set before the stop tests, so after the loop it also describes an "end" or boundary
        // line. The read counter includes those lines too.
        lastLen = TrimEnd2(buf, len);
        std::string_view l(buf, len);
        if (StartsWithNoCase(l, "end")) {
            sawEnd = true;
            break;
        }
        if (!ctx.noBoundaryYet && StartsWithBoundary(buf, len, ctx.currentBoundary.view())) {
            LogVirusLine(ctx, kLineNormal, 20, "Warning: Caught a MIME boundary in a broken uuencoded segment");
            caughtBoundary = true;
            break;
        }
        // Gives up early on text that is not uuencoded: when the 11th line arrives and at least 6
        // of the first 10 were rejected. That line is consumed but not decoded.
        if (read == 11 && bad > 5) break;
        // A uuencoded line carries at most 63 bytes, which are 21 groups of three.
        unsigned char data[64];
        std::size_t outLen = 0;
        int expected = 0, have = 0;
        if (DecodeUuencodedLine(buf, len, data, &outLen, &expected, &have)) {
            // The checksum counts whole groups; the file gets the line's bytes.
            AddChecksum(part, data, outLen);
            if (opened && outLen && !out.Write(data, outLen)) {
                LogVirusLine(ctx, kLineNormal, 10, "Error %d writing to file. Error String: [%s]", out.LastError(),
                             SystemErrorText(out.LastError()).c_str());
            }
            ctx.uuBytes += static_cast<int>(outLen);
            TakeFirstBytes(part, data, outLen);
        } else {
            ++bad;
            std::string start(buf, lastLen < 5 ? lastLen : 5);
            if (lastLen == 0)
                LogVirusLine(ctx, kLineNormal, 100, "UU REJECT: Bogus line %-5.5s", start.c_str());
            else
                LogVirusLine(ctx, kLineNormal, 100, "UU REJECT: Line length invalid %-5.5s [%d vs %d]", start.c_str(),
                             expected, have);
        }
    }
    // Data that stops without its "end" line (at the end of the file or at
    // a boundary) is a broken segment that some clients mis-handle.
    if (read > 10 && bad < 5 && !sawEnd && (caughtBoundary || lastLen > 0)) {
        // An earlier virus finding keeps its name; the text is replaced only if there was no such
        // result or no name. The result itself is only ever raised to kScanVirus.
        if (ctx.scanResult < kScanVirus || ctx.virusName.empty()) {
            ctx.virusName = "['uuencoding bad end' Vulnerability]";
            ctx.virusAttachment = "[No attachment]";
        }
        if (ctx.scanResult < kScanVirus) ctx.scanResult = kScanVirus;
        LogVirusLine(ctx, kLineNormal, 30, "'uuencoding bad end' vulnerability in line %d", ctx.lineNumber);
    }
    out.Close();
    // Applies only to loose begin lines: more than 3 rejected lines, or nothing but rejected ones,
    // such as 2 out of 2. The record remains under a bogus name and is not passed to
    // CheckSavedPart.
    if (loose && (bad > 3 || (read > 0 && bad == read))) {
        LogVirusLine(ctx, kLineNormal, 100, bad > 3 ? "UU: Nogo 1" : "UU: Nogo 2");
        part.mimeName = "Bogus UUencoded segment";
        // fileCount was already raised for this file, so its own slot is one lower.
        if (opened) SetFileName(ctx, ctx.fileCount - 1, "Bogus UUencoded segment");
        part.extension.clear();
    } else if (loose && caughtBoundary) {
        // A loose begin line that meets a boundary is taken back: the file is deleted, the counts
        // are lowered and the reader returns to the first body line, so that the text and the
        // boundary are read again by the caller's side.
        if (opened) {
            if (!DeleteWorkFile(ctx, part.tempPath.view())) {
                // Fetched at once, before another system call can replace the error code.
                int err = LastSystemError();
                LogVirusLine(ctx, kLineNormal, 30, "Couldn't delete %s: %d. Error String: [%s]", part.tempPath.c_str(),
                             err, SystemErrorText(err).c_str());
            }
            --ctx.fileCount;
        }
        if (ctx.attachmentCount > 0) --ctx.attachmentCount;
        ws.reader.Seek(firstLinePos);
    } else if (opened) {
        CheckSavedPart(ws, part);
    }
}

// Works in two stages: the text lines are decoded into a ".binhex" work file, and ExpandBinhexFile
// then turns that stream into the actual file.
void ExtractBinhex(WalkState& ws, const char* lineIn, std::size_t n) {
    MessageContext& ctx = ws.ctx;
    // The decoder keeps state from line to line, so remains of an earlier segment must be cleared
    // first.
    ws.binhexText.Reset();
    n = TrimEnd2(lineIn, n);
    std::string line(lineIn, n);
    LogVirusLine(ctx, kLineNormal, 100, "Testing to see if it is a BinHex segment: %.60s.", line.c_str());
    if (!IsBinhexBanner(line)) return;

    PartRecord& part = NextFoundPart(ctx);
    part = PartRecord{};
    part.encoding = "X-Found-binhex";
    part.contentType = "application/octet-stream";
    // Provisional name and extension; ExpandBinhexFile replaces them with those from the header,
    // while the work file path keeps "exe".
    part.mimeName = "Binhex.exe";
    part.extension = "exe";
    SetFileName(ctx, ctx.fileCount, "[BinHex Attachment]");
    ctx.virusScanFlags |= kVirusSawBinhex;
    if (ctx.fileCount >= kMaxExtractedFiles) {
        LogVirusLine(ctx, kLineNormal, 10, "ERROR: More than %d files in one message; not extracting %s",
                     kMaxExtractedFiles, part.mimeName.c_str());
        ctx.partLimitHit = 1;
        return;
    }
    // With a count of 2 and segment 1 this gives "2_1.exe.binhex". The suffix is 7 characters
    // long, and both places that derive the output path cut exactly 7, so they must change
    // together.
    std::string streamPath =
        FormatString("%s%d_%d.%s.binhex", ws.workDir.c_str(), ctx.fileCount, ctx.binhexSegments, part.extension.c_str());
    LogVirusLine(ctx, kLineNormal, 50, "BinHex File: %s", streamPath.c_str());
    PartFile out(ctx);
    bool opened = out.Open(streamPath, FileMode::CreateNew);
    ++ctx.fileCount;
    if (!opened) {
        LogVirusLine(ctx, kLineNormal, 20, "Error opening BinHex outfile %s.", streamPath.c_str());
        --ctx.fileCount;
    }
    char buf[kReadLimit];
    unsigned char data[kReadLimit];
    bool started = false;
    while (true) {
        std::int64_t pos = ws.reader.Tell();
        std::size_t len = ws.reader.ReadLine(buf, sizeof buf);
        if (len == 0) break;
        ++ctx.lineNumber;
        if (!ctx.noBoundaryYet && StartsWithBoundary(buf, len, ctx.currentBoundary.view())) {
            ws.reader.Seek(pos);  // the enclosing layer reads it as its boundary
            --ctx.lineNumber;
            break;
        }
        std::size_t l = TrimEnd2(buf, len);
        if (!started && l == 0) continue;  // the blank line some encoders put after the banner
        // A line under 3 characters ends the data, except one that closes the stream with ":"
        // after data has started, even if the colon stands alone.
        if (l < 3 && !(started && l > 0 && buf[l - 1] == ':')) break;
        const char* p = buf;
        bool last = false;
        // The opening colon is a delimiter and is removed only from the first line that is not
        // blank.
        if (!started && p[0] == ':') {
            ++p;
            --l;
        }
        started = true;
        if (l > 0 && p[l - 1] == ':') {
            --l;
            last = true;
        }
        std::size_t got = ws.binhexText.Decode(p, l, data);
        // Finish adds what the decoder still holds, directly behind this line's bytes.
        if (last) got += ws.binhexText.Finish(data + got);
        if (opened && got) out.Write(data, got);
        ctx.binhexBytes += static_cast<int>(got);
        if (last) break;
    }
    out.Close();
    if (opened) {
        part.tempPath = streamPath.substr(0, streamPath.size() - 7);
        ExpandBinhexFile(ws, part, streamPath);
    }
}

// Expands the stream, takes the name and length from its header and writes only the data fork, the
// first dataLength bytes after the header. If either file cannot be opened it returns before
// CheckSavedPart.
void ExpandBinhexFile(WalkState& ws, PartRecord& part, const std::string& streamPath) {
    MessageContext& ctx = ws.ctx;
    std::string outPath = streamPath.substr(0, streamPath.size() - 7);
    PartFile in(ctx), out(ctx);
    if (!in.Open(streamPath, FileMode::Read)) {
        LogVirusLine(ctx, kLineNormal, 20, "Could not open binhexin %s.", streamPath.c_str());
        return;
    }
    if (!out.Open(outPath, FileMode::CreateNew)) {
        LogVirusLine(ctx, kLineNormal, 20, "Could not open binhexout %s.", outPath.c_str());
        return;
    }
    // The run-length layer covers the whole stream, header included: the
    // header is parsed from the expanded bytes.
    BinhexRunExpander rle;
    // Room for the longest name a header can declare.
    unsigned char header[BinhexHeaderSize(255)];
    std::size_t headerFill = 0;
    // One byte is enough at first: it holds the name length, from which the sink computes the real
    // header size.
    std::size_t headerNeed = 1;
    bool haveHeader = false;
    BinhexHeader h;
    std::uint64_t limit = 0, written = 0;
    unsigned char outBuf[8192];
    std::size_t outFill = 0;
    auto flush = [&]() {
        if (outFill) out.Write(outBuf, outFill);
        outFill = 0;
    };
    // Receives runs of one byte value. Header bytes are taken singly because a run may cross the
    // end of the header; what is left of it then counts as data.
    auto sink = [&](unsigned char c, std::size_t count) {
        while (count > 0) {
            if (!haveHeader) {
                header[headerFill++] = c;
                --count;
                if (headerFill == 1) headerNeed = BinhexHeaderSize(header[0]);
                if (headerFill == headerNeed) {
                    ParseBinhexHeader(header, headerFill, &h);
                    haveHeader = true;
                    limit = h.dataLength < kMaxBinhexOutput ? h.dataLength : kMaxBinhexOutput;
                }
                continue;
            }
            if (written >= limit) return;
            std::size_t take = count;
            // Cuts the run at the limit: with 90 of 100 bytes written, a run of 20 adds 10, and
            // the next pass returns.
            if (take > limit - written) take = static_cast<std::size_t>(limit - written);
            for (std::size_t k = 0; k < take; ++k) {
                outBuf[outFill++] = c;
                if (outFill == sizeof outBuf) flush();
            }
            part.checksum += static_cast<std::uint32_t>(c) * static_cast<std::uint32_t>(take);
            // Waits for 64 bytes so that the first and only call sees enough. BinHex runs are at
            // most 255 long, so this point comes well before outBuf is first flushed and still
            // holds the start of the file.
            if (!part.firstBytesTaken && outFill >= 64) TakeFirstBytes(part, outBuf, outFill);
            written += take;
            count -= take;
        }
    };
    bool headerLogged = false;
    unsigned char buf[8192];
    // The haveHeader test is needed because written and limit both start at 0. Reading stops once
    // the data fork is complete, so the resource fork is not written out.
    while (!(haveHeader && written >= limit)) {
        long got = in.Read(buf, sizeof buf);
        if (got <= 0) break;
        rle.Expand(buf, static_cast<std::size_t>(got), sink);
        // Runs once, after the first block that completes the header. The extension is limited to
        // 15 characters and affects only the record, not the path already opened.
        if (haveHeader && !headerLogged) {
            headerLogged = true;
            part.mimeName = std::string_view(h.name);
            std::string_view name = TrimNameTail(h.name);
            std::size_t dot = name.rfind('.');
            part.extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1, 15);
            LogVirusLine(ctx, kLineNormal, 100, "BINHEX: Encoded Filename=%s.", h.name);
            LogVirusLine(ctx, kLineNormal, 100, "Version=%d Type=%08X Creator=%08X Flags=%04x", h.version, h.fileType,
                         h.creator, h.flags);
            LogVirusLine(ctx, kLineNormal, 100, "Data Length=%d MacForkLength=%d CRC=%04x",
                         static_cast<int>(h.dataLength), static_cast<int>(h.resourceLength), h.headerCrc);
            SleepMs(ctx.sleepMs);
        }
    }
    flush();
    if (!part.firstBytesTaken && written > 0) {
        // A short file: its first bytes are all of it.
        out.Close();
        PartFile again(ctx);
        if (again.Open(outPath, FileMode::Read)) {
            long got = again.Read(buf, 64);
            if (got > 0) TakeFirstBytes(part, buf, static_cast<std::size_t>(got));
        }
    }
    out.Close();
    in.Close();
    // The intermediate stream is removed only when all wanted data came out; after a premature end
    // it stays on disk.
    if (haveHeader && written >= limit) {
        DeleteWorkFile(ctx, streamPath);
        if (h.dataLength > kMaxBinhexOutput) {
            // The rest of the file is not scanned.
            LogVirusLine(ctx, kLineNormal, 20, kBinhexCutLog, h.dataLength,
                         static_cast<unsigned long long>(kMaxBinhexOutput));
            ctx.partLimitHit = 1;
        }
    } else {
        LogVirusLine(ctx, kLineNormal, 100, "WARNING: EOF Error in End BinHex");
    }
    // Reached for cut or incomplete data too, so whatever was expanded is still checked. Both
    // files are closed by now.
    part.tempPath = outPath;
    CheckSavedPart(ws, part);
}
