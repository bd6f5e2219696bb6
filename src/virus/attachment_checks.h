// Private to the virus engine: the attachment-type rules, the archive
// walks, the TNEF reader and the scanner chain.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct MessageContext;
struct PartRecord;

// Results of CheckSavedPart.
constexpr int kPartKept = 0;
constexpr int kPartSkipped = 1;  // the file was deleted and fileCount lowered
constexpr int kPartBanned = 2;
constexpr int kPartBounced = 4;

// The per-part checks, run when a part's file has been written; part is the
// current part record.
int CheckSavedPart(MessageContext& ctx, PartRecord& part, std::string_view extension, std::string_view filePath,
                   std::string_view partName);
// The message-wide checks after the scanners. Returns 1.
int CheckPartsAfterScan(MessageContext& ctx);
// 1 when the HTML file holds none of the dangerous words (PRESCAN on).
int PrescanHtml(MessageContext& ctx, std::string_view filePath);
// 1 when the part's extension does not match its first bytes.
int ContentMismatch(MessageContext& ctx, int partIndex);

// Archive walks: 0, or 2 when an entry banned the message.
int CheckZipEntries(MessageContext& ctx, std::string_view filePath);
int CheckRarEntries(MessageContext& ctx, std::string_view filePath);

// Reads a saved winmail.dat part; every embedded attachment is written into
// workDir (ending with the separator) and checked as a part.
void ReadTnefFile(MessageContext& ctx, std::string_view workDir, std::string_view filePath);

// Whether something outside this process reads the work folder's files:
// an external scanner, an on-access scanner, the built-in engine that
// scans files, or a folder kept after the scan.
bool ScannersNeedFiles(const MessageContext& ctx);
// Runs the built-in engines and the external scanners on the work folder
// (ending with the separator), the after-scan checks and the deletion pass.
void RunVirusScanners(MessageContext& ctx, std::string_view workDir);
// Waits until fewer than limit copies of the command's program run. Returns
// 1 when the scanner may start, 0 when no slot came free in time.
int WaitForScannerSlot(MessageContext& ctx, std::string_view command, int limit);
// Reads the current scanner's report file in the work folder.
void ParseScannerReport(MessageContext& ctx, std::string_view workDir);
// The AUTOFORGE step.
void PrepareForgingVerdict(MessageContext& ctx);

// Case-insensitive search of needle in a byte block that may hold NUL bytes.
std::size_t FindBytesNoCase(const unsigned char* data, std::size_t n, std::string_view needle);
