// Private to the virus engine: the state of one message's MIME walk, shared
// by the walker, the decoders that write part files and the vulnerability
// tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "virus/decoders.h"
#include "virus/virus_fields.h"
#include "virus/work_folder.h"

struct MessageContext;

// Line reader over the data file, or over a copy of it already in memory,
// that knows its position, so a part that meets a boundary can put the
// position back to that line. Lines are cut as fgets cuts them: at most
// cap-1 characters, ending after their LF when one comes within them.
// NextLine hands out the line where it lies, without copying it.
class MimeReader {
public:
    MimeReader() = default;
    MimeReader(const MimeReader&) = delete;
    MimeReader& operator=(const MimeReader&) = delete;

    // Reads the file from its start.
    void AttachFile(File* file);
    // Reads a text that stays unchanged while it is read.
    void AttachText(std::string_view text);

    // The next line, empty at the end. Valid until the next NextLine,
    // ReadLine or Seek.
    std::string_view NextLine(std::size_t cap);
    // The same, copied into out (NUL-terminated); returns its length.
    std::size_t ReadLine(char* out, std::size_t cap);
    // Position of the next byte to be read, and a jump there.
    std::int64_t Tell() const { return bufStart_ + static_cast<std::int64_t>(pos_); }
    // The unread bytes, at least `want` of them where the data has that
    // many (read on first), without moving on; Skip moves on past n of them.
    std::string_view Ahead(std::size_t want);
    void Skip(std::size_t n) { pos_ += n; }
    bool Seek(std::int64_t position);

private:
    // Keeps the unread bytes, moved to the front, and reads more behind
    // them; false when nothing more came.
    bool Fill();

    static constexpr std::size_t kBufferSize = 65536;
    File* file_ = nullptr;
    std::unique_ptr<char[]> own_;
    const char* buf_ = nullptr;
    std::size_t len_ = 0;
    std::size_t pos_ = 0;
    std::int64_t bufStart_ = 0;
    bool eof_ = true;
};

struct WalkState {
    explicit WalkState(MessageContext& c) : ctx(c) {}
    MessageContext& ctx;
    File dataFile;
    MimeReader reader;
    std::string workDir;  // ends with the separator
    // Base64 output of the current part.
    Base64Decoder base64;
    // Filled up to kBase64OutSize; the rest is room for a line decoded
    // before it is known whether it fits.
    static constexpr std::size_t kBase64OutSize = 8192;
    unsigned char base64Out[kBase64OutSize + 1024];
    std::size_t base64Fill = 0;
    // Where the output goes: base64Out, or straight the place in the part
    // file kept in memory where a flush adds it (no copy then).
    unsigned char* base64Buf = base64Out;
    BinhexTextDecoder binhexText;
    // The file the current part is written to, or none.
    PartFile* partFile = nullptr;
    PartRecord* part = nullptr;  // the current part record
};

// The current part record (bounds-checked).
PartRecord& CurrentPart(MessageContext& ctx);
// Takes a part's first decoded bytes once.
void TakeFirstBytes(PartRecord& part, const unsigned char* data, std::size_t n);
// Advances attachmentCount for a new record found inside a part; past the
// limit the last record is reused and the message becomes a scan error.
PartRecord& NextFoundPart(MessageContext& ctx);
// Stores the name a file had in the message (bounds-checked by fileCount).
void SetFileName(MessageContext& ctx, int index, std::string_view name);
// Extension rule for file names on disk: the text cut at its first
// character that is not a letter or a digit.
std::string SafeExtension(std::string_view ext);
// Raises scanResult and records a finding.
void RecordFinding(MessageContext& ctx, std::string_view name, std::string_view attachment);

// Decoders that write into the part file (the line passed keeps its line end).
void DecodePlainLine(WalkState& ws, const char* line, std::size_t n, bool output);
void DecodeBase64Line(WalkState& ws, const char* line, std::size_t n);
// Plain base64 lines (each at most maxLine characters) from the start of
// text, with the same result as DecodeBase64Line on each in turn; stops
// before a line that needs more than that (a flush first, a stray header,
// a boundary, anything but base64). Returns the characters used and the
// count of lines in *lines.
std::size_t DecodeBase64Lines(WalkState& ws, std::string_view text, std::size_t maxLine, std::size_t* lines);
void ResetBase64(WalkState& ws);
void FlushBase64(WalkState& ws);
void DecodeQuotedPrintableLine(WalkState& ws, const char* line, std::size_t n);
void ExtractUuencoded(WalkState& ws, const char* line, std::size_t n);
void ExtractBinhex(WalkState& ws, const char* line, std::size_t n);
void ExpandBinhexFile(WalkState& ws, PartRecord& part, const std::string& streamPath);

// The per-part checks of the attachment-type rules. 1 when they deleted the
// file themselves.
int CheckSavedPart(WalkState& ws, PartRecord& part);

// Boundary test: an empty boundary never matches.
bool StartsWithBoundary(const char* line, std::size_t n, std::string_view boundary);

// Vulnerability tests (each checks its own switches).
void CheckCrVulnerability(MessageContext& ctx, std::string_view line);
void CheckSpaceGapVulnerability(MessageContext& ctx, std::string_view line);
void CheckBlankFoldingVulnerability(MessageContext& ctx, std::string_view line);
void CheckMimeHeaderVulnerability(MessageContext& ctx, std::string_view contentType, std::string_view name);
void CheckPreambleVulnerability(MessageContext& ctx, std::string_view line);
void CheckPostambleVulnerability(MessageContext& ctx, std::string_view line);
void CheckConflictingEncoding(MessageContext& ctx, std::string_view name, std::string_view first,
                              std::string_view second);
void CheckLongBoundary(MessageContext& ctx, std::string_view boundary, std::string_view name);
void CheckBoundarySpaceGap(MessageContext& ctx, std::string_view boundary);
void CheckLongFilename(MessageContext& ctx, std::string_view name);
void CheckPartialVulnerability(MessageContext& ctx, std::string_view contentType, std::string_view name);
void CheckObjectDataVulnerability(MessageContext& ctx, std::string_view body);
void CheckNonStandardHeader(MessageContext& ctx);
void CheckClsidVulnerability(MessageContext& ctx);
