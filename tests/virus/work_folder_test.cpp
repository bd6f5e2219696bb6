// The work folder keeps part files in memory when no scanner reads them:
// real messages must come out of the scan exactly as when every part is a
// file that a scanner reads, the scanner must still get every file, and
// nothing may be left behind.
#include <chrono>
#include <filesystem>
#include <sstream>

#include "scan_test_util.h"
#include "virus/work_folder.h"
#include "support/paths.h"

namespace {

// The main test runs each message twice, first with the parts in memory and then with a scanner
// set, turns both results into text with Outcome and compares the texts. Further tests squeeze the
// memory budget, watch the spool folder or use WorkFolder and PartFile directly. Those last ones
// must point ctx->workFolder at their folder object before opening a file and clear the pointer
// before that object goes away. Fresh has to come before each scan, because Outcome takes in the
// whole log.
const std::string kClamDir = HostSystemPath("/usr/share/clamav-testfiles");
const std::string kPythonDir = HostSystemPath("/usr/lib/python3.11/test/test_email/data");

// Everything the scan leaves in the message record, and the files the
// deletion pass found.
std::string Outcome(const MessageContext& c, int result, const std::string& log) {
    // Puts everything into one text instead of comparing field by field, so a failed comparison
    // shows the line that differs.
    std::ostringstream o;
    o << "result " << result << " name [" << c.virusName.view() << "] file [" << c.virusAttachment.view() << "] ban ["
      << c.bannedExtText.view() << "] bounce [" << c.bouncedExtText.view() << "] summary [" << c.scanSummary.view()
      << "]\nparts " << c.attachmentCount << " files " << c.fileCount << " uu " << c.uuSegments << "/" << c.uuBytes
      << " binhex " << c.binhexSegments << "/" << c.binhexBytes << " mime " << c.mimeBytes << " text "
      << c.textOnlyState << " enc " << c.archiveEncrypted << c.archiveNamesEncrypted << "\n";
    // The bound includes attachmentCount itself, so the record just behind the last one counted is
    // compared too; the second condition keeps that within the table.
    for (int i = 0; i <= c.attachmentCount && i < kMaxPartRecords; ++i) {
        const PartRecord& p = c.virusTables->parts[i];
        o << i << ": " << p.encoding.view() << " | " << p.contentType.view() << " | " << p.mimeName.view() << " | "
          << p.tempPath.view() << " | " << p.extension.view() << " | " << p.fileSize << " | " << p.checksum << " | "
          << p.firstBytesTaken << " ";
        // The switch back to decimal after each byte matters, since the stream would otherwise
        // print the numbers of the following records in hex.
        for (unsigned char b : p.firstBytes) o << std::hex << static_cast<int>(b) << std::dec << ".";
        o << "\n";
    }
    for (int i = 0; i <= c.fileCount && i < kMaxExtractedFiles; ++i) o << "f" << i << " " << c.virusTables->fileNames[i].view() << "\n";
    // The log, without the time at the start of each line and without the
    // lines of the scanner run itself.
    static const char* const kScannerLines[] = {"Starting scanner #", "Scanner to start immediately",
                                                "Virus Scanner Started", "Scanning Time:", "reports exit code", "fp=",
                                                "Setting Scan File", "Scanning files ("};
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // The time takes up the first 24 characters of a log line. Shorter lines are kept whole,
        // as substr would throw if the start lay past the end.
        std::string text = line.size() > 24 ? line.substr(24) : line;
        bool skip = false;
        // These lines come from running a scanner, so they can turn up in one of the two logs only
        // and would make every comparison fail.
        for (const char* s : kScannerLines) skip = skip || text.find(s) != std::string::npos;
        if (!skip) o << text << "\n";
    }
    return o.str();
}

struct Message {
    std::string what;
    std::string text;
};

// Real messages and real files that nobody here wrote: Python's email test
// data, and ClamAV's test files as whole messages and as attachments.
std::vector<Message> RealMessages() {
    // One file can give several messages: itself as a message if it is a mailbox, always as an
    // attachment, and again inside the text if it is BinHex or uuencoded. Files that cannot be
    // read are left out, so the caller has to check how many messages came back.
    std::vector<Message> out;
    for (const std::string& name : ListFiles(kPythonDir, "msg_*.txt")) {
        std::string text;
        if (ReadWholeFile(JoinPath(kPythonDir, name), text)) out.push_back({name, CrLf(text)});
    }
    for (const std::string& name : ListFiles(kClamDir, "*")) {
        std::string data;
        // 4u << 20 is 4,194,304 bytes; larger files are passed over.
        if (!ReadWholeFile(JoinPath(kClamDir, name), data) || data.size() > (4u << 20)) continue;
        if (name == "clam.mail" || name.find(".mbox.") != std::string::npos) out.push_back({name, CrLf(data)});
        out.push_back({name + " attached", MessageWith({{name, data}, {"page.html", "<p>hi</p>", "text/html"}})});
        // BinHex and uuencoded files are found in the text itself.
        if (name.find("binhex") != std::string::npos || name.find(".uu") != std::string::npos)
            out.push_back({name + " inline", "From: a@b\r\nSubject: t\r\n\r\n" + CrLf(data)});
        if (name == "clam.tnef")
            out.push_back({name + " as winmail.dat", MessageWith({{"winmail.dat", data, "application/ms-tnef"}})});
    }
    return out;
}

class WorkFolderTest : public ScanTest {
protected:
    // Config works on the current context, so it has to come after the new one is made. The
    // settings turn on extension, archive and CLSID checks so that the scans have more outcomes to
    // compare.
    void Fresh() {
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        ctx->sleepMs = 0;
        DeleteFile(tmp.Join("vir.log"));
        Config({"PRESCAN ON", "BANZIPEXTS ON", "BANEZIPEXTS ON", "BANEXT vbs", "BANEXT exe", "SKIPEXT txt", "BOGUSEXTACTION 1",
                "HIDDENEXEACTION 1", "BANCLSID ON"});
    }
    std::string ScanOutcome(const std::string& message) {
        int r = Scan(message);
        return Outcome(*ctx, r, Log());
    }
};

// Gives -1 when the time cannot be read. The count starts at the epoch of the file clock, so it is
// good for comparing with another value from here and not as a calendar time.
std::int64_t ModifiedNs(const std::string& path) {
    std::error_code ec;
    auto t = std::filesystem::last_write_time(path, ec);
    if (ec) return -1;
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

TEST_F(WorkFolderTest, PartsInMemoryGiveWhatAScannedFolderGives) {
    std::vector<Message> messages = RealMessages();
    if (messages.size() < 60) GTEST_SKIP() << "clamav-testfiles or libpython3.11-testsuite missing";
    // Names that Windows stores without their trailing dots and blanks.
    messages.push_back({"names ending in dots and blanks",
                        MessageWith({{"x.exe.", "MZ\x90"}, {"notes ", "text"}, {"y.exe. .", "MZ"}})});
    std::string listing = tmp.Join("listing.txt");
    // The stub lists the folder it is given into a file outside that folder, so the listing does
    // not show up among the names it records.
    std::string scanner = StubProgram(tmp.path(), "lister", "list $1 " + listing + "\n");
    int scanned = 0;
    for (const Message& m : messages) {
        SCOPED_TRACE(m.what);
        Fresh();
        std::string inMemory = ScanOutcome(m.text);
        EXPECT_FALSE(FolderExists(WorkDir()));
        // Saved now because the next Fresh destroys the context that holds it.
        int files = ctx->fileCount;

        Fresh();
        Config({"SCANFILE1 " + scanner});
        // Without this, a scanner that failed to start would leave the listing of the message
        // before it to be compared.
        DeleteFile(listing);
        std::string onDisk = ScanOutcome(m.text);
        EXPECT_EQ(inMemory, onDisk);
        EXPECT_FALSE(FolderExists(WorkDir()));
        if (files < 1) continue;
        // The scanner saw every file that the deletion pass then removed.
        std::string seen, deleted;
        ReadWholeFile(listing, seen);
        std::istringstream lines(Log());
        for (std::string line; std::getline(lines, line);) {
            std::size_t at = line.find("Deleted " + JoinPath(WorkDir(), ""));
            if (at == std::string::npos) continue;
            // "Deleted " is eight characters and the separator behind the folder is the ninth, so
            // the name starts at 9 plus the folder's length. One dot is taken off the end below
            // and no more, because a file without extension has a name ending in a dot: "1.." in
            // the log is the file "1.".
            std::string name = line.substr(at + 9 + WorkDir().size());
            if (!name.empty() && name.back() == '\r') name.pop_back();
            if (!name.empty()) name.pop_back();  // the line's final "."
            deleted += name + "\n";
        }
        // The names are compared in order too, so the deletion pass must go through the files in
        // the order the scanner's listing has them.
        EXPECT_EQ(seen, deleted);
        ++scanned;
    }
    // Messages without files skip the comparison, and this makes sure that it was really done for
    // enough of them.
    EXPECT_GT(scanned, 40);
}

TEST_F(WorkFolderTest, PartsPastTheMemoryBudgetGoToDiskAndAreRemoved) {
    std::string big = RandomBytes(300000, 7);
    std::string zip;
    ReadWholeFile(JoinPath(kClamDir, "clam.zip"), zip);
    std::string message = MessageWith({{"big.bin", big}, {"b.bat", "echo hi\r\n"}, {"c.zip", zip}, {"d.jpg", big}});
    Fresh();
    std::string unlimited = ScanOutcome(message);
    Fresh();
    // Each of the two big attachments has 300000 bytes and cannot fit into 100000, while the small
    // ones can, so files in memory and on disk meet in one scan. The outcome must not show which
    // was which.
    ctx->workMemoryLimit = 100000;
    std::string spilled = ScanOutcome(message);
    EXPECT_EQ(unlimited, spilled);
    EXPECT_EQ(FileSize(tmp.Join("spool/D1234.eml")), static_cast<std::int64_t>(message.size()));
    EXPECT_FALSE(FolderExists(WorkDir()));
    EXPECT_EQ(ListFiles(tmp.Join("spool"), "*"), std::vector<std::string>{"D1234.eml"});
}

TEST_F(WorkFolderTest, NoFolderIsMadeWhenNothingNeedsTheFiles) {
    std::string message = MessageWith({{"a.gif", "GIF89a"}, {"b.pdf", "%PDF-1.4"}, {"x.txt", "skipped"}});
    tmp.Write("spool/other.eml", "x");
    Fresh();
    // The message is written before the time is taken, because adding a file to the spool folder
    // changes that folder's time as well.
    dataPath = tmp.Write("spool/D1234.eml", message);
    std::int64_t before = ModifiedNs(tmp.Join("spool"));
    ctx->dataPath = dataPath;
    EXPECT_EQ(ScanMessageForViruses(*ctx, dataPath), 0);
    // The text file is left out by SKIPEXT txt, so two of the three attachments count as files.
    EXPECT_EQ(ctx->fileCount, 2);
    // Making and removing the folder would have changed its parent.
    EXPECT_EQ(ModifiedNs(tmp.Join("spool")), before);
    EXPECT_TRUE(Logged("Deleted " + JoinPath(WorkDir(), "0.gif.")));
    EXPECT_FALSE(Logged("files were deleted"));
}

TEST_F(WorkFolderTest, FilesInMemoryAreReadAcrossTheirBlocks) {
    // A JPEG whose comment header of length 1 (the GDI+ fault) stands
    // across the first 64 KiB of the file.
    std::string jpeg = "\xff\xd8\xff\xe0";
    // 65530 is 0xFFFA, stored high byte first. The length includes its own two bytes, so 65528
    // bytes of filling follow.
    jpeg += static_cast<char>(65530 >> 8);
    jpeg += static_cast<char>(65530 & 0xff);
    jpeg += std::string(65528, 'j');
    jpeg += std::string("\xff\xfe\x00\x01", 4) + std::string(100, 'k');
    // 4 + 2 + 65528 = 65534, so the marker takes the last two bytes before 65536 and its length
    // the first two after it. A check that looked at each block by itself would miss the pair.
    ASSERT_EQ(jpeg.find(std::string("\xff\xfe\x00\x01", 4)), 65534u);
    Fresh();
    EXPECT_EQ(Scan(MessageWith({{"photo.jpg", jpeg}})), kScanVirus);
    EXPECT_EQ(ctx->virusName.view(), "[Microsoft GDIPlus.DLL JPEG Vulnerability]");
    EXPECT_FALSE(FolderExists(WorkDir()));
}

// Bytes written in place (Reserve, then Commit) give the file that Write
// gives: pieces of every size up to the slack, across block ends, mixed
// with writes; and past the budget the file moves to disk whole.
TEST_F(WorkFolderTest, BytesWrittenInPlaceMakeTheSameFileAsWrites) {
    const std::string data = RandomBytes(3 * WorkFolder::kBlockSize + 12345, 11);
    // The first budget holds the whole file in memory; the second is meant to be passed while the
    // file is being written, so bytes already stored have to move with it.
    for (std::int64_t budget : {std::int64_t{1} << 30, std::int64_t{100000}}) {
        SCOPED_TRACE(budget);
        Fresh();
        const std::string dir = JoinPath(tmp.Join("spool"), "D9.vir") + kPathSeparator;
        WorkFolder folder(*ctx, dir, false, budget);
        ctx->workFolder = &folder;
        ::PartFile f(*ctx);
        ASSERT_TRUE(f.Open(dir + "0.bin", FileMode::CreateNew));
        std::uint32_t seed = 5;
        std::size_t at = 0;
        while (at < data.size()) {
            seed = seed * 1103515245u + 12345u;
            // Gives a size from 1 to kBlockSlack, cut to what is left of the data. The seed is
            // fixed, so each run and both budgets use the same series of sizes.
            std::size_t n = std::min<std::size_t>(data.size() - at, (seed >> 8) % WorkFolder::kBlockSlack + 1);
            // When the low two bits of the seed are zero the piece goes through Write instead; the
            // same happens when Reserve gives no place, so a null pointer is no failure here.
            if (unsigned char* place = (seed & 3) ? f.Reserve(WorkFolder::kBlockSlack) : nullptr) {
                std::memcpy(place, data.data() + at, n);
                // What lies behind the bytes counted is not part of the file.
                std::memset(place + n, 'x', WorkFolder::kBlockSlack - n);
                ASSERT_TRUE(f.Commit(n));
            } else {
                ASSERT_TRUE(f.Write(data.data() + at, n));
            }
            at += n;
        }
        EXPECT_EQ(f.Size(), static_cast<std::int64_t>(data.size()));
        f.Close();
        ::PartFile in(*ctx);
        ASSERT_TRUE(in.Open(dir + "0.bin", FileMode::Read));
        // Ten bytes more than the data are asked for, so a file that came out too long would be
        // noticed.
        std::string back(data.size() + 10, '\0');
        back.resize(static_cast<std::size_t>(in.Read(back.data(), back.size())));
        EXPECT_TRUE(back == data);
        EXPECT_EQ(FileExists(dir + "0.bin"), budget < static_cast<std::int64_t>(data.size()));
        in.Close();
        folder.Remove(dir + "0.bin");
        // Cleared while the folder object is still alive, since ctx outlasts it and would keep a
        // pointer to a destroyed object.
        ctx->workFolder = nullptr;
        RemoveFolderTree(dir.substr(0, dir.size() - 1));
    }
}

TEST_F(WorkFolderTest, FilesInMemoryBecomeRealFilesWhenAScannerComesLate) {
    // The built-in engine may come up while a message is being walked.
    Fresh();
    std::string dir = WorkDir() + "/";
    WorkFolder files(*ctx, dir, false, 1 << 20);
    ctx->workFolder = &files;
    std::string big = RandomBytes(200000, 3);
    {
        ::PartFile a(*ctx), b(*ctx);
        ASSERT_TRUE(a.Open(dir + "0.exe", FileMode::CreateNew));
        ASSERT_TRUE(a.Write(big.data(), big.size()));
        ASSERT_TRUE(b.Open(dir + "1.", FileMode::CreateNew));
        // The second file is still open and has no bytes yet, but its name is taken: CreateNew
        // must refuse it in memory just as it would on disk.
        EXPECT_FALSE(::PartFile(*ctx).Open(dir + "1.", FileMode::CreateNew));
    }
    EXPECT_FALSE(FolderExists(WorkDir()));
    EXPECT_TRUE(SameFileNames(ListWorkFiles(*ctx, dir), {"0.exe", "1."}));
    EXPECT_EQ(files.Materialize(), 1);
    EXPECT_EQ(ReadFileBytes(dir + "0.exe"), big);
    // A file that nothing was written to must be made on disk as well, or the scanner would see
    // fewer files than the message has.
    EXPECT_EQ(FileSize(dir + "1."), 0);
    EXPECT_TRUE(DeleteWorkFile(*ctx, dir + "1."));
    EXPECT_EQ(ListWorkFiles(*ctx, dir), std::vector<std::string>{"0.exe"});
    ctx->workFolder = nullptr;
    RemoveFolderTree(WorkDir());
}

TEST_F(WorkFolderTest, TheTemporaryFolderIsMadeOrFailsTheScanAsBefore) {
    std::string scanner = StubProgram(tmp.path(), "ok", "exit 0\n");
    // A plain file stands where the temporary folder should be, so no folder can be made below it
    // and the scan has to report kScanNotPrepared, even when the parts would have stayed in
    // memory.
    tmp.Write("plain-file", "x");
    for (bool withScanner : {false, true}) {
        SCOPED_TRACE(withScanner ? "with a scanner" : "in memory");
        Fresh();
        ctx->tempDir = tmp.Join("plain-file");
        if (withScanner) Config({"SCANFILE1 " + scanner});
        EXPECT_EQ(Scan(MessageWith({{"a.gif", "GIF89a"}})), kScanNotPrepared);
        EXPECT_TRUE(Logged("creating temp directory " + tmp.Join("plain-file/D1234.vir.")));

        Fresh();
        // Neither of the two levels exists yet, and each round uses its own name so that the
        // second does not find the folder the first one made. The temporary folder stays after the
        // scan while the message's own folder below it goes.
        std::string missing = tmp.Join(withScanner ? "new1/temp" : "new2/temp");
        ctx->tempDir = missing;
        if (withScanner) Config({"SCANFILE1 " + scanner});
        EXPECT_EQ(Scan(MessageWith({{"a.gif", "GIF89a"}})), 0);
        EXPECT_TRUE(FolderExists(missing));
        EXPECT_FALSE(FolderExists(JoinPath(missing, "D1234.vir")));
    }
}

}  // namespace
