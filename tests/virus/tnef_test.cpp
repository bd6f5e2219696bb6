// The TNEF reader on hand-built winmail.dat files and on ClamAV's test file.
#include "scan_test_util.h"
#include "support/paths.h"

namespace {

// Builds TNEF files byte by byte, mails them as winmail.dat and checks what the scan extracts from
// them. Calls on the builder are chained, each adding one attribute to the stream, and the result
// is wrapped as a message part. An embedded file is saved as its file number followed by
// "_tnef_0.exe", whatever its title says; the title goes into the part records. The fixture keeps
// the work folder, because the saved files are read after the scan.
void Le(std::string& s, unsigned v, int bytes) {
    // Low byte first: 0x00069002 in four bytes becomes 02 90 06 00.
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Tnef {
    // The length is given because the last byte is zero and would otherwise be lost.
    std::string bytes = std::string("\x78\x9f\x3e\x22\x01\x00", 6);
    Tnef& Attr(int level, unsigned word, const std::string& data) {
        bytes += static_cast<char>(level);
        Le(bytes, word, 4);
        Le(bytes, static_cast<unsigned>(data.size()), 4);
        bytes += data;
        // The checksum is written as zero, not computed, so these tests count on a reader that
        // accepts it. An attribute takes 11 bytes plus its data.
        Le(bytes, 0, 2);
        return *this;
    }
    // With titleFirst false the data arrives before the name, so the reader has to save the file
    // first and name it later.
    Tnef& Attachment(const std::string& title, const std::string& data, bool titleFirst = true) {
        Attr(2, 0x00069002, std::string(14, '\1'));
        if (titleFirst) Attr(2, 0x00018010, title + std::string(1, '\0'));
        Attr(2, 0x0006800F, data);
        if (!titleFirst) Attr(2, 0x00018010, title + std::string(1, '\0'));
        return Attr(2, 0x00069005, "props");
    }
};

TestPart Winmail(const std::string& bytes) { return {"winmail.dat", bytes, "application/ms-tnef"}; }

class TnefTest : public ScanTest {
protected:
    void SetUp() override {
        ScanTest::SetUp();
        keepWork = 1;
    }
    std::string File(const std::string& name) { return ReadFileBytes(WorkDir() + "/" + name); }
};

TEST_F(TnefTest, EmbeddedFilesBecomeParts) {
    Tnef t;
    // Attributes ahead of the attachments, one of them 20000 bytes long, have to be passed over by
    // their length.
    t.Attr(1, 0x00089006, "\0\0\1\0").Attr(1, 0x00069003, std::string(20000, 'p'));
    t.Attachment("report.pdf", "%PDF-1.4 report").Attachment("setup.exe", std::string("MZ\x90\x00setup", 9), false);
    Config({"BANEXT exe"});
    // Two files before the winmail.dat part.
    EXPECT_EQ(Scan(MessageWith({{"a.gif", "GIF89a"}, {"b.gif", "GIF89a"}, Winmail(t.bytes)})), 20);
    // The two pictures are files 0 and 1 and winmail.dat is 2, so the embedded files become 3 and
    // 4.
    EXPECT_EQ(File("3_tnef_0.exe"), "%PDF-1.4 report");
    EXPECT_EQ(File("4_tnef_0.exe"), std::string("MZ\x90\x00setup", 9));
    const auto& parts = ctx->virusTables->parts;
    int pdf = ctx->attachmentCount - 2, exe = ctx->attachmentCount - 1;
    EXPECT_EQ(parts[pdf].mimeName.view(), "report.pdf");
    EXPECT_EQ(parts[pdf].extension.view(), "pdf");
    EXPECT_EQ(parts[pdf].encoding.view(), "X-Found-tnef");
    EXPECT_EQ(parts[exe].mimeName.view(), "setup.exe");
    EXPECT_EQ(ctx->virusTables->fileNames[3].view(), "report.pdf");
    EXPECT_EQ(ctx->virusTables->fileNames[4].view(), "setup.exe");
    EXPECT_EQ(ctx->fileCount, 5);
    EXPECT_EQ(ctx->bannedExtText.view(), "exe");
    EXPECT_TRUE(Logged("Banning file with exe extension"));
}

TEST_F(TnefTest, DamagedAndOddFiles) {
    std::string riff = std::string("RIFF\0\0\0\0WAVEfmt ", 16) + std::string(100, 'w');
    Tnef truncated;
    // No title is given, and the case below cuts off the two checksum bytes. The data is complete
    // by then and must still be saved.
    truncated.Attr(2, 0x00069002, "x").Attr(2, 0x0006800F, "MZ tail");
    Tnef byteType;
    // The last attribute differs from the data attribute only in its upper half, so the file is
    // created but stays empty.
    byteType.Attr(2, 0x00069002, "x").Attr(2, 0x00018010, std::string("n.txt\0", 6)).Attr(2, 0x0001800F, "text");
    Tnef longTitle;
    longTitle.Attachment(std::string(9000, 'T') + ".exe", "MZ");
    Tnef sound;
    sound.Attachment("song.wav", riff);
    struct Case {
        const char* what;
        std::string bytes;
        const char* file;
        std::string content;
        const char* logLine;
    } cases[] = {
        {"bad signature", "\x11\x22\x33\x44\x01\x00", nullptr, "", "Invalid TNEF signature."},
        {"truncated after the data", truncated.bytes.substr(0, truncated.bytes.size() - 2), "1_tnef_0.exe", "MZ tail",
         "EOF"},
        {"data of another type", byteType.bytes, "1_tnef_0.exe", "", "Found TNEF file name: n.txt"},
        {"title longer than the buffer", longTitle.bytes, "1_tnef_0.exe", "MZ", "Found TNEF file name: TTTT"},
        {"riff header", sound.bytes, "1_tnef_0.exe", riff, "Found TNEF file name: song.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        ctx->keepWorkFolder = 1;
        DeleteFile(tmp.Join("vir.log"));
        // The work folder is kept, so an earlier case's 1_tnef_0.exe would otherwise be read as
        // this one's.
        RemoveFolderTree(WorkDir());
        Config({"AAV_BOGUSEXT VIRUS"});
        Scan(MessageWith({Winmail(c.bytes)}));
        EXPECT_TRUE(Logged(c.logLine)) << Log();
        if (!c.file) {
            EXPECT_EQ(ctx->fileCount, 1);
            continue;
        }
        EXPECT_EQ(File(c.file), c.content);
        EXPECT_EQ(ctx->fileCount, 2);
    }
    // The RIFF header's zero size bytes are kept, so the sound file is no bogus one.
    EXPECT_EQ(std::memcmp(ctx->virusTables->parts[ctx->attachmentCount - 1].firstBytes, riff.data(), 16), 0);
    EXPECT_EQ(ctx->scanResult, 0);
}

TEST_F(TnefTest, ClamAvTestFile) {
    const std::string path = HostSystemPath("/usr/share/clamav-testfiles/clam.tnef");
    if (!FileExists(path)) GTEST_SKIP() << "clamav-testfiles is not installed";
    Config({"BANEXT exe"});
    EXPECT_EQ(Scan(MessageWith({Winmail(ReadFileBytes(path))})), 20);
    EXPECT_EQ(ctx->virusTables->fileNames[1].view(), "clam.exe");
    EXPECT_EQ(File("1_tnef_0.exe"), ReadFileBytes(HostSystemPath("/usr/share/clamav-testfiles/clam.exe")));
}

}  // namespace
