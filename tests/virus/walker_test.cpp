// The MIME walker on hand-made messages: unsafe names, bad input, limits,
// names of parts and the vulnerability tests at their points of the walk.
#include <algorithm>
#include <cstring>
#include <regex>

#include "text/format.h"
#include "text/limits.h"
#include "virus_test_util.h"

namespace {

// The tests build mail messages as strings, hand them to Scan and look at what the walk left in
// ctx: part records, file names, counters, the finding's name and the result, often with lines of
// the log. Multipart and Attachment put messages together on top of kHead, which ends without a
// blank line so that more header fields can follow. Tests that loop over a table of cases need a
// new context and an empty work folder before each scan, with settings applied between that and
// Scan. One test touches the record tables without any scan.
const char* const kHead = "From: a@remote.test\r\nTo: b@local.test\r\nSubject: t\r\nMIME-Version: 1.0\r\n";

// A part must bring its own headers, blank line and final line break, because the next delimiter
// is put straight after it; without the break the delimiter would stand in the middle of a line.
// The boundary goes between the quotes as it is, so a leading blank is kept. An empty list of
// parts gives the preamble line and the closing delimiter.
std::string Multipart(const std::vector<std::string>& parts, const std::string& boundary = "XYZ") {
    std::string m = std::string(kHead) + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\npreamble\r\n";
    for (const auto& p : parts) m += "--" + boundary + "\r\n" + p;
    return m + "--" + boundary + "--\r\n";
}

// The name is put between quotes unescaped, so a quote in it would end the value early. A body
// passed in place of the default must end in a line break too if the result goes into Multipart.
std::string Attachment(const std::string& name, const std::string& body = "data\r\n") {
    return "Content-Type: application/octet-stream; name=\"" + name + "\"\r\n\r\n" + body;
}

// Adds a reset to the base fixture, so that one test can run several scans without records, files
// or log lines of one case showing up in the next.
class WalkerTest : public VirusTest {
protected:
    // A fresh message context, its virus log and work folder gone.
    void Fresh() {
        // The old context is destroyed here, so a reference into its virusTables must not be kept
        // across this call. Settings applied to it are gone as well, which is why the log path and
        // level are set again.
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        DeleteFile(tmp.Join("vir.log"));
        RemoveFolderTree(WorkDir());
    }
};

// Five attachments and one text part carry names with parent folders, both kinds of slash, an
// absolute path and a byte outside ASCII. The names may be kept as text in the records, but the
// files must get numbered names inside the work folder.
TEST_F(WalkerTest, NamesFromTheMessageNeverBecomePaths) {
    std::string uu = "begin 644 ../../evil.sh\r\n#86)C\r\n`\r\nend\r\n";
    Scan(Multipart({Attachment("../../x"), Attachment("..\\..\\y.exe"), Attachment("/etc/passwd"),
                    Attachment("a.e/../../z"), Attachment("q.ex\xe9"), "Content-Type: text/plain\r\n\r\n" + uu}));
    EXPECT_EQ(ctx->scanResult, 0);
    // Accepts digits, an optional underscore with more digits, a dot and an extension of ASCII
    // letters and digits that may be empty: "0.exe", "3_1.txt" and "2." pass, while a slash, a
    // second dot or the byte 0xE9 in the name fails.
    std::regex safe(R"(\d+(_\d+)?\.[A-Za-z0-9]*)");
    int files = 0;
    for (int i = 0; i < ctx->attachmentCount; ++i) {
        std::string path(ctx->virusTables->parts[i].tempPath.view());
        // A record may have no file, and then there is no path to split. The count of files below
        // keeps the loop from passing because it skipped everything.
        if (path.empty()) continue;
        std::string folder, name;
        ASSERT_TRUE(SplitPath(path, folder, name));
        EXPECT_EQ(folder, WorkDir());
        EXPECT_TRUE(std::regex_match(name, safe)) << name;
        ++files;
    }
    EXPECT_GE(files, 6);
    // The six parts of the multipart take records 0 to 5, so the uuencoded file found inside the
    // last one lands in record 6. Its name is kept there with the folders in it, which is why
    // tempPath and not mimeName has to be checked above.
    EXPECT_EQ(ctx->virusTables->parts[6].mimeName.view(), "../../evil.sh");
    // Nothing was written beside the work folder.
    EXPECT_EQ(ListFiles(tmp.path(), "*"), std::vector<std::string>{"vir.log"});
    // ListFiles gives files and not folders: the spool folder is missing from the listing of tmp
    // just above, and the work folder would not show here either. A file that climbed out of the
    // work folder would.
    EXPECT_EQ(ListFiles(tmp.Join("spool"), "*"), std::vector<std::string>{"D1234.eml"});
}

TEST_F(WalkerTest, BadInputIsLoggedAndHandled) {
    // Each round opens a multipart whose first part is the next multipart, and no layer is closed.
    // With boundaries b0 to b51 that makes 52 levels, two more than the 50 named in the expected
    // log line, with a plain text part at the bottom.
    std::string nested = std::string(kHead);
    for (int i = 0; i < 52; ++i)
        nested += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
                  std::to_string(i) + "\r\n";
    nested += "Content-Type: text/plain\r\n\r\ndeep\r\n";
    std::string bigHeader = Multipart({"Content-Type: text/plain; x=\"" + std::string(1 << 20, 'h') + "\"\r\n\r\nbody\r\n"});
    const char nulHeaders[] = "Content-Type: application/octet-stream; name=\"a\0b.exe\"\r\nX-N: \0\0\r\n\r\nbody\r\n";
    // The length is passed because the text has NUL bytes in it: built from the pointer alone, the
    // string would stop inside the name, after the "a". The 1 taken off drops the terminator that
    // the compiler adds to the literal.
    std::string nul = std::string(kHead) + std::string(nulHeaders, sizeof nulHeaders - 1);
    // Layers past the depth limit are not taken apart, so not scanned.
    struct Case { const char* what; std::string message; const char* logLine; int result = 0; } cases[] = {
        {"52 nested multiparts", nested, "50 is too many MIME levels to recurse", kScanError},
        {"boundary never closes", std::string(kHead) + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n" +
                                      Attachment("a.bin"), "WARNING: EOF in multipart processing."},
        {"1 MB part header", bigHeader, "Hit end of layer", kScanError},
        {"NUL bytes in headers", nul, "DOMIME end-of-headers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        // Cases that give no result in the table fall back to 0. Bad input alone is thus not an
        // error here: the boundary that never closes and the NUL bytes are logged and the message
        // still passes, while the other two expect kScanError.
        EXPECT_EQ(Scan(c.message), c.result);
        EXPECT_TRUE(Logged(c.logLine));
    }
    // This looks at the context of the last case in the table, so the one with NUL bytes must stay
    // last. The name holds a NUL before "b.exe", and the extension must still be found behind it.
    EXPECT_EQ(ctx->virusTables->parts[0].extension.view(), "exe");
}

// The whole body is a single line of 52,428,800 characters, so the decoder has to carry its state
// across a great many reads without meeting a line end.
TEST_F(WalkerTest, FiftyMegabytesOfBase64) {
    std::string message = std::string(kHead) +
                          "Content-Type: application/octet-stream; name=\"big.bin\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\n" +
                          std::string(50u << 20, 'A') + "\r\n";
    EXPECT_EQ(Scan(message), 0);
    // Four characters give three bytes, so 52,428,800 / 4 * 3 = 39,321,600 bytes. The widening to
    // 64 bits comes before the arithmetic, and dividing first is exact because the length is a
    // multiple of four.
    EXPECT_EQ(FileSize(ctx->virusTables->parts[0].tempPath.view()), static_cast<std::int64_t>(50u << 20) / 4 * 3);
    // The letter A stands for six zero bits in base64, so every decoded byte is zero and so is
    // their sum.
    EXPECT_EQ(ctx->virusTables->parts[0].checksum, 0u);
}

// Base64 bodies line by line: the decoded file and its checksum, for lines
// that end in CR LF or LF alone, a stray header line (ignored whole, also
// in the middle of a group), fill characters in the middle of a line, lines
// of one to three characters and a line longer than a read.
TEST_F(WalkerTest, Base64BodiesLineByLine) {
    // 3000 is a multiple of three, so the loop below can read longData[i + 2] without running past
    // the end, and the 4000 characters it makes need no fill at the end.
    const std::string longData = RandomBytes(3000, 5);
    std::string longLine;
    {
        static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < longData.size(); i += 3) {
            // The bytes are made unsigned before the shifts; a negative char would otherwise
            // spread its sign bits over the other two bytes of the group.
            unsigned v = static_cast<unsigned char>(longData[i]) << 16 |
                         static_cast<unsigned char>(longData[i + 1]) << 8 | static_cast<unsigned char>(longData[i + 2]);
            // Takes the 24 bits six at a time from the top. "ABC" is 0x414243, which splits into
            // 16, 20, 9 and 3 and gives "QUJD", the group used throughout the table below.
            for (int k = 3; k >= 0; --k) longLine += kAlphabet[(v >> (6 * k)) & 63];
        }
    }
    // Fill ends a group and the next character starts a new one: "QUI=QUJD" gives "AB" and then
    // "ABC". Without fill a group stays open across lines, even across an ignored one: "QUJDRE", a
    // stray header and "VG" give "ABC" and "DEF". A colon makes the whole line count as a header
    // even when it is the 75th character, after text that would decode by itself.
    struct Case {
        const char* what;
        std::string body;
        std::string bytes;
    } cases[] = {
        {"CR LF and LF", "QUJDREVG\r\nR0hJ\nSktM\r\n", "ABCDEFGHIJKL"},
        {"stray header line", "QUJDREVG\r\nX-Stray: QUJD\r\nR0hJ\r\n", "ABCDEFGHI"},
        {"stray header inside a group", "QUJDRE\r\nX: QUJD\r\nVG\r\n", "ABCDEF"},
        {"colon at the end of a long line", "QUJD" + std::string(70, 'Q') + ":\r\nR0hJ\r\n", "GHI"},
        {"fill in the middle", "QUI=QUJD\r\nQQ==R0hJ\r\n", "ABABCAGHI"},
        {"one to three characters a line", "Q\r\nUJ\r\nDRE\nVG\r\n", "ABCDEF"},
        {"a line that starts with a lone CR is ignored whole", "QUJD\r\n\rR0hJ\r\nREVG\r\n", "ABCDEF"},
        {"a lone CR inside a line is skipped", "QUJD\rR0hJ\r\n", "ABCGHI"},
        {"a line longer than a read", longLine + "\n", longData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        std::string message = std::string(kHead) +
                              "Content-Type: application/octet-stream; name=\"p.bin\"\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\n" + c.body;
        // The substr takes kHead off again, so that Multipart gets just the part's own headers and
        // body and the message does not carry the outer headers twice.
        EXPECT_EQ(Scan(Multipart({message.substr(std::string(kHead).size())})), 0);
        EXPECT_EQ(PartFile(0), c.bytes);
        std::uint32_t sum = 0;
        // The checksum is the plain sum of the bytes as unsigned values, modulo 2^32. For "ABCDEF"
        // it is 65 + 66 + 67 + 68 + 69 + 70 = 405.
        for (char b : c.bytes) sum += static_cast<unsigned char>(b);
        EXPECT_EQ(ctx->virusTables->parts[0].checksum, sum);
    }
}

// Long base64 parts: the decoded file, its checksum and first bytes, and the
// line count of the walk (seen in the line number of a finding in the next
// part), for lines of 76 characters with blank lines, lines longer than the
// walk reads at once, a stray header line and a bare CR past the first 8 KiB
// of output, and lines that do not end on a whole group.
TEST_F(WalkerTest, LongBase64PartsAndTheirLineCount) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Encodes whole groups of three bytes; one or two bytes left at the end would be dropped, not
    // padded. The 60000 bytes used here divide evenly and give 80000 characters, so nothing is
    // lost.
    auto encode = [](const std::string& data) {
        std::string out;
        for (std::size_t i = 0; i + 2 < data.size(); i += 3) {
            unsigned v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                         static_cast<unsigned char>(data[i + 2]);
            for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
        }
        return out;
    };
    // Lines cut as the walk reads them: at a line feed, or after 1023 characters.
    auto countLines = [](std::string_view text) {
        int lines = 0;
        while (!text.empty()) {
            // A line feed counts if it is among the next 1023 characters. A line of 1021 with CR
            // LF is exactly 1023 long and counts once; one of 3000 with CR LF is cut into 1023,
            // 1023 and 956 and counts three times.
            std::size_t lf = text.substr(0, 1023).find('\n');
            text.remove_prefix(lf == std::string_view::npos ? std::min<std::size_t>(1023, text.size()) : lf + 1);
            ++lines;
        }
        return lines;
    };
    const std::string data = RandomBytes(60000, 9);
    const std::string encoded = encode(data);
    struct Case {
        const char* what;
        std::size_t line;  // characters a line
        const char* end;
        std::string extra;  // put in after the 200th line
    } cases[] = {
        {"76 characters, CR LF", 76, "\r\n", ""},
        {"76 characters, LF", 76, "\n", "\n"},
        {"blank lines", 76, "\r\n", "\r\n\r\n"},
        {"lines longer than a read", 3000, "\r\n", ""},
        {"a line of 1021 and its CR LF", 1021, "\r\n", ""},
        {"a stray header line", 76, "\r\n", "X-Stray: QUJD\r\n"},
        {"a line after a lone CR", 76, "\r\n", "\rQUJD\r\n"},
        {"lines off the group", 74, "\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        // The line number is seen through a finding in the second part, so the vulnerability tests
        // have to be on for this context.
        ctx->checkVulnerabilities = 1;
        std::string body;
        for (std::size_t at = 0, n = 0; at < encoded.size(); at += c.line, ++n) {
            // At 76 characters a line, 200 lines hold 15200 characters or 11400 decoded bytes, so
            // the extra line comes after the first 8192 bytes of output and between two whole
            // groups. The case with lines of 3000 has 27 lines and does not get here, and its
            // extra text is empty.
            if (n == 200) body += c.extra;
            body += encoded.substr(at, c.line) + c.end;
        }
        const std::string first = "Content-Type: application/octet-stream; name=\"p.bin\"\r\n"
                                  "Content-Transfer-Encoding: base64\r\n\r\n" + body;
        // The second part's header has a blank where the colon belongs. That sets off the Space
        // Gap finding, whose log line carries the number of the line it was found in.
        const std::string message = Multipart({first, "Content-Type text/plain\r\n\r\nx\r\n"});
        // The missing colon also makes this text unique: the first part's header has the colon,
        // and encoded data contains neither a blank nor a hyphen.
        const std::size_t gap = message.find("Content-Type text/plain");
        Scan(message);
        // Every line of the part's data decodes alike, whole groups across lines.
        std::string want = data;
        // Counts the lines before the faulty header and adds one for the header itself, since
        // lines are numbered from 1. Lines that add nothing to the decoded file, blank or stray,
        // still count here.
        const int expectedLine = countLines(std::string_view(message).substr(0, gap)) + 1;
        // The same bytes are wanted in every case. Both ignored lines hold a "QUJD" that would add
        // "ABC" to the file if it were decoded.
        EXPECT_EQ(PartFile(0), want);
        std::uint32_t sum = 0;
        for (char b : want) sum += static_cast<unsigned char>(b);
        EXPECT_EQ(ctx->virusTables->parts[0].checksum, sum);
        EXPECT_EQ(std::memcmp(ctx->virusTables->parts[0].firstBytes, want.data(), 64), 0);
        EXPECT_TRUE(Logged("Outlook 'Space Gap' Vulnerability in line " + std::to_string(expectedLine)));
    }
}

// The part and file-name tables are built record by record as they are
// reached: a record first reached late, or out of order, reads as empty, and
// reaching others does not disturb one already written.
TEST_F(WalkerTest, TableRecordsReadEmptyWhereverFirstReached) {
    VirusScanTables& t = *ctx->virusTables;
    // Reads go through the const reference and writes through the other, so both ways of reaching
    // a record are covered.
    const VirusScanTables& ct = t;
    EXPECT_TRUE(ct.parts[150].mimeName.empty());
    // Record 3 is written after record 150 was reached, and so lies below one already in use.
    t.parts[3].mimeName = "kept.exe";
    t.parts[3].firstBytes[0] = 'M';
    // Reaches the last record, then the first, then the neighbour of the one reached at the start,
    // so no order of growth can be relied on.
    for (int i : {kMaxPartRecords - 1, 0, 151}) {
        const PartRecord& p = ct.parts[static_cast<std::size_t>(i)];
        EXPECT_TRUE(p.mimeName.empty() && p.encoding.empty() && p.tempPath.empty() && p.extension.empty()) << i;
        EXPECT_EQ(p.checksum + static_cast<unsigned>(p.fileSize + p.firstBytesTaken + p.firstBytes[0]), 0u) << i;
    }
    // Read again after the others were reached: building a record late must neither clear nor move
    // away what was written before.
    EXPECT_EQ(ct.parts[3].mimeName.view(), "kept.exe");
    EXPECT_EQ(ct.parts[3].firstBytes[0], 'M');
    EXPECT_TRUE(ct.fileNames[kMaxExtractedFiles - 1].empty());
    EXPECT_TRUE(t.fileNames[7].empty());
}

TEST_F(WalkerTest, WorkFolderOfAnEarlierRunIsReplaced) {
    // The left-over file has the kind of numbered name the scan gives to its own files, so it
    // could be taken for a part of this message if the old folder were kept.
    tmp.Write("spool/D1234.vir/0.exe", "left over");
    // With keepWork at 0 the scan clears up after itself, so the last check covers both the old
    // folder and the one made for this scan.
    keepWork = 0;
    EXPECT_EQ(Scan(Multipart({Attachment("a.txt")})), 0);
    EXPECT_TRUE(Logged("Removing work folder left from an earlier run"));
    EXPECT_FALSE(FolderExists(WorkDir()));
}

// The 250 parts go past the record table. The walk must stop with a scan error instead of passing
// the message with parts it did not record, and attachmentCount must stay within the table.
TEST_F(WalkerTest, TooManyPartsIsAScanError) {
    std::vector<std::string> parts(250, Attachment("a.bin"));
    EXPECT_EQ(Scan(Multipart(parts)), kScanError);
    EXPECT_TRUE(Logged("ERROR: More than 199 MIME parts in one message; treating it as a scan error"));
    EXPECT_EQ(ctx->attachmentCount, kMaxPartRecords - 1);
}

// The delimiter of an empty boundary would be a bare "--", and the body has such lines at the
// places where real delimiters would stand. They must be read as plain text, so the multipart runs
// to the end of the message without being closed.
TEST_F(WalkerTest, EmptyBoundaryMatchesNothing) {
    std::string message = std::string(kHead) + "Content-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\n" +
                          Attachment("a.exe") + "--\r\n";
    Scan(message);
    EXPECT_FALSE(Logged("Hit boundary"));
    EXPECT_TRUE(Logged("WARNING: EOF in multipart processing."));
}

// Values of a part's MIME headers at their limits and one past: the layer
// cuts them, the part record keeps what its own fields hold, and a file
// name that would be cut makes the message a scan error.
TEST_F(WalkerTest, MimeValuesAtTheirLimits) {
    // Each of the three helpers gives a value of exactly the length asked for, counting its fixed
    // text: name(10) is six letters and ".exe". The length must not be less than that fixed text
    // (4, 12 and 2), because the unsigned subtraction would wrap round to a huge count.
    const auto name = [](std::size_t length) { return std::string(length - 4, 'n') + ".exe"; };
    const auto type = [](std::size_t length) { return "application/" + std::string(length - 12, 't'); };
    const auto encoding = [](std::size_t length) { return "x-" + std::string(length - 2, 'e'); };
    // The log line names the full length of the value, one past the limit. The same text serves
    // below to check that the other cases do not log it.
    const std::string cutName = FormatString(kMimeNameCutLog, static_cast<int>(kMimeValueLimit + 1));
    const std::size_t kept = 63;  // of a type, a name or an encoding in the part record
    // A boundary, type or encoding past its limit gives the same record as one at the limit and
    // the message stays clean; a file name past it is a scan error. For the name at the limit the
    // record keeps 63 letters and yet has the extension "exe", so the extension comes from the
    // full name and not from the shortened field. An empty record string means that the record is
    // not checked.
    struct Case {
        const char* what;
        std::string boundary, headers;
        int result;
        std::string record;  // boundary, type, name, extension, encoding
        std::vector<std::string> logLines;
    } cases[] = {
        {"boundary at", std::string(kMimeValueLimit, 'b'), "Content-Type: text/plain", kScanClean,
         "--" + std::string(kBoundaryWidth - 3, 'b') + "|text/plain|||*DEFAULT*",
         {"Got boundary; =" + std::string(60, 'b') + "."}},
        {"boundary past", std::string(kMimeValueLimit + 1, 'b'), "Content-Type: text/plain", kScanClean,
         "--" + std::string(kBoundaryWidth - 3, 'b') + "|text/plain|||*DEFAULT*",
         {"Got boundary; =" + std::string(60, 'b') + "."}},
        {"file name at", "B", "Content-Disposition: attachment; filename=\"" + name(kMimeValueLimit) + "\"",
         kScanBanned, "--B|text/plain|" + std::string(kept, 'n') + "|exe|*DEFAULT*",
         {"Setting MimeName to " + std::string(100, 'n') + " [1000]."}},
        {"file name past", "B", "Content-Disposition: attachment; filename=\"" + name(kMimeValueLimit + 1) + "\"",
         kScanError, "", {cutName}},
        {"content type at", "B", "Content-Type: " + type(kMimeTypeLimit), kScanClean,
         "--B|" + type(kept) + "|||*DEFAULT*", {}},
        {"content type past", "B", "Content-Type: " + type(kMimeTypeLimit + 1), kScanClean,
         "--B|" + type(kept) + "|||*DEFAULT*", {}},
        {"encoding at", "B", "Content-Transfer-Encoding: " + encoding(kMimeEncodingLimit), kScanClean,
         "--B|text/plain|||" + encoding(kept), {"Got Encoding " + encoding(500) + "."}},
        {"encoding past", "B", "Content-Transfer-Encoding: " + encoding(kMimeEncodingLimit + 1), kScanClean,
         "--B|text/plain|||" + encoding(kept), {"Got Encoding " + encoding(500) + "."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        // The long-name and long-boundary findings would hide what the limits do.
        for (const char* line : {"BANCRVIRUSES OFF", "BANEXT exe"}) ApplyVirusSettingLine(*ctx, line);
        const std::string message = std::string(kHead) + "Content-Type: multipart/mixed; boundary=\"" + c.boundary +
                                    "\"\r\n\r\n--" + c.boundary + "\r\n" + c.headers + "\r\n\r\ndata\r\n--" +
                                    c.boundary + "--\r\n";
        EXPECT_EQ(Scan(message), c.result);
        if (!c.record.empty()) {
            const PartRecord& p = ctx->virusTables->parts[0];
            // The fields are joined with bars so that one comparison covers all five, and an empty
            // field shows as two bars side by side.
            EXPECT_EQ(std::string(p.boundary.view()) + "|" + std::string(p.contentType.view()) + "|" +
                          std::string(p.mimeName.view()) + "|" + std::string(p.extension.view()) + "|" +
                          std::string(p.encoding.view()),
                      c.record);
        }
        for (const auto& line : c.logLines) EXPECT_TRUE(Logged(line)) << line;
        // Compares two truths: the line about the cut name must be there when the result is
        // kScanError and must be absent otherwise.
        EXPECT_EQ(Logged(cutName), c.result == kScanError);
    }
}

// Without any MIME header the message still counts as one part, with the default type and encoding
// filled in. textOnlyState is 1 here and 2 after an HTML part, as a later test shows.
TEST_F(WalkerTest, PlainMessageGivesOneDefaultRecord) {
    EXPECT_EQ(Scan("From: a@b\r\nSubject: x\r\n\r\nhello\r\n"), 0);
    const PartRecord& p = ctx->virusTables->parts[0];
    EXPECT_EQ(p.encoding.view(), "*DEFAULT*");
    EXPECT_EQ(p.contentType.view(), "text/plain");
    EXPECT_EQ(ctx->attachmentCount, 1);
    EXPECT_EQ(ctx->textOnlyState, 1);
}

// The two headers give names that differ in their extension. With the rule on, the name becomes
// "mismatched.exe" whichever header comes first, so swapping them cannot hide the executable; with
// it off, the name from Content-Type stands when that header comes first.
TEST_F(WalkerTest, MismatchedExtensionsInEitherOrder) {
    const std::string typeFirst =
        "Content-Type: application/octet-stream; name=\"doc.txt\"\r\n"
        "Content-Disposition: attachment; filename=\"doc.exe\"\r\n\r\nx\r\n";
    const std::string dispFirst =
        "Content-Disposition: attachment; filename=\"doc.exe\"\r\n"
        "Content-Type: application/octet-stream; name=\"doc.txt\"\r\n\r\nx\r\n";
    struct Case { std::string part; bool rule; const char* name; } cases[] = {
        {typeFirst, true, "mismatched.exe"},
        {dispFirst, true, "mismatched.exe"},
        {typeFirst, false, "doc.txt"},
    };
    for (const auto& c : cases) {
        ctx = std::make_unique<MessageContext>();
        ctx->mismatchedExtRule = c.rule;
        RemoveFolderTree(WorkDir());
        Scan(Multipart({c.part}));
        EXPECT_EQ(ctx->virusTables->parts[0].mimeName.view(), c.name);
        EXPECT_EQ(ctx->virusTables->fileNames[0].view(), c.name);
    }
}

TEST_F(WalkerTest, HtmlPartIsNamedAndMarked) {
    // A clean pre-scan keeps the mark; without one the part is scanned.
    ApplyVirusSettingLine(*ctx, "PRESCAN ON");
    Scan(Multipart({"Content-Type: text/html\r\n\r\n<p>x</p>\r\n"}));
    EXPECT_EQ(ctx->virusTables->fileNames[0].view(), "[HTML segment]");
    EXPECT_EQ(ctx->textOnlyState, 2);
}

// ---- vulnerability tests ----

struct VulnCase {
    const char* what;
    std::string message;
    const char* name;  // expected virusName, "" for none
    // Setting lines applied to the new context before the scan. Pairs of cases with the same
    // message, one of them with a setting, show that the setting alone makes the difference.
    std::vector<std::string> config;
};

std::string Long(std::size_t n) { return std::string(n, 'b'); }

TEST_F(WalkerTest, VulnerabilityTests) {
    // The outer part says 7bit and the message inside it says base64. These belong to two separate
    // header blocks, so this must not count as conflicting encodings.
    const std::string embedded =
        "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
        "From: x@y\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=\r\n";
    // Twenty full lines follow the begin line: the letter M announces 45 bytes, which take 60
    // characters. Neither a line of length zero nor an "end" comes after them, so the file breaks
    // off in the middle.
    std::string uuNoEnd = "begin 644 f.bin\r\n";
    for (int i = 0; i < 20; ++i) uuNoEnd += "M" + std::string(60, '!') + "\r\n";
    // The name expected is the one left when the scan ends. Where two findings meet, the outcome
    // depends on which they are: Long Boundary replaces an earlier CR, while an earlier Space Gap
    // is kept when CR follows. A boundary of 101 characters is a finding in quotes and none
    // without them.
    const VulnCase cases[] = {
        {"clean", Multipart({Attachment("a.bin")}), "", {}},
        {"CR", std::string(kHead) + "X-A: b\r\r\n\r\nbody\r\n", "[Outlook 'CR' Vulnerability]", {}},
        {"CR allowed", std::string(kHead) + "X-A: b\r\r\n\r\nbody\r\n", "", {"ALLOWVULNERABILITY olcr"}},
        {"Space Gap colon", std::string(kHead) + "Content-Type : text/plain\r\n\r\nx\r\n",
         "[Outlook 'Space Gap' Vulnerability]", {}},
        {"Space Gap name", Multipart({"Content-Type: application/x; name =\"a.exe\"\r\n\r\nx\r\n"}),
         "[Outlook 'Space Gap' Vulnerability]", {}},
        {"Blank Folding", std::string(kHead) + "X-A: b\r\n \r\n\r\nx\r\n", "[Outlook 'Blank Folding' Vulnerability]", {}},
        {"Long Boundary quoted", Multipart({Attachment("a.bin")}, Long(101)), "[Outlook 'Long Boundary' Vulnerability]", {}},
        {"Long Boundary unquoted",
         std::string(kHead) + "Content-Type: multipart/mixed; boundary=" + Long(101) + "\r\n\r\n--" + Long(101) +
             "\r\n" + Attachment("a.bin") + "--" + Long(101) + "--\r\n",
         "", {}},
        {"Boundary Space Gap", Multipart({Attachment("a.bin")}, " gap"), "[Outlook 'Boundary Space Gap' Vulnerability]", {}},
        {"same encoding twice",
         Multipart({"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n"
                    "Content-Transfer-Encoding: base64; x=y\r\n\r\naGk=\r\n"}),
         "", {}},
        {"Conflicting Encoding",
         Multipart({"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n"
                    "Content-Transfer-Encoding: 7bit\r\n\r\naGk=\r\n"}),
         "[Conflicting Encoding Vulnerability]", {}},
        {"embedded message", Multipart({embedded}), "", {}},
        {"Partial", Multipart({"Content-Type: message/partial; id=\"x\"; number=1\r\n\r\nx\r\n"}),
         "[Partial Vulnerability]", {}},
        {"Partial allowed", Multipart({"Content-Type: message/partial; id=\"x\"; number=1\r\n\r\nx\r\n"}), "",
         {"BANPARTIAL OFF"}},
        {"Preamble",
         std::string(kHead) + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\nContent-Type: text/html\r\n--B\r\n" +
             Attachment("a.bin") + "--B--\r\n",
         "[Outlook 'MIME segment in MIME Preamble' Vulnerability]", {}},
        {"Postamble", Multipart({Attachment("a.bin")}) + "Content-Type: text/html\r\n",
         "[Outlook 'MIME segment in MIME Postamble' Vulnerability]", {}},
        // Comments are taken out of these lines before the tests look at them.
        {"Postamble behind a comment", Multipart({Attachment("a.bin")}) + "(x)Content-Type: text/html\r\n",
         "[Outlook 'MIME segment in MIME Postamble' Vulnerability]", {}},
        {"Postamble inside a comment", Multipart({Attachment("a.bin")}) + "(Content-Type: text/html)\r\n", "", {}},
        {"Preamble behind a comment",
         std::string(kHead) + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n(c)Content-Type: text/html\r\n--B\r\n" +
             Attachment("a.bin") + "--B--\r\n",
         "[Outlook 'MIME segment in MIME Preamble' Vulnerability]", {}},
        {"MIME Header with a comment", Multipart({"Content-Type: (a) audio/x-wav; name=\"a.exe\"\r\n\r\nx\r\n"}),
         "[Outlook 'MIME Header' Vulnerability]", {}},
        {"MIME Header", Multipart({"Content-Type: audio/x-wav; name=\"a.exe\"\r\n\r\nx\r\n"}),
         "[Outlook 'MIME Header' Vulnerability]", {}},
        {"Long Filename", Multipart({Attachment(Long(300) + ".exe")}), "[Outlook 'Long Filename' Vulnerability]", {}},
        {"OBJECT DATA", std::string(kHead) + "\r\n<OBJECT CLASSID=x DATA=\"http://h/x.hta\"></OBJECT>\r\n",
         "OBJECT DATA Vulnerability", {}},
        {"CLSID", Multipart({Attachment("report.txt.{3050F4D8-98B5-11CF-BB82-00AA00BDCE0B}")}), "CLSID Vulnerability",
         {"BANCLSID ON"}},
        {"uuencoding bad end", std::string(kHead) + "\r\n" + uuNoEnd, "['uuencoding bad end' Vulnerability]", {}},
        {"CR then Long Boundary overwrites",
         std::string(kHead) + "X-A: b\r\r\nContent-Type: multipart/mixed; boundary=\"" + Long(101) + "\"\r\n\r\n--" +
             Long(101) + "--\r\n",
         "[Outlook 'Long Boundary' Vulnerability]", {}},
        {"Space Gap keeps its names before CR",
         std::string(kHead) + "Content-Type : text/plain\r\nX-A: b\r\r\n\r\nx\r\n", "[Outlook 'Space Gap' Vulnerability]",
         {}},
        {"all off", std::string(kHead) + "X-A: b\r\r\n\r\nbody\r\n", "", {"BANCRVIRUSES OFF"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        for (const auto& line : c.config) ApplyVirusSettingLine(*ctx, line);
        RemoveFolderTree(WorkDir());
        int result = Scan(c.message);
        EXPECT_EQ(ctx->virusName.view(), c.name);
        // An empty expected name has the terminator as its first character, which selects
        // kScanClean; with any other name the message must come out as kScanVirus.
        EXPECT_EQ(result, *c.name ? kScanVirus : kScanClean);
    }
}

// The same CR message is scanned each time, and the lists decide whether it is tested. A recipient
// list counts when it covers every recipient, by domain or by full address. A sender list counts
// for outgoing mail or an authenticated sender, since the sender address of other incoming mail
// can be made up.
TEST_F(WalkerTest, VulnerabilityAllowListsAndTheSender) {
    std::string message = std::string(kHead) + "X-A: b\r\r\n\r\nbody\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> config;
        int incoming;
        const char* authUser;
        std::vector<std::string> recips;
        bool checked;
    } cases[] = {
        {"one of two recipients listed", {"ALLOWVULNERABILITIESTO local.test"}, 1, "", {"b@local.test", "c@other.test"}, true},
        {"all recipients listed", {"ALLOWVULNERABILITIESTO local.test", "ALLOWVULNERABILITIESTO c@other.test"}, 1, "",
         {"b@local.test", "c@other.test"}, false},
        {"unauthenticated incoming sender", {"ALLOWVULNERABILITIESFROM remote.test"}, 1, "", {"b@local.test"}, true},
        {"authenticated sender", {"ALLOWVULNERABILITIESFROM remote.test"}, 1, "a", {"b@local.test"}, false},
        {"outgoing sender", {"ALLOWVULNERABILITIESFROM a@remote.test"}, 0, "", {"b@x.test"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctx = std::make_unique<MessageContext>();
        for (const auto& line : c.config) ApplyVirusSettingLine(*ctx, line);
        ctx->sender = "a@remote.test";
        ctx->senderDomain = "remote.test";
        ctx->directionFlags = c.incoming;
        ctx->authUser = c.authUser;
        // Relies on recipCount starting at zero in the new context; the increment leaves it equal
        // to the number of addresses stored.
        for (const auto& r : c.recips) ctx->recips[ctx->recipCount++].address = r;
        RemoveFolderTree(WorkDir());
        Scan(message);
        EXPECT_EQ(ctx->scanResult, c.checked ? kScanVirus : kScanClean);
    }
}

TEST_F(WalkerTest, BannedCharsetStopsTheWalk) {
    // The list of banned character sets is global and not part of ctx, and its count has to be set
    // along with the entry.
    Globals().bannedCharsets[0] = "koi8-r";
    Globals().bannedCharsetCount = 1;
    std::string message = Multipart({"Content-Type: text/plain; charset=\"KOI8-R\"; format=flowed\r\n\r\nx\r\n"});
    EXPECT_EQ(Scan(message), kScanBannedCharset);
    // The header writes the set in capitals and adds another parameter behind it. The match
    // ignores case, stops at the closing quote, and the summary has the name in lower case.
    EXPECT_EQ(ctx->scanSummary.view(), "koi8-r");
}

}  // namespace
