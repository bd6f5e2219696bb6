// Private to the virus engine: the state of one message's MIME walk, shared
// by the walker, the decoders that write part files and the vulnerability
// tests.
#pragma once

#include "text/line_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "virus/decoders.h"
#include "virus/virus_fields.h"
#include "virus/work_folder.h"

struct MessageContext;

// Buffered line reader over the data file that knows its position, so a
// part that meets a boundary can put the position back to that line.
// The walker reads the message with the shared line reader; it steps back
// to a boundary line with Tell/Seek.
using MimeReader = LineReader;

struct WalkState {
    explicit WalkState(MessageContext& c) : ctx(c) {}
    MessageContext& ctx;
    File dataFile;
    MimeReader reader;
    std::string workDir;  // ends with the separator
    // Base64 output of the current part.
    Base64Decoder base64;
    unsigned char base64Out[8192];
    std::size_t base64Fill = 0;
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
