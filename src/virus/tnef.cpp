// The TNEF reader: writes the attachments wrapped in a winmail.dat part
// into files of their own and checks each like a MIME attachment.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/file.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/text.h"
#include "text/limits.h"
#include "virus/attachment_checks.h"
#include "virus/walk_state.h"

namespace {

// Walks a TNEF stream attribute by attribute and saves the attachment data it finds as files in
// the work folder. ReadTnefFile checks the signature and hands each attribute to ReadAttribute,
// which prints it for diagnostics; a rendering attribute starts ReadAttachment, which reads on
// through the same file until it has one attachment's data and title. Both walks share one file
// position, one data buffer and the current attribute's word and length, so every step must
// consume exactly the bytes it covers before the next level byte is read.
constexpr std::uint32_t kTnefSignature = 0x223E9F78;
constexpr std::size_t kAttributeBuffer = kTnefAttributeBuffer;
constexpr std::uint16_t kAttachRendData = 0x9002;
constexpr std::uint16_t kAttachData = 0x800F;
constexpr std::uint32_t kAttachDataBytes = 0x0006800F;
constexpr std::uint16_t kAttachTitle = 0x8010;
constexpr std::uint16_t kAttachModDate = 0x8013;

// Holds the state of one walk. The attribute fields and the buffer always belong to the attribute
// read last, so a value that is needed after a nested read has to be copied first.
struct TnefReader {
    TnefReader(MessageContext& c, std::string_view dir) : ctx(c), workDir(dir), file(c) {}
    MessageContext& ctx;
    std::string workDir;
    PartFile file;
    // Counts the bytes consumed so far. Skip seeks to this absolute offset, so all reading must go
    // through Read, which keeps it in step with the file.
    std::int64_t pos = 0;
    std::uint32_t attrWord = 0;
    std::uint32_t length = 0;
    // One attribute's data, always terminated inside the buffer.
    unsigned char data[kAttributeBuffer + 1] = {};

    // Repeats the file read until n bytes have arrived, because one call may return fewer. A
    // result below n means end of file or an error; pos moves only by what was really read.
    std::size_t Read(void* buf, std::size_t n) {
        std::size_t got = 0;
        auto* p = static_cast<unsigned char*>(buf);
        while (got < n) {
            long r = file.Read(p + got, n - got);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        pos += static_cast<std::int64_t>(got);
        return got;
    }
    bool ReadByte(int& value) {
        unsigned char b;
        if (Read(&b, 1) != 1) return false;
        value = b;
        return true;
    }
    // Builds a little-endian number from up to 4 bytes; a larger count would overrun b. Bytes
    // missing at the end of the file stay zero, so a cut-off number comes back too small rather
    // than undefined. The bytes 78 9F 3E 22 give 0x223E9F78.
    std::uint32_t ReadLe(std::size_t bytes) {
        unsigned char b[4] = {};
        Read(b, bytes);
        return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    void Skip(std::int64_t n) {
        pos += n;
        file.Seek(pos);
    }
    // Reads the attribute's data: what fits into the buffer, the rest skipped.
    void ReadData() {
        // With a buffer of N bytes, an attribute of N + 5 keeps the first N and skips 5, so the
        // file still ends up at the checksum behind the data.
        std::size_t keep = length < kAttributeBuffer ? length : kAttributeBuffer;
        std::size_t got = Read(data, keep);
        // The array has one byte more than kAttributeBuffer, so this index is valid even when the
        // buffer is full.
        data[got] = '\0';
        if (length > keep) Skip(static_cast<std::int64_t>(length - keep));
    }
    const char* Text() const { return reinterpret_cast<const char*>(data); }

    // Takes the data as six 16-bit little-endian numbers in the order year, month, day, hour,
    // minute, second, and prints month and day before the year. The bytes E8 07 at the start are
    // 0x07E8, the year 2024.
    void PrintDate() {
        auto field = [&](int i) { return static_cast<int>(data[2 * i] | (data[2 * i + 1] << 8)); };
        PrintDiagnostic("[Date: %-2.2d/%-2.2d/%-4.4d %-2.2d:%-2.2d:%-2.2d]\n", field(1), field(2), field(0), field(3),
                        field(4), field(5));
    }

    void ReadAttribute();
    void ReadAttachment();
    void WriteAttachmentData(PartRecord& part, int& dataCount);
};

// Gives the diagnostic label for an attribute id. A null result is expected and makes
// ReadAttribute print the raw attribute word instead.
const char* Label(std::uint16_t id) {
    switch (id) {
        case 0x0008: return "Appointment ID:  ";
        case 0x0009: return "Message ID:      ";
        case 0x8006: return "Date Received:   ";
        case 0x8008: return "Message Class:   ";
        case 0x800D: return "Message Priority:";
        case 0x8011: return "Attach Meta File:";
        case 0x9002: return "Attach RendData: ";
        case 0x9003: return "MAPI Properties: ";
        case 0x9005: return "Attachment:      ";
        case 0x9006: return "TNEF Version:    ";
        case 0x9007: return "Message Status:  ";
        default: return nullptr;
    }
}

void TnefReader::ReadAttribute() {
    attrWord = ReadLe(4);
    length = ReadLe(4);
    // Strictly smaller, so the terminator lands inside the buffer. Longer data is stepped over
    // whole, unlike in ReadData, which keeps the part that fits.
    if (length < kAttributeBuffer) {
        std::size_t got = Read(data, length);
        data[got] = '\0';
    } else {
        Skip(length);
    }
    // Steps over the two-byte checksum behind the data; its value is not compared.
    ReadLe(2);
    std::uint16_t id = static_cast<std::uint16_t>(attrWord & 0xFFFF);
    if (const char* label = Label(id))
        PrintDiagnostic("%s", label);
    else
        PrintDiagnostic("Unknown %x: ", attrWord);
    // The nested walk starts at the next level byte, so it may run only after this attribute's
    // data and checksum are consumed. It reuses attrWord, length and data.
    if (id == kAttachRendData) ReadAttachment();
    PrintDiagnostic(" Len=%-6.6x ", length);
    std::uint32_t first32 = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
                            (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    // The high half of the word is the data type and the low half the id: 0x0006800F is type 6
    // with id 0x800F.
    switch (attrWord >> 16) {
        case 0: PrintDiagnostic(" [triple]\n"); break;
        case 1:
        case 2: PrintDiagnostic("%-30.30s\n", Text()); break;
        case 3: PrintDate(); break;
        case 4: PrintDiagnostic("[Short: %-4.4x]\n", first32 & 0xFFFF); break;
        case 5: PrintDiagnostic("[Long: %-8.8x]\n", first32); break;
        case 6: PrintDiagnostic("[Byte]\n"); break;
        case 7: PrintDiagnostic("[Word]\n"); break;
        case 8: PrintDiagnostic("[DWORD: %-8.8x]\n", first32); break;
        case 9: PrintDiagnostic("[MAX]\n"); break;
        default: break;
    }
}

// Copies one data attribute to a new file in buffer-sized pieces. The part record gets its
// tempPath only when the file was opened, and ReadAttachment takes an empty tempPath to mean there
// is nothing to check.
void TnefReader::WriteAttachmentData(PartRecord& part, int& dataCount) {
    PrintDiagnostic("Attachment Data: \n");
    // With fileCount 3 and the first data attribute the name ends in 3_tnef_0.exe. The second
    // number keeps several data attributes of one attachment apart.
    std::string path = FormatString("%s%d_tnef_%d.exe", workDir.c_str(), ctx.fileCount, dataCount);
    ++dataCount;
    PartFile out(ctx);
    if (ctx.fileCount >= kMaxExtractedFiles) {
        // The limit is logged once; partLimitHit silences the later attachments.
        if (!ctx.partLimitHit)
            LogVirusLine(ctx, kLineNormal, 10, kTooManyFilesLog, kMaxExtractedFiles);
        ctx.partLimitHit = 1;
    } else if (!out.Open(path, FileMode::CreateNew)) {
        int err = out.LastError();
        LogVirusLine(ctx, kLineNormal, 10, "Error %d opening outfile %s", err, path.c_str());
    } else {
        part.encoding = "X-Found-tnef";
        part.contentType = "application/octet-stream";
        part.tempPath = path;
        part.boundary.clear();
    }
    // Compares the whole word, so the type must match as well as the id. Data that is not to be
    // written still goes through the loop below.
    bool write = out.IsOpen() && attrWord == kAttachDataBytes;
    std::uint32_t left = length;
    while (left > 0) {
        std::size_t want = left < kAttributeBuffer ? left : kAttributeBuffer;
        std::size_t got = Read(data, want);
        // Ends the loop when the file is shorter than the declared length; otherwise left would
        // never reach zero.
        if (got == 0) break;
        left -= static_cast<std::uint32_t>(got);
        // Reading goes on without an output file, because the bytes must be consumed for the walk
        // to find the checksum and the next attribute.
        if (!write) continue;
        if (!part.firstBytesTaken) TakeFirstBytes(part, data, got);
        if (!out.Write(data, got)) {
            LogVirusLine(ctx, kLineNormal, 10, "Error %d writing %s", out.LastError(), path.c_str());
            write = false;
        }
    }
    // Empties the buffer as text, so that a later print through Text does not show the last piece
    // of binary data.
    data[0] = '\0';
    out.Close();
}

// Reads attributes until both data and title were seen, in either order, or the walk ends. Data
// without a title is still checked when the walk ends; a title without data yields no file.
void TnefReader::ReadAttachment() {
    PrintDiagnostic(" Len=%-6.6x \n", length);
    PartRecord& part = CurrentPart(ctx);
    // Clears what an earlier part left in this record, above all tempPath, which decides below
    // whether a file gets checked.
    part = PartRecord{};
    bool titleSeen = false, dataSeen = false, walkEnded = false;
    int dataCount = 0;
    while (true) {
        int level = 0;
        if (!ReadByte(level)) {
            LogVirusLine(ctx, kLineNormal, 100, "EOF");
            walkEnded = true;
        } else if (level == 0) {
            LogVirusLine(ctx, kLineNormal, 100, "TNEF EOF");
            walkEnded = true;
        } else if (level != 2) {
            PrintDiagnostic("ERRORTYPE %d\n", level);
            walkEnded = true;
        } else {
            attrWord = ReadLe(4);
            length = ReadLe(4);
            std::uint16_t id = static_cast<std::uint16_t>(attrWord & 0xFFFF);
            if (id == kAttachData) {
                dataSeen = true;
                WriteAttachmentData(part, dataCount);
            } else if (id == kAttachTitle) {
                PrintDiagnostic("Attach File Name:");
                PrintDiagnostic(" Len=%-6.6x ", length);
                titleSeen = true;
                ReadData();
                // The name ends at the first zero byte, even when the attribute declares more.
                std::string_view name(Text(), std::strlen(Text()));
                if (ctx.fileCount >= 1) {
                    SetFileName(ctx, ctx.fileCount, name.substr(0, kWorkFileNameWidth - 1));
                    part.mimeName = name.substr(0, part.mimeName.capacity());
                    std::string_view stored = TrimNameTail(name);
                    std::size_t dot = stored.rfind('.');
                    // Takes at most 15 characters after the last dot: report.tar.gz gives gz.
                    // Without a dot the extension stays empty from the reset above.
                    if (dot != std::string_view::npos) part.extension = stored.substr(dot + 1, 15);
                    std::string shown(name);
                    LogVirusLine(ctx, kLineNormal, 100, "Found TNEF file name: %s", shown.c_str());
                } else {
                    std::string shown(name);
                    LogVirusLine(ctx, kLineNormal, 100, "COULD NOT SAVE TNEF file name: %s", shown.c_str());
                }
                PrintDiagnostic("%-30.30s\n", Text());
            } else if (id == kAttachModDate) {
                PrintDiagnostic("Atach Mod Date:  ");
                ReadData();
                PrintDiagnostic(" Len=%-6.6x ", length);
                PrintDate();
            } else {
                PrintDiagnostic("Unknown %x: ", attrWord);
                PrintDiagnostic(" Len=%-6.6x \n", length);
                ReadData();
            }
        }
        ReadLe(2);
        // Title and data may come in either order, so this is tested after each attribute.
        // Attributes of the same attachment that follow are left to the loop in ReadTnefFile.
        if (dataSeen && (titleSeen || walkEnded)) {
            // A file that could not be written is not counted: it would
            // look like one an on-access scanner removed.
            if (!part.tempPath.empty()) {
                CheckSavedPart(ctx, part, part.extension.view(), part.tempPath.view(), part.mimeName.view());
                ++ctx.fileCount;
            }
            break;
        }
        if (walkEnded) break;
    }
    // Stops the count at kMaxPartRecords - 1, so it never reaches the number of records. It moves
    // on even when no file was written.
    if (ctx.attachmentCount + 1 >= kMaxPartRecords)
        ctx.attachmentCount = kMaxPartRecords - 1;
    else
        ++ctx.attachmentCount;
}

}  // namespace

void ReadTnefFile(MessageContext& ctx, std::string_view workDir, std::string_view filePath) {
    // The reader carries its whole attribute buffer as a member, so it is created on the heap
    // instead of the stack.
    auto r = std::make_unique<TnefReader>(ctx, workDir);
    std::string path(filePath);
    if (!r->file.Open(filePath, FileMode::Read)) {
        LogVirusLine(ctx, kLineNormal, 10, "Error opening TNEF file %s", path.c_str());
        return;
    }
    std::uint32_t signature = r->ReadLe(4);
    // The key has to be read even though it is only printed, because the first level byte follows
    // it.
    std::uint32_t key = r->ReadLe(2);
    if (signature != kTnefSignature) {
        r->file.Close();
        LogVirusLine(ctx, kLineNormal, 10, "Invalid TNEF signature.");
        return;
    }
    PrintDiagnostic("Key=%d\n", static_cast<int>(key));
    while (true) {
        int level = 0;
        if (!r->ReadByte(level)) {
            LogVirusLine(ctx, kLineNormal, 100, "EOF");
            return;
        }
        if (level == 0) {
            LogVirusLine(ctx, kLineNormal, 100, "TNEF EOF");
            return;
        }
        // Level 2 is accepted here as well: it covers the rendering attribute that opens an
        // attachment and those left over once ReadAttachment has returned.
        if (level != 1 && level != 2) {
            PrintDiagnostic("ERRORTYPE %d\n", level);
            return;
        }
        r->ReadAttribute();
    }
}
