// The walker's line reader, and the walk over the header reader's copy of a
// whole message: both must give exactly what reading the data file gives.
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "badinput/binhex_text.h"
#include "mailserver/mailserver.h"
#include "platform/file.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "virus/walk_state.h"
#include "virus_test_util.h"

namespace {

// Text with lines of every length from empty to far past any line limit,
// LF or CR LF, NUL bytes among them, and no line end at the very end.
std::string MixedLines(std::size_t size, unsigned seed) {
    // The generator's raw output is used, with no library distribution, so a seed gives the same
    // text everywhere and a failure can be repeated.
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size) {
        // About one line in eight may reach 4999 characters, and the others stay below 90, so both
        // cut and whole lines occur at the larger caps.
        std::size_t len = rng() % 8 == 0 ? rng() % 5000 : rng() % 90;
        for (std::size_t i = 0; i < len; ++i) s += static_cast<char>(rng() % 16 == 0 ? '\0' : 'a' + rng() % 26);
        s += rng() % 2 ? "\r\n" : "\n";
    }
    return s + "tail";
}

// The lines LineReader gives for a file: the reference way of cutting them.
std::vector<std::string> ReferenceLines(const std::string& path, std::size_t cap) {
    File f;
    EXPECT_TRUE(f.Open(path, FileMode::Read));
    LineReader reader(&f);
    std::vector<std::string> lines;
    // A return of 0 ends the loop, so no entry in the list is empty. The lines are stored by
    // length because they may hold NUL bytes.
    std::vector<char> buf(cap);
    while (std::size_t n = reader.ReadLine(buf.data(), cap)) lines.emplace_back(buf.data(), n);
    return lines;
}

class MimeReaderTest : public VirusTest {};

TEST_F(MimeReaderTest, CutsLinesAsTheLineReaderDoes) {
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"one line without an end", "abc"},
        {"blank lines", "\n\r\n\n"},
        {"lines across many buffer refills", MixedLines(300000, 7)},
        {"one line longer than the buffer", std::string(200000, 'x') + "\n" + "end\n"},
    };
    for (const auto& c : cases) {
        const std::string path = tmp.Write("lines.txt", c.text);
        // Cap 2 is the tightest case: one character and the closing NUL, so "abc" comes back as
        // three pieces.
        for (std::size_t cap : {2u, 5u, 1024u, 2048u}) {
            SCOPED_TRACE(std::string(c.what) + ", cap " + std::to_string(cap));
            const std::vector<std::string> want = ReferenceLines(path, cap);
            File f;
            ASSERT_TRUE(f.Open(path, FileMode::Read));
            MimeReader fromFile;
            fromFile.AttachFile(&f);
            MimeReader fromText;
            fromText.AttachText(c.text);
            std::vector<char> buf(cap);
            // The loop takes one turn more than there are lines, to check that both readers give
            // an empty line at the end. For the empty text that is the only turn.
            for (std::size_t i = 0; i <= want.size(); ++i) {
                const std::string expected = i < want.size() ? want[i] : std::string();
                // Positions are compared before every read. The file reader must report where the
                // next line starts, not how far its buffer has read ahead.
                const std::int64_t at = fromFile.Tell();
                EXPECT_EQ(fromText.Tell(), at);
                EXPECT_EQ(std::string(fromFile.NextLine(cap)), expected) << "line " << i;
                // The text reader goes through ReadLine and the file reader through NextLine, so
                // the two ways of fetching a line are held to the same cuts.
                std::size_t n = fromText.ReadLine(buf.data(), cap);
                EXPECT_EQ(std::string(buf.data(), n), expected) << "line " << i;
                // The NUL is written behind the n bytes, so n must stay below cap or it would land
                // outside the buffer.
                EXPECT_EQ(buf[n], '\0');
                if (expected.empty()) break;
            }
        }
    }
}

// Stepping back: to the line just read (within the buffer) and to the
// start after the buffer was refilled many times (a seek in the file).
TEST_F(MimeReaderTest, StepsBackToAnEarlierLine) {
    const std::string text = MixedLines(300000, 11);
    const std::string path = tmp.Write("lines.txt", text);
    File f;
    ASSERT_TRUE(f.Open(path, FileMode::Read));
    MimeReader fromFile;
    fromFile.AttachFile(&f);
    MimeReader fromText;
    fromText.AttachText(text);
    for (MimeReader* r : {&fromFile, &fromText}) {
        SCOPED_TRACE(r == &fromFile ? "file" : "text");
        const std::string first(r->NextLine(1024));
        std::string last;
        for (int i = 0; i < 2000; ++i) {
            // The position has to be taken before the read, since Tell afterwards would give the
            // start of the following line.
            const std::int64_t at = r->Tell();
            last = std::string(r->NextLine(1024));
            // Stepping back on every third turn leaves plain reads in between. The repeated read
            // puts the reader where it was, so the loop goes on without skipping or repeating a
            // line. The turns may outrun the text, and then the empty line at the end must repeat
            // as well.
            if (i % 3 == 0) {
                ASSERT_TRUE(r->Seek(at));
                EXPECT_EQ(std::string(r->NextLine(1024)), last);
            }
        }
        ASSERT_TRUE(r->Seek(0));
        EXPECT_EQ(std::string(r->NextLine(1024)), first);
    }
}

// Fixture that scans one message by either route and gathers what can be observed, so that the two
// routes can be compared field by field.
class KeptCopyWalkTest : public VirusTest {
protected:
    // Each part record is flattened into one string of name, type, temporary path, checksum and
    // size, so a difference shows up readably in the failure output.
    struct Outcome {
        int result = 0;
        int attachments = 0;
        int files = 0;
        std::string summary;
        std::string log;
        std::vector<std::string> records;
    };

    // Scans the message in a fresh context: read from the data file, or
    // from the header reader's copy with the data file gone meanwhile.
    Outcome Walk(const std::string& message, bool keptCopy) {
        // A new context keeps counts, part records and the header reader's copy of an earlier run
        // out of this one.
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        ctx->sleepMs = 0;
        const std::string path = tmp.Write("spool/D1234.eml", message);
        ctx->dataPath = path;
        if (keptCopy) {
            // The copy has to be made while the file exists. Deleting the file afterwards means
            // that a walk which still opened it would fail instead of passing unnoticed.
            GetHeaders(*ctx);
            // The copy can stand in for the file only if it holds the whole message.
            EXPECT_EQ(ctx->headerLength, message.size());
            DeleteFile(path);
        }
        // Runs append to the same log path, so only the text after this point belongs to this run.
        const std::size_t logStart = Log().size();
        Outcome o;
        o.result = ScanMessageForViruses(*ctx, path);
        o.attachments = ctx->attachmentCount;
        o.files = ctx->fileCount;
        o.summary = ctx->scanSummary.str();
        // Time stamps and the address of the file handle differ by run.
        o.log = std::regex_replace(Log().substr(logStart), std::regex("[0-9:/.]+ |fp=[0-9a-f]+"), "");
        // The count itself is a valid index: with an attachmentCount of 2, records 0, 1 and 2 are
        // read. The second condition keeps the loop inside the table when it is full.
        for (int i = 0; i <= ctx->attachmentCount && i < kMaxPartRecords; ++i) {
            const PartRecord& p = ctx->virusTables->parts[i];
            o.records.push_back(std::string(p.mimeName.view()) + "|" + std::string(p.contentType.view()) + "|" +
                                std::string(p.tempPath.view()) + "|" + std::to_string(p.checksum) + "|" +
                                std::to_string(p.fileSize));
        }
        // Both runs use the same spool and work paths, since the temporary paths are part of the
        // compared records. What one run leaves must therefore be gone before the next.
        RemoveFolderTree(tmp.Join("spool/D1234.vir"));
        DeleteFile(path);
        return o;
    }
};

TEST_F(KeptCopyWalkTest, GivesWhatTheFileGives) {
    const std::string head = "From: a@remote.test\r\nTo: b@local.test\r\nSubject: t\r\nMIME-Version: 1.0\r\n";
    const std::string uu = "begin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n";
    const std::string binhex = BinhexRunText("run.txt", 40, 2);
    const std::string multi = "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\npreamble\r\n";
    struct Case {
        const char* what;
        std::string message;
    } cases[] = {
        {"plain text", head + "\r\nhello\r\n"},
        {"no line end at the end", head + "\r\nhello"},
        {"uuencoded file in the text", head + "\r\ntext\r\n" + uu + "bye\r\n"},
        {"BinHex file in the text", head + "\r\n" + binhex},
        {"parts of every encoding, nested, with a postamble",
         head + multi + "--XYZ\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                "a=3Db soft=\r\nbreak\r\n--XYZ\r\nContent-Type: application/octet-stream; name=\"p.bin\"\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\nQUJDREVG\r\nR0hJ\r\n--XYZ\r\n"
                "Content-Type: multipart/alternative; boundary=\"IN\"\r\n\r\n--IN\r\nContent-Type: text/html\r\n\r\n"
                "<p>x</p>\r\n--IN--\r\n--XYZ\r\nContent-Type: text/plain\r\n\r\n" + uu +
                "--XYZ--\r\npostamble\r\n"},
        {"a loose uuencoded start cut by a boundary (the walk steps back)",
         head + multi + "--XYZ\r\nContent-Type: text/plain\r\n\r\nbegin xx a.txt\r\n#86)C\r\n--XYZ\r\n"
                "Content-Type: text/plain; name=\"n.txt\"\r\n\r\nlast\r\n--XYZ--\r\n"},
        {"over-long lines and NUL bytes",
         head + "X-Long: " + std::string(3000, 'h') + "\r\n" + multi + "--XYZ\r\nContent-Type: text/plain; name=\"l.txt\"\r\n\r\n" +
             std::string(2500, 'b') + "\r\nnul" + std::string(1, '\0') + "here\r\n--XYZ--\r\n"},
        {"embedded message",
         head + multi + "--XYZ\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n"
                "Content-Type: application/octet-stream; name=\"x.exe\"\r\n\r\nMZ\r\n--XYZ--\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A longer message would not fit the copy, and the comparison would no longer test the
        // walk over it.
        ASSERT_LT(c.message.size(), kHeaderBufSize);
        const Outcome fromFile = Walk(c.message, false);
        const Outcome fromCopy = Walk(c.message, true);
        EXPECT_EQ(fromCopy.result, fromFile.result);
        EXPECT_EQ(fromCopy.attachments, fromFile.attachments);
        EXPECT_EQ(fromCopy.files, fromFile.files);
        EXPECT_EQ(fromCopy.summary, fromFile.summary);
        EXPECT_EQ(fromCopy.records, fromFile.records);
        EXPECT_EQ(fromCopy.log, fromFile.log);
        // Two empty logs would also be equal, so this makes sure that there was something to
        // compare.
        EXPECT_FALSE(fromFile.log.empty());
    }
}

// Where the copy may no longer be what the file holds, or is not all of
// it, the walk reads the file.
TEST_F(KeptCopyWalkTest, ReadsTheFileWhenTheCopyMayDiffer) {
    const std::string message = "From: a@remote.test\r\nSubject: t\r\n\r\nbody\r\n";
    // Each case breaks just one condition for using the copy. The first has a short message but
    // the wrong filter order; the second has the right order but adds kHeaderBufSize characters,
    // so it is too long whatever that size is.
    struct Case {
        const char* what;
        int virusFirst;
        std::string message;
    } cases[] = {
        {"virus filter after the junk-mail filter", 0, message},
        {"message longer than the copy", 1, message + std::string(kHeaderBufSize, 'x') + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        ctx->virusFirst = c.virusFirst;
        const std::string path = tmp.Write("spool/D1234.eml", c.message);
        ctx->dataPath = path;
        GetHeaders(*ctx);
        // With the file gone, the open error and kScanNotPrepared show that the walk turned to the
        // file. Had it used the copy, the scan would have gone ahead.
        DeleteFile(path);
        EXPECT_EQ(ScanMessageForViruses(*ctx, path), kScanNotPrepared);
        EXPECT_TRUE(Logged("Error opening mime file"));
    }
}

}  // namespace
