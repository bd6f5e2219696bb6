// The scanner chain with stand-in scanners (support/programs.h: StubProgram)
// and with the real ClamAV command-line scanner.

#include <functional>

#include "scan_test_util.h"
#include "support/posix_tools.h"

namespace {

// Drives the scanner chain from configuration lines and checks the number that comes back, the log
// text and the traces the scanner programs leave. A test puts a SCANFILE line and its companions
// on the current context, builds a message and scans it; stub programs write what they saw into
// the test's temporary folder, where it is read back. In the results expected here 0 is a pass, 23
// a virus, 10 a scanner that failed and 19 one that could not be started. The later fixtures
// extend the first, putting clamscan and then a clamd daemon in place of the stubs.
const std::vector<TestPart> kThreeGifs = {{"a.gif", "GIF89a one"}, {"b.gif", "GIF89a two"}, {"c.gif", "GIF89a three"}};

class ScannerTest : public ScanTest {
protected:
    std::string Stub(const std::string& name, const std::string& body) { return StubProgram(tmp.path(), name, body); }
    // Counts line ends, one for each start of a stub that has Mark() in its body, so repeated
    // tries show up too. A stub that never ran leaves no file, and the tests expect 0 for that.
    int Runs(const std::string& file = "runs") {
        std::string s = tmp.Read(file);
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }
    // Has to stand before the stub's exit command. It brings its own line end, so the next command
    // can be joined straight on.
    std::string Mark(const std::string& file = "runs") { return "append " + tmp.Join(file) + " run\n"; }
    // A new record for the next message, logging everything to an empty log.
    void NewMessage() {
        // Settings go with the context: Config adds to what the current one holds, so it has to be
        // called after this, not before.
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        // Lines left by an earlier case could otherwise satisfy the next case's Logged checks.
        DeleteFile(tmp.Join("vir.log"));
    }
};

TEST_F(ScannerTest, NoFilesNoScanners) {
    // The stub is able to run and would leave a mark, so a count of 0 shows that it was not
    // started, not that it failed.
    std::string stub = Stub("scan", Mark() + "exit 0\n");
    Config({"SCANFILE1 " + stub});
    EXPECT_EQ(Scan(MessageWith({})), 0);
    EXPECT_TRUE(Logged("Not starting scanner since no files to scan."));
    EXPECT_FALSE(Logged("Scanned: OK"));
    EXPECT_FALSE(Logged("rsp3"));
    EXPECT_EQ(Runs(), 0);
}

TEST_F(ScannerTest, ExitCodes) {
    // The runs column tells a settled answer from a retried one. Exit codes 13 and 3 are listed,
    // so one run decides; code 2 is neither 0 nor listed, so the scanner is started five times
    // before the scan gives up with 10.
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> config;
        int result;
        int runs;
        const char* logLine;
    } cases[] = {
        {"clean", "exit 0\n", {}, 0, 1, "Scanned: OK"},
        {"virus code", "exit 13\n", {"VIRUSCODE1 13"}, 23, 1, "Scanner #1 detected a virus"},
        {"ok code", "exit 3\n", {"OKCODE1 3"}, 0, 1, "Scanner 1 reported error code #3, which is listed as OK"},
        {"unlisted code five times", "exit 2\n", {"VIRUSCODE1 13"}, 10, 5, "Error 2 in virus scanner 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NewMessage();
        // Stubs append to this file: without the delete the second case would count 2 runs instead
        // of 1.
        DeleteFile(tmp.Join("runs"));
        std::string stub = Stub("scan", Mark() + c.body);
        Config({"SCANFILE1 " + stub});
        // Adds to the SCANFILE1 line set just above. For the "clean" case the list is empty, so
        // exit code 0 has to count as a pass with no codes configured.
        Config(c.config);
        EXPECT_EQ(Scan(MessageWith(kThreeGifs)), c.result);
        EXPECT_EQ(Runs(), c.runs);
        EXPECT_TRUE(Logged(c.logLine)) << Log();
        // The scanned files are gone afterwards.
        EXPECT_TRUE(ListFiles(WorkDir(), "*").empty());
    }
}

TEST_F(ScannerTest, MissingScanner) {
    Config({"SCANFILE1 " + tmp.Join("no-such-scanner")});
    EXPECT_EQ(Scan(MessageWith(kThreeGifs)), 19);
    EXPECT_TRUE(Logged("Your virus scanner DOES NOT EXIST (at " + tmp.Join("no-such-scanner")));

    NewMessage();
    // The same missing path now gives 0 instead of 19, and no complaint in the log: with ONACCESS
    // ON the scan does not depend on this program.
    Config({"SCANFILE1 " + tmp.Join("no-such-scanner"), "ONACCESS ON"});
    EXPECT_EQ(Scan(MessageWith(kThreeGifs)), 0);
    EXPECT_FALSE(Logged("DOES NOT EXIST"));
}

// The reason logged for a scanner that cannot be started is the start's
// own, whatever file call failed before it on this thread.
TEST_F(ScannerTest, StartErrorIsTheStartsOwn) {
    const std::string plain = tmp.Write("plain-file", "not a program\n");
    // The name has to exist beforehand, so that the move onto it fails and leaves "plain-file"
    // where it is.
    tmp.Write("taken", "x");
    struct Case {
        const char* what;
        std::string scanner;
        // Leaves behind an error of the other kind than the scanner's own. Were the reason taken
        // from that stale error, the existing file would be logged as missing and the missing
        // scanner as merely not starting.
        std::function<void()> earlierFailure;
        bool missing;
    } cases[] = {
        {"a file that is no program, after a missing file", plain, [&] { DeleteFile(tmp.Join("no-such-file")); },
         false},
        {"a missing scanner, after a name that was taken", tmp.Join("no-such-scanner"),
         [&] { MoveFileNoReplace(plain, tmp.Join("taken")); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NewMessage();
        Config({"SCANFILE1 " + c.scanner});
        // Comes last before the scan, so that its error is the most recent one when the scan
        // begins.
        c.earlierFailure();
        EXPECT_EQ(Scan(MessageWith(kThreeGifs)), 19);
        EXPECT_EQ(Logged("Your virus scanner DOES NOT EXIST (at " + c.scanner), c.missing) << Log();
        EXPECT_EQ(Logged("starting scanner [" + c.scanner), !c.missing) << Log();
    }
}

TEST_F(ScannerTest, WorkFolderIsOneArgumentAndStdinIsEmpty) {
    // Each record is deleted before it is written, so the second round cannot pass on what the
    // first one left.
    std::string stub = Stub("scan", "delete " + tmp.Join("args") + "\nargs " + tmp.Join("args") + "\ndelete " +
                                        tmp.Join("stdin") + "\nstdin " + tmp.Join("stdin") + "\nexit 0\n");
    // With no arguments configured, the work folder is added as the only one. With
    // %BRELLUMSCANDIR% in the command, the folder is put in its place and nothing is added at the
    // end.
    for (const char* command : {"", " --dir=%BRELLUMSCANDIR% -v"}) {
        SCOPED_TRACE(command);
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        Config({"SCANFILE1 " + stub + command});
        // The space and the semicolon would split the folder name if the command went through a
        // shell or were cut at blanks after the folder was filled in.
        std::string path = tmp.Write("my spool; x/D1234.eml", MessageWith(kThreeGifs));
        ctx->dataPath = path;
        EXPECT_EQ(ScanMessageForViruses(*ctx, path), 0);
        // The work folder is the message path with .eml turned into .vir, and its closing slash is
        // part of the argument. Other stubs rely on that slash when they write "$1report.txt".
        std::string folder = tmp.Join("my spool; x/D1234.vir/");
        // Each argument is recorded in brackets on a line of its own, so a folder name cut at its
        // space would show as extra lines.
        EXPECT_EQ(tmp.Read("args"), *command ? "[--dir=" + folder + "]\n[-v]\n" : "[" + folder + "]\n");
        EXPECT_EQ(tmp.Read("stdin"), "empty\n");
    }
}

TEST_F(ScannerTest, OnAccessScannerDeletingAFile) {
    // "$11.gif" is the first argument, the folder with its slash, followed by "1.gif". Saved files
    // are numbered from 0, so this removes b.gif. The exit code is 0, which leaves the vanished
    // file as the only sign of a virus.
    std::string stub = Stub("scan", "delete $11.gif\nexit 0\n");
    Config({"SCANFILE1 " + stub, "ONACCESS ON"});
    EXPECT_EQ(Scan(MessageWith(kThreeGifs)), 23);
    EXPECT_TRUE(Logged("1 [2 of 3 not deleted] files were deleted; assuming external virus scanner found a virus"));

    ctx = std::make_unique<MessageContext>();
    ctx->virusLogPath = tmp.Join("vir.log");
    ctx->virusLogLevel = 100;
    // Without ONACCESS the same deletion is no finding: the result is 0 and the log only warns.
    Config({"SCANFILE1 " + stub});
    EXPECT_EQ(Scan(MessageWith(kThreeGifs)), 0);
    EXPECT_TRUE(Logged("You should not use an on-access virus scanner"));
}

TEST_F(ScannerTest, ReportNamesTheAttachment) {
    // The report may name the file with either separator. The last piece, "2.gif", is file number
    // 2 counted from 0, which leads back to the attachment name c.gif.
    for (const char* sep : {"/", "\\"}) {
        SCOPED_TRACE(sep);
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        ctx->sender = "someone@remote.test";
        std::string stub = Stub("scan", std::string("write $1report.txt Scanning\\nC:") + sep + "w" + sep +
                                            "2.gif Infection:W32.Forger.A virus !!!\\n\nexit 1\n");
        // The virus name is the text after "Infection:" up to the next blank, so "virus !!!" is
        // dropped. "Forger" occurs in that name, and this is what replaces the sender with
        // "[Forged]".
        Config({"SCANFILE1 " + stub, "VIRUSCODE1 1", "REPORT1 Infection:", "FORGINGVIRUS Forger"});
        EXPECT_EQ(Scan(MessageWith(kThreeGifs)), 23);
        EXPECT_EQ(ctx->virusAttachment.view(), "c.gif");
        EXPECT_EQ(ctx->virusName.view(), "W32.Forger.A");
        EXPECT_EQ(ctx->sender.view(), "[Forged]");
        EXPECT_TRUE(Logged("Scanner 1: Virus=W32.Forger.A Attachment=c.gif [1] O"));
        EXPECT_EQ(ctx->forgingVerdict, 0);
        // The report file was expected: nothing counts as removed.
        EXPECT_FALSE(Logged("files were deleted"));
    }
}

// The REPORT text is looked for in the first 8190 bytes of report.txt: here
// it ends at byte 8190, then one byte later.
TEST_F(ScannerTest, ReportTextWithinTheBytesRead) {
    // These 21 characters end the report. With the limit of 8190, 8169 filler bytes put the
    // closing colon on byte 8190; one filler more pushes it to byte 8191, and the search text is
    // no longer complete.
    const std::string tail = "C:/w/2.gif Infection:";
    for (std::size_t size : {kScannerReportLimit, kScannerReportLimit + 1}) {
        SCOPED_TRACE(size);
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        std::string stub = Stub("scan" + std::to_string(size),
                                "write $1report.txt " + std::string(size - tail.size(), 'p') + tail + "\nexit 1\n");
        Config({"SCANFILE1 " + stub, "VIRUSCODE1 1", "REPORT1 Infection:"});
        // The exit code alone decides on the virus. A report that cannot be read costs only the
        // attachment name.
        EXPECT_EQ(Scan(MessageWith(kThreeGifs)), 23);
        EXPECT_EQ(Logged("Could not find parse string Infection: in report.txt"), size > kScannerReportLimit);
        EXPECT_EQ(ctx->virusAttachment.view() == "c.gif", size <= kScannerReportLimit);
    }
}

TEST_F(ScannerTest, VirusStopsTheChain) {
    std::string first = Stub("first", "exit 13\n");
    // Serves as both the second and the third scanner, so a count of 0 covers the two of them.
    std::string later = Stub("later", Mark() + "exit 0\n");
    Config({"SCANFILE1 " + first, "VIRUSCODE1 13", "SCANFILE2 " + later, "SCANFILE3 " + later,
            "EXITSCANONVIRUSDETECT ON"});
    EXPECT_EQ(Scan(MessageWith(kThreeGifs)), 23);
    EXPECT_EQ(Runs(), 0);
    EXPECT_EQ(Count("Virus detected. Not continuing with remaining scanners."), 1);
}

TEST_F(ScannerTest, TimeOutKillsTheScannerAndIsAnError) {
    // The stub starts a child that outlives the time limit as well, because ending the scanner
    // must also end what it started.
    std::string stub = Stub("slow", "pid " + tmp.Join("pid") + "\nchild " + tmp.Join("child") + " 60\nsleep 60\nexit 0\n");
    Config({"SCANFILE1 " + stub});
    // Room for the stub to start and write its pids on a loaded machine.
    ctx->scannerTimeoutMs = 4000;
    EXPECT_EQ(Scan(MessageWith(kThreeGifs)), 10);
    EXPECT_TRUE(Logged("ERROR: Virus scanner 1 didn't finish after 4 seconds; terminating."));
    for (const char* f : {"pid", "child"}) {
        int pid = ParseInt(tmp.Read(f));
        // Without a real process number the check below would prove nothing, for instance if the
        // stub was killed before it wrote the file.
        ASSERT_GT(pid, 0);
        // A killed process may take a moment to be gone.
        for (int i = 0; i < 500 && ProcessRunning(pid); ++i) SleepMs(10);
        EXPECT_FALSE(ProcessRunning(pid)) << f << " still running";
    }
}

// Copies of a scanner program started by the test, each in a process group
// of its own, ended with everything they started at the test's end.
class RunningCopies {
public:
    RunningCopies(const std::string& program, int n, int seconds) {
        for (int i = 0; i < n; ++i) {
            int pid = StartBackground({program, "hold", std::to_string(seconds)}, {}, "");
            // A copy that failed to start is left out, so the destructor stops only real
            // processes.
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~RunningCopies() {
        for (int p : pids_) StopBackground(p, StopHow::Kill, 5000);
    }

private:
    std::vector<int> pids_;
};

TEST_F(ScannerTest, MaxAtOnceWaitsForAFreeSlot) {
    // "slotscan.exe hold SECONDS" runs a copy that holds a slot.
    std::string stub = Stub("slotscan", Mark() + "exit 0\n");
    {
        // Both slots are taken for 6 seconds. The scan has to wait until the copies end by
        // themselves and then run its scanner once.
        RunningCopies copies(stub, 2, 6);
        Config({"SCANFILE1 " + stub + " -q", "MAXATONCE 2"});
        EXPECT_EQ(Scan(MessageWith(kThreeGifs)), 0);
        EXPECT_TRUE(Logged("Waiting for free processes [2 slotscan.exe]"));
        EXPECT_TRUE(Logged("Sleeping; dreaming of free processes."));
        EXPECT_EQ(Runs(), 1);
    }
    {
        // These copies outlast the 600 ms wait set below, so the scan gives up with 10. The run
        // count stays at 1, left from the first block, since the scanner was not started again.
        RunningCopies copies(stub, 2, 60);
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        Config({"SCANFILE1 " + stub + " -q", "MAXATONCE 2"});
        ctx->scannerSlotWaitMs = 600;
        EXPECT_EQ(Scan(MessageWith(kThreeGifs)), 10);
        EXPECT_TRUE(Logged("ERROR: No free scanner process after"));
        EXPECT_EQ(Runs(), 1);
    }
}

// The real command-line scanner with a signature database of the test's own.
class ClamScanTest : public ScannerTest {
protected:
    // A skip returns from this function only, so a fixture built on this one has to ask
    // IsSkipped() before it goes on.
    void SetUp() override {
        ScannerTest::SetUp();
        SKIP_WITHOUT_POSIX_TOOLS();  // the service runs the Linux scanner itself
        if (!HaveTool("clamscan") || !HaveTool("sigtool") || !FileExists(kClamExe))
            GTEST_SKIP() << "clamav and clamav-testfiles are not installed";
        std::string hex;
        // The unsigned type matters: a byte such as 0x90 held in a signed char would print as
        // ffffff90 and spoil the signature.
        for (unsigned char c : EicarText()) hex += FormatString("%02x", c);
        ndb = tmp.Write("db/test.ndb", "Brellum.Test.Eicar:0:*:" + hex + "\n");
        hdb = tmp.Join("db/test.hdb");
        RunTool({"sigtool", "--md5", kClamExe}, "", hdb);
        // The hash line ends with the file's name, and that name becomes the virus name the
        // clam.zip case looks for.
        ASSERT_NE(tmp.Read("db/test.hdb").find(":clam.exe"), std::string::npos);
    }
    void ClamScanner() {
        // The log path is relative, so the report is found only if the scanner runs inside the
        // work folder. The scanner prints "path: name FOUND", which is why a colon serves as the
        // REPORT1 text.
        Config({"SCANFILE1 /usr/bin/clamscan --no-summary --infected -d " + ndb + " -d " + hdb +
                    " --log=report.txt %BRELLUMSCANDIR%",
                "VIRUSCODE1 1", "REPORT1 :"});
    }
    static constexpr const char* kClamExe = "/usr/share/clamav-testfiles/clam.exe";
    std::string ndb, hdb;
};

TEST_F(ClamScanTest, FindsTestVirusesAndPassesCleanMail) {
    struct Case {
        const char* what;
        TestPart part;
        int result;
        const char* name;
    } cases[] = {
        {"EICAR as base64 attachment", {"eicar.com", EicarText()}, 23, "Brellum.Test.Eicar"},
        {"clam.zip", {"clam.zip", ReadFileBytes("/usr/share/clamav-testfiles/clam.zip")}, 23, "clam.exe"},
        {"clean", {"hello.gif", "GIF89a hello"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NewMessage();
        ClamScanner();
        // The harmless x.gif comes first, so naming the right attachment takes more than picking
        // the first file. For clam.zip the match is on the program inside, yet the attachment
        // reported is the archive.
        dataPath = tmp.Write("spool/D1234.eml", MessageWith({{"x.gif", "GIF89a"}, c.part}));
        ctx->dataPath = dataPath;
        RunVirusFilter(*ctx);
        EXPECT_EQ(ctx->scanResult, c.result);
        if (c.result) {
            EXPECT_NE(ctx->virusName.view().find(c.name), std::string::npos) << ctx->virusName.c_str();
            EXPECT_EQ(ctx->virusAttachment.view(), c.part.name);
            EXPECT_EQ(ctx->messageAction, 17);
            EXPECT_TRUE(StartsWithNoCase(ctx->virusHeaderLine.view(), "X-Brellum-Virus: Detected "));
            EXPECT_TRUE(Logged("Virus scanner 1 reports exit code of 1"));
            EXPECT_TRUE(Logged("Scanned: CONTAINS A VIRUS"));
        } else {
            EXPECT_TRUE(Logged("Scanned: OK"));
            EXPECT_TRUE(Logged("Scanned: Virus Free"));
        }
    }
}

// The same scanner as a daemon: clamd on a local socket of the test's own,
// asked by clamdscan for every message.
class ClamdTest : public ClamScanTest {
protected:
    void SetUp() override {
        ClamScanTest::SetUp();
        // After a skip the database paths are empty, and the daemon must not be started on them.
        if (IsSkipped()) return;
        if (!FileExists("/usr/sbin/clamd") || !HaveTool("clamdscan")) GTEST_SKIP() << "clamav-daemon is not installed";
        CreateFolders(tmp.Join("clamdb"));
        CopyFileNoOverwrite(ndb, tmp.Join("clamdb/test.ndb"));
        CopyFileNoOverwrite(hdb, tmp.Join("clamdb/test.hdb"));
        socket = tmp.Join("clamd.sock");
        // Foreground keeps clamd in the process started here; otherwise it would detach and the
        // number kept in daemon would belong to a process already gone.
        conf = tmp.Write("clamd.conf", "LocalSocket " + socket + "\nDatabaseDirectory " + tmp.Join("clamdb") +
                                           "\nForeground yes\nLogFile " + tmp.Join("clamd.log") + "\n");
        daemon = StartBackground({"/usr/sbin/clamd", "-c", conf}, {}, "");
        ASSERT_GT(daemon, 0);
        // Loading the database takes a moment; a loaded machine gets a minute.
        for (int i = 0; i < 600 && !FileExists(socket); ++i) SleepMs(100);
        ASSERT_TRUE(FileExists(socket)) << tmp.Read("clamd.log");
    }
    // Runs after a skipped or failed SetUp too, when daemon may still be 0 and there is nothing to
    // stop.
    void TearDown() override {
        if (daemon > 0) StopBackground(daemon, StopHow::Kill, 5000);
        ClamScanTest::TearDown();
    }
    int daemon = 0;
    std::string socket, conf;
};

TEST_F(ClamdTest, DaemonFindsTheTestVirus) {
    // Both messages go to the same running daemon, the virus first, so the second round shows that
    // a finding does not carry over to the next message.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        NewMessage();
        Config({"SCANFILE1 /usr/bin/clamdscan -c " + conf + " --no-summary --infected --log=report.txt %BRELLUMSCANDIR%",
                "VIRUSCODE1 1", "REPORT1 :"});
        TestPart part = round == 0 ? TestPart{"eicar.com", EicarText()} : TestPart{"fine.gif", "GIF89a fine"};
        EXPECT_EQ(Scan(MessageWith({part})), round == 0 ? 23 : 0);
        if (round == 0) {
            EXPECT_NE(ctx->virusName.view().find("Brellum.Test.Eicar"), std::string::npos) << Log();
            EXPECT_EQ(ctx->virusAttachment.view(), "eicar.com");
        } else {
            EXPECT_TRUE(Logged("Scanned: OK")) << Log();
        }
    }
}

}  // namespace
