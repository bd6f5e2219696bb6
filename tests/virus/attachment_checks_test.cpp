// The attachment-type rules on whole messages: lists, format tests, the
// HTML pre-scan, archives made by real tools, and the after-scan checks.
#include "scan_test_util.h"
#include "support/paths.h"

namespace {

// Adds nothing to ScanTest but a suite name; ctx, tmp, Config, Scan and Logged come from there.
class AttachmentTest : public ScanTest {};

TEST_F(AttachmentTest, ListsAndFormatTests) {
    // FF FE starts a JPEG comment, and the two bytes after it give a length that includes
    // themselves. A length of 1 is therefore impossible; the smallest is 2.
    std::string jpeg = std::string("\xff\xd8\xff\xfe\x00\x01", 6) + std::string(40, 'j');
    // Here the lengths add up: 16 is the two length bytes and 14 characters, 5 is the two length
    // bytes and "abc".
    std::string goodJpeg = std::string("\xff\xd8\xff\xe0\x00\x10", 6) + std::string(14, 'x') + "\xff\xfe\x00\x05" +
                           "abc" + "\xff\xd9";
    // The word starts four bytes before 16384, so "CPlA" lies in front of that edge and "pplet"
    // behind it. A search that forgets the end of the previous block misses it.
    std::string cpl = std::string(16384 - 4, 'c') + "CPlApplet" + std::string(100, 'c');
    // "Screen" in two-byte characters, low byte first; the length keeps the zeros.
    std::string wideScreen = std::string(100, 'x') + std::string("S\0c\0r\0e\0e\0n\0", 12);
    // In these rows 20 stands for a ban, 18 for a bounce and 23 for a failed format test or a rule
    // set to VIRUS. Some rows come in pairs that differ in one point, such as the content type of
    // page.htm, to show what the result depends on.
    struct Case {
        const char* what;
        std::vector<std::string> config;
        TestPart part;
        int result;
        // Compared in each row, so an empty name means that no virus name may be set.
        const char* virusName;
        // An empty text leaves the log unchecked.
        const char* logLine;
    } cases[] = {
        {"htm banned as octet-stream", {"BANEXT htm"}, {"page.htm", "<p>x</p>"}, 20, "", "Banning file with htm extension"},
        {"htm kept as text/html", {"BANEXT htm"}, {"page.htm", "<p>x</p>", "text/html"}, 0, "", "Scanned: OK"},
        {"banned name", {"BANNAME Setup.EXE"}, {"setup.exe", "MZ"}, 20, "", "Banning file Setup.EXE."},
        {"bounced extension", {"AAV_BOUNCEEXT xyz"}, {"a.xyz", "x"}, 18, "", "Found xyz file: I'm planning to bounce it."},
        {"bat with a zero byte", {}, {"run.bat", std::string("echo\0x", 6)}, 23, "[Invalid BAT Vulnerability]",
         "Invalid BAT Vulnerability"},
        {"com with MZ", {}, {"a.com", "MZ\x90"}, 23, "[Invalid COM File Vulnerability]", "Invalid COM Vulnerability"},
        {"cpl word across a block edge", {}, {"a.cpl", cpl}, 0, "", "Scanned: OK"},
        {"cpl without the word", {}, {"a.cpl", std::string(20000, 'c')}, 23, "[Invalid CPL Vulnerability]",
         "Invalid CPL Vulnerability"},
        {"scr in wide characters", {}, {"a.scr", wideScreen}, 0, "", "Scanned: OK"},
        {"scr without screen", {}, {"a.scr", "nothing here"}, 23, "[Invalid SCR Vulnerability]",
         "Invalid SCR Vulnerability"},
        {"scr in upper case", {}, {"a.scr", "\xd3SCREEN saver"}, 0, "", "Scanned: OK"},
        {"scr in wide mixed case", {}, {"a.scr", std::string("sCRe\0e\0N", 9)}, 23, "[Invalid SCR Vulnerability]", ""},
        {"scr in wide mixed case, long enough", {}, {"a.scr", std::string("sxCxRxexExNxxxx", 15)}, 0, "", "Scanned: OK"},
        {"scr word across a block edge", {}, {"a.scr", std::string(16384 - 3, 'x') + "Screen"}, 0, "", "Scanned: OK"},
        {"scr with only a near miss", {}, {"a.scr", "scree n Screex " + std::string(40, 's')}, 23,
         "[Invalid SCR Vulnerability]", ""},
        {"jpeg comment of length 1", {}, {"a.jpg", jpeg}, 23, "[Microsoft GDIPlus.DLL JPEG Vulnerability]",
         "[Microsoft GDIPlus.DLL JPEG Vulnerability]"},
        {"sound jpeg", {}, {"a.jpg", goodJpeg}, 0, "", "JPG scanned with no vulnerability detected"},
        {"jpeg bytes under another name", {}, {"a.dat", jpeg}, 23, "[Microsoft GDIPlus.DLL JPEG Vulnerability]", ""},
        {"exe hidden as txt", {"AAV_HIDDENEXE BOUNCE"}, {"a.txt", std::string("MZ\x90\x00", 4)}, 18, "",
         "Found an EXE posing as a non-EXE file!"},
        {"exe as exe", {"AAV_HIDDENEXE VIRUS"}, {"a.exe", std::string("MZ\x90\x00", 4)}, 0, "", "Found an EXE file"},
        {"bogus gif", {"AAV_BOGUSEXT VIRUS"}, {"a.gif", "PNG?"}, 23, "", "Found a bogus .gif file"},
        {"sound gif", {"AAV_BOGUSEXT VIRUS"}, {"a.gif", "GIF89a"}, 0, "", "Scanned: OK"},
        {"bat of plain text is bogus only", {"AAV_BOGUSEXT BOUNCE"}, {"a.bat", std::string(20, 'e')}, 18, "",
         "Found a bogus .bat file"},
        {"not a zip", {}, {"a.zip", "data"}, 23, "[Invalid ZIP Vulnerability]", "Invalid ZIP Vulnerability"},
        {"not a pif", {}, {"a.pif", "data"}, 23, "[Invalid PIF Vulnerability]", "Invalid PIF Vulnerability"},
        {"riff with zero size bytes", {"AAV_BOGUSEXT VIRUS"},
         {"a.wav", std::string("RIFF\0\0\0\0WAVEfmt ", 16) + std::string(40, 'w')}, 0, "", "Starting EXT check wav."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a new context and an empty log; otherwise a virus name or a log line of an
        // earlier row could satisfy this one.
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        DeleteFile(tmp.Join("vir.log"));
        Config(c.config);
        EXPECT_EQ(Scan(MessageWith({c.part})), c.result);
        EXPECT_EQ(ctx->virusName.view(), c.virusName);
        if (*c.logLine) {
            EXPECT_TRUE(Logged(c.logLine)) << Log();
        }
    }
}

TEST_F(AttachmentTest, BannedAndBouncedTextsAreCut) {
    Config({"BANNAME averyveryverylongname.exe"});
    EXPECT_EQ(Scan(MessageWith({{"averyveryverylongname.exe", "x"}})), 20);
    // The first ten characters of the name are kept.
    EXPECT_EQ(ctx->bannedExtText.view(), "averyveryv");
}

// Of the two attachments only the gif counts as a file. The text file was left out by rule, and
// the log must not report it as deleted.
TEST_F(AttachmentTest, SkippedFilesAreNotCountedAsMissing) {
    Config({"SKIPEXT txt", "ONACCESS ON"});
    EXPECT_EQ(Scan(MessageWith({{"notes.txt", "plain words"}, {"a.gif", "GIF89a"}})), 0);
    EXPECT_TRUE(Logged("Skipping file with txt extension."));
    EXPECT_FALSE(Logged("files were deleted"));
    EXPECT_EQ(ctx->fileCount, 1);
}

TEST_F(AttachmentTest, HtmlPrescan) {
    // "<SC" ends at byte 32767 and "RIPT>" follows, so the word is found only if the pre-scan
    // joins its blocks.
    std::string edge = std::string(32767 - 3, 'p') + "<SCRIPT>";
    std::string afterNul = std::string("<p>\0</p>", 8) + "<iframe src=x>";
    // The clean and the suspicious pages differ in what happens to the file, not in the result.
    // The last row makes sure that the start of a word at the very end of the text is not taken
    // for the whole word.
    struct Case {
        const char* what;
        std::string html;
        // The expected file count: 1 when the page stays for the scanner, 0 when the pre-scan
        // drops it.
        int kept;
    } cases[] = {
        {"clean", "<p>hello</p>", 0},
        {"word across a block edge", edge, 1},
        {"word after a NUL byte", afterNul, 1},
        {"path", "see C:\\boot.ini", 1},
        {"mixed case, bytes above 127 around it", "\xc9new aCTIVExobject()\xdd", 1},
        {"a word cut short at the end", "<p>x</p><EMBE", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        ctx->keepWorkFolder = 1;
        DeleteFile(tmp.Join("vir.log"));
        Config({"PRESCAN ON"});
        // Base64 carries the NUL and the bytes above 127 to the pre-scan unchanged.
        std::string m = "From: a@b\r\nTo: c@d\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n" + Base64(c.html);
        dataPath = tmp.Write("spool/D1234.eml", m);
        ctx->dataPath = dataPath;
        // Finding a dangerous word is no verdict: it only keeps the file for scanning, so 0 is
        // right in both cases.
        EXPECT_EQ(ScanMessageForViruses(*ctx, dataPath), 0);
        EXPECT_EQ(ctx->fileCount, c.kept);
        if (c.kept) {
            EXPECT_TRUE(Logged("Found potentially dangerous stuff in"));
            EXPECT_EQ(ctx->textOnlyState, 0);
        } else {
            EXPECT_TRUE(Logged("Skipping HTML prescanned file"));
            // This has to come before the next check, where two searches that both find nothing
            // would agree as well.
            EXPECT_NE(ctx->scanSummary.view().find("[Prescan OK]"), std::string::npos);
            // First and last occurrence are the same, so the mark was added once and not twice.
            EXPECT_EQ(ctx->scanSummary.view().find("[Prescan OK]"), ctx->scanSummary.view().rfind("[Prescan OK]"));
        }
        // The rows share one message name, so files left in the work folder would be there for the
        // next row.
        RemoveFolderTree(WorkDir());
    }
}

// Archives made by zip at test time.
class ZipTest : public ScanTest {
protected:
    // GTEST_SKIP in SetUp also keeps the test body from running, so the tests below need no check
    // for zip of their own.
    void SetUp() override {
        ScanTest::SetUp();
        if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
        tmp.Write("z/readme.txt", "read me\n");
        tmp.Write("z/tool.exe", std::string("MZ\x90\x00 tool", 9));
    }
    // Runs zip in the folder z and returns the archive's bytes. The "-" among the arguments sends
    // the archive to standard output, and the pipe to cat makes that output one zip cannot seek
    // in. The arguments go into the shell line unquoted, so they must hold no blanks or shell
    // characters.
    std::string Zip(const std::vector<std::string>& args) {
        // The second "sh" becomes $0 and the folder $1. As an argument of its own the folder can
        // be turned into a Linux path by RunTool, which would not happen inside the script's text.
        std::vector<std::string> argv = {"sh", "-c", "cd \"$1\" && zip -q " + Join(args) + " | cat > ../out.zip", "sh",
                                         tmp.Join("z")};
        RunTool(argv, "", tmp.Join("zip.out"));
        return ReadFileBytes(tmp.Join("out.zip"));
    }
    static std::string Join(const std::vector<std::string>& v) {
        std::string s;
        for (const auto& a : v) s += " " + a;
        return s;
    }
};

TEST_F(ZipTest, EntriesWithBannedExtensions) {
    // BANEXT alone does not reach into archives: BANZIPEXTS applies it to plain entries and
    // BANEZIPEXTS to encrypted ones. Encryption hides the contents of a ZIP entry but not its
    // name, so the extension can still be judged.
    struct Case {
        const char* what;
        std::vector<std::string> zipArgs;
        std::vector<std::string> config;
        int result;
        const char* banned;
    } cases[] = {
        {"exe entry", {"-", "readme.txt", "tool.exe"}, {"BANEXT exe", "BANZIPEXTS ON"}, 20, "ZIP-exe"},
        {"not looked into", {"-", "readme.txt", "tool.exe"}, {"BANEXT exe"}, 0, ""},
        {"encrypted entry needs BANEZIPEXTS", {"-e", "-P", "pw", "-", "readme.txt", "tool.exe"},
         {"BANEXT exe", "BANZIPEXTS ON"}, 0, ""},
        {"encrypted exe entry", {"-e", "-P", "pw", "-", "readme.txt", "tool.exe"}, {"BANEXT exe", "BANEZIPEXTS ON"}, 20,
         "ZIP-exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        Config(c.config);
        std::string zip = Zip(c.zipArgs);
        // A local file header alone takes 30 bytes. Without this check a failed zip run would pass
        // the rows that expect 0.
        ASSERT_GT(zip.size(), 30u);
        EXPECT_EQ(Scan(MessageWith({{"files.zip", zip}})), c.result);
        EXPECT_EQ(ctx->bannedExtText.view(), c.banned);
    }
}

TEST_F(ZipTest, StreamedZipSecondEntryIsChecked) {
    // Written to a pipe, zip puts the sizes behind the data (flag bit 3).
    std::string zip = Zip({"-", "readme.txt", "tool.exe"});
    // Byte 6 is the low byte of the flags in the first local header, and 8 is bit 3.
    ASSERT_TRUE(zip[6] & 8) << "zip did not stream";
    Config({"BANEXT exe", "BANZIPEXTS ON"});
    // The exe is the second entry, so it is banned only if the walk finds out where the first one
    // ends although its header does not give the size.
    EXPECT_EQ(Scan(MessageWith({{"files.zip", zip}})), 20);
    EXPECT_TRUE(Logged("tool.exe ["));
    EXPECT_TRUE(Logged("Banning .ZIP file with exe extension."));
}

// The central directory of a streamed ZIP is looked for in the last 65557
// bytes: an end record followed by the longest comment (65535 bytes) is
// found; one byte more after it and the streamed entry's size is unknown.
TEST_F(ZipTest, StreamedZipCentralDirectoryAtTheEndOfItsSearch) {
    std::string zip = Zip({"-", "readme.txt", "tool.exe"});
    ASSERT_TRUE(zip[6] & 8) << "zip did not stream";
    // An end record without a comment is 22 bytes long, so its signature must stand exactly that
    // far from the end. The two bytes changed below are the comment's length only if this holds.
    ASSERT_EQ(zip.compare(zip.size() - 22, 4, "PK\x05\x06"), 0) << "zip wrote a comment";
    // The comment length is the record's last field; FF FF makes it 65535, the most it can hold.
    zip[zip.size() - 2] = '\xff';
    zip[zip.size() - 1] = '\xff';
    zip += std::string(65535, 'c');
    // 22 bytes of record and 65535 of comment make 65557. If the constant changes, this fails
    // before the rows below mislead.
    ASSERT_EQ(static_cast<std::int64_t>(zip.size()) - static_cast<std::int64_t>(zip.rfind("PK\x05\x06")), kZipTailSearch);
    // With the extra "x" the record starts 65558 bytes before the end, just outside the search.
    // The walk then cannot get past readme.txt, and the exe goes unseen.
    for (const std::string& bytes : {zip, zip + "x"}) {
        const bool found = bytes.size() == zip.size();
        SCOPED_TRACE(found);
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        Config({"BANEXT exe", "BANZIPEXTS ON"});
        EXPECT_EQ(Scan(MessageWith({{"files.zip", bytes}})), found ? 20 : 0);
        EXPECT_EQ(ctx->bannedExtText.view(), found ? "ZIP-exe" : "");
    }
}

TEST_F(ZipTest, EncryptedArchiveIsBannedUnlessAllowed) {
    // The archive holds only a text file, so the ban can come only from EZIP, which stands for
    // encrypted archives as such and not for a file extension.
    std::string zip = Zip({"-e", "-P", "pw", "-", "readme.txt"});
    ctx->recipCount = 1;
    ctx->recips[0].address = "b@local.test";
    ctx->sender = "a@remote.test";
    Config({"BANEXT EZIP", "BANEZIPEXTS ON"});
    EXPECT_EQ(Scan(MessageWith({{"secret.zip", zip}})), 20);
    EXPECT_EQ(ctx->virusName.view(), "[Encrypted archive file]");
    EXPECT_EQ(ctx->bannedExtText.view(), "EZIP");
    EXPECT_TRUE(ctx->archiveEncrypted);

    // The first rule names the recipient's domain, the second the sender's whole address; either
    // one must lift the ban.
    for (const char* allow : {"ALLOWEZIPTO local.test", "ALLOWEZIPFROM a@remote.test"}) {
        SCOPED_TRACE(allow);
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        // The new context has lost the recipient and the sender, and the two rules have nothing to
        // match without them.
        ctx->recipCount = 1;
        ctx->recips[0].address = "b@local.test";
        ctx->sender = "a@remote.test";
        Config({"BANEXT EZIP", "BANEZIPEXTS ON", allow});
        EXPECT_EQ(Scan(MessageWith({{"secret.zip", zip}})), 0);
        EXPECT_TRUE(Logged("Not checking for EZip"));
    }
}

TEST_F(ZipTest, DamagedHeadersEndTheWalk) {
    std::string zip = Zip({"-", "readme.txt", "tool.exe"});
    Config({"BANEXT exe", "BANZIPEXTS ON"});
    // Forty bytes are the 30 of the header and the ten of "readme.txt", so the first row ends
    // right behind the name. In each row the walk must stop by itself and still write its closing
    // log line.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"truncated", zip.substr(0, 40)},
        {"size pointing backwards wraps nowhere", [&] {
             std::string z = zip;
             z[6] = 0;  // no data descriptor: the size field is believed
             // Bytes 18 to 21 hold the packed size. FFFFFFFF read as a signed number is -1, and a
             // walk that added it would step backwards.
             z[18] = z[19] = z[20] = z[21] = '\xff';
             return z;
         }()},
        {"name length past the end", [&] {
             // Only the header is left, while its name length claims 65535 more bytes.
             std::string z = zip.substr(0, 30);
             z[26] = z[27] = '\xff';
             return z;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = tmp.Write("damaged.zip", c.bytes);
        EXPECT_EQ(CheckZipEntries(*ctx, path), 0);
        EXPECT_TRUE(Logged("Done with .ZIP check"));
    }
}

// A RAR 4 archive written block by block.
std::string RarFile(const std::vector<std::pair<std::string, int>>& entries, bool encryptedNames = false) {
    // RAR stores its numbers low byte first: 0x8004 is written as 04 80.
    auto le16 = [](std::string& s, unsigned v) {
        s += static_cast<char>(v & 0xff);
        s += static_cast<char>((v >> 8) & 0xff);
    };
    auto le32 = [&](std::string& s, unsigned v) {
        le16(s, v & 0xffff);
        le16(s, v >> 16);
    };
    std::string r("Rar!\x1a\x07\x00", 7);
    std::string main = "\x00\x00\x73";
    // Each block starts with two checksum bytes, a type, two bytes of flags and two of header
    // size. The checksums stay zero, so these tests work only as long as the walk does not verify
    // them.
    main = std::string("\x00\x00\x73", 3);
    // 0x80 marks an archive whose block headers, and with them the file names, are encrypted.
    le16(main, encryptedNames ? 0x80 : 0);
    // Seven common bytes and the six reserved ones added below.
    le16(main, 13);
    main += std::string(6, '\0');
    r += main;
    for (const auto& [name, flags] : entries) {
        std::string data = "packed-bytes";
        std::string h(std::string("\x00\x00\x74", 3));
        // 0x8000 says that data follows the header, its length in the next field; the walk must
        // skip it to reach the next block. The caller's 4 marks an encrypted entry.
        le16(h, 0x8000 | flags);
        // Seven common bytes, 25 of file fields and the name: "setup.exe" gives 41. With the 12
        // bytes of data the next block starts 53 bytes further on.
        le16(h, 32 + name.size());
        le32(h, data.size());
        le32(h, 100);
        h += '\x02';
        le32(h, 0);
        le32(h, 0);
        h += '\x1d';
        h += '\x30';
        le16(h, name.size());
        le32(h, 0x20);
        r += h + name + data;
    }
    std::string end(std::string("\x00\x00\x7b", 3));
    le16(end, 0x4000);
    le16(end, 7);
    return r + end;
}

TEST_F(AttachmentTest, RarEntries) {
    // The same entry with flag 4 is banned under BANEZIPEXTS and passes under BANZIPEXTS. With
    // encrypted names there is no entry to judge, so the ban comes from the main header and the
    // banned text stays empty.
    struct Case {
        const char* what;
        std::string rar;
        std::vector<std::string> config;
        int result;
        const char* banned;
        const char* logLine;
    } cases[] = {
        {"banned entry", RarFile({{"notes.txt", 0}, {"setup.exe", 0}}), {"BANEXT exe", "BANZIPEXTS ON"}, 20, "RAR-exe",
         "Banning .RAR file with exe extension."},
        {"encrypted entry", RarFile({{"setup.exe", 4}}), {"BANEXT exe", "BANEZIPEXTS ON"}, 20, "RAR-exe",
         "Banning .RAR file with encrypted exe extension."},
        {"encrypted entry, plain rule only", RarFile({{"setup.exe", 4}}), {"BANEXT exe", "BANZIPEXTS ON"}, 0, "",
         "Found encrypted .RAR file"},
        {"encrypted names", RarFile({}, true), {"BANEXT anything", "BANEZIPEXTS ON"}, 20, "",
         "Banning encrypted Fiel name in .RAR "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        DeleteFile(tmp.Join("vir.log"));
        Config(c.config);
        EXPECT_EQ(Scan(MessageWith({{"files.rar", c.rar}})), c.result);
        EXPECT_EQ(ctx->bannedExtText.view(), c.banned);
        EXPECT_TRUE(Logged(c.logLine)) << Log();
    }
}

TEST_F(AttachmentTest, RealRarArchiveIsWalked) {
    // An archive from a real RAR program, as a check on RarFile, which could share a wrong idea of
    // the format with the code it tests.
    const std::string path = HostSystemPath("/usr/share/doc/afl++-doc/afl/testcases/archives/common/rar/small_archive.rar");
    if (!FileExists(path)) GTEST_SKIP() << "afl++-doc is not installed";
    Config({"BANEXT exe", "BANZIPEXTS ON"});
    EXPECT_EQ(CheckRarEntries(*ctx, path), 0);
    // 74 is the type of a file header, the same that RarFile writes, so the walk got past the main
    // header.
    EXPECT_TRUE(Logged("type=74"));
    EXPECT_TRUE(Logged("Processed loc"));
}

}  // namespace

namespace {

// Windows stores a file without the dots and blanks its name ends in, so
// each of these reaches a recipient's disk as an exe.
TEST_F(AttachmentTest, NamesEndingInDotsAndBlanksKeepTheirExtension) {
    const char* names[] = {"x.exe.", "x.exe..", "y.exe. .", "z.exe  "};
    // One line of data, the line of length zero (a backquote) and the end line, which together
    // complete a uuencoded file.
    std::string uuBody = "#86)C\r\n`\r\nend\r\n";
    for (const char* name : names) {
        // The name reaches the check by three routes: a MIME header, a uuencode "begin" line and a
        // RAR header. Each has to drop the dots and blanks at the end before it looks for the
        // extension.
        struct Form {
            const char* what;
            std::string message;
            const char* banned;
        } forms[] = {
            {"MIME part", MessageWith({{name, "MZ\x90"}}), "exe"},
            {"uuencoded", std::string("From: a@b\r\nSubject: t\r\n\r\nbegin 644 ") + name + "\r\n" + uuBody, "exe"},
            {"RAR entry", MessageWith({{"files.rar", RarFile({{name, 0}})}}), "RAR-exe"},
        };
        for (const auto& f : forms) {
            SCOPED_TRACE(std::string(f.what) + " named [" + name + "]");
            ctx = std::make_unique<MessageContext>();
            ctx->virusLogPath = tmp.Join("vir.log");
            ctx->virusLogLevel = 100;
            DeleteFile(tmp.Join("vir.log"));
            Config({"BANEXT exe", "BANZIPEXTS ON"});
            EXPECT_EQ(Scan(f.message), 20) << Log();
            EXPECT_EQ(ctx->bannedExtText.view(), f.banned);
        }
    }
}

}  // namespace
