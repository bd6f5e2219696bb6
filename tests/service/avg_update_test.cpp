/*
 * Drives the scanner's database update from end to end, with a fake update server on a loopback
 * port and a fake engine in the scanner slot. A typical test fills a ServerScript, starts the
 * server, lets the fixture start the engine and one download, then compares the requested names,
 * the files below the installation and the text of diags.txt. Server and download run on threads
 * of their own, so what they share with the test is atomic or locked. Loops that download
 * repeatedly release the engine and zero lastAvgUpdate after each round, because a second download
 * is otherwise not due yet.
 */
#include "service/avg_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/tcp_socket.h"
#include "service/global_settings.h"
#include "service/main_config.h"
#include "service/message_context.h"
#include "service/poller.h"
#include "support/failing_moves.h"
#include "support/install.h"
#include "text/limits.h"
#include "virus/engines.h"

namespace {

namespace fs = std::filesystem;

// Upper bound in milliseconds for waits that normally end far sooner, so that a hang becomes a
// failed test instead of a stuck run.
constexpr int kWaitMs = 60000;

// A file scanner that loads whatever is in the folder and counts what it is
// asked.
class FakeAvg final : public AvgSdk {
public:
    // Only instances handed out here are counted; a test compares this count with the releases to
    // see that a failed start keeps none.
    int GetInstanceEx(EngineHandle* instance, int, int) override {
        ++created;
        *instance = 42;
        return 0;
    }
    EngineHandle GetInstance(int, int) override { return 42; }
    // A nonzero result makes the engine's start fail, and the start must then give its instance
    // back.
    int LoadVdbFiles(EngineHandle, const std::string&) override { return loadFails ? 1 : 0; }
    // The comma counts the reload first and then returns 0, whatever the count is.
    int ReloadVdbFiles(EngineHandle) override { return ++reloads, 0; }
    // These numbers reach the server as "7.5.1/2" in the third line of the list request, which the
    // first test checks.
    int GetVdbVersionInfo(EngineHandle, AvgVersionInfo* info) override {
        *info = AvgVersionInfo{2026, 12, 1, {7, 5, 1, 2}};
        return 0;
    }
    int ScanFile(EngineHandle, const std::string&, const std::string&, AvgScanResult** result, int) override {
        *result = nullptr;
        return kAvgClean;
    }
    void FreeScanResult(EngineHandle, AvgScanResult*) override {}
    void ReleaseInstance(EngineHandle) override { ++released; }

    // A plain bool is enough, since the test changes it only between starts made on its own
    // thread. The counters below are atomic because the poller test reads one while the service
    // thread runs.
    bool loadFails = false;
    std::atomic<int> created{0};
    std::atomic<int> released{0};
    std::atomic<int> reloads{0};
};

// What the fake update server answers.
struct ServerScript {
    // Padded with zero bytes when shorter than the block and cut off at 512 when longer. The
    // default "." tells the client that nothing is new.
    std::string list = ".";                    // text of the 512-byte reply block
    std::map<std::string, std::string> files;  // contents by requested name
    std::set<std::string> unchanged;           // names answered with status 200
    std::uint32_t announcedLength = 0;         // nonzero: announce this, send the content, hang up
    bool silent = false;                       // accept and never answer
    // Called when the file list is asked for; false: the list never comes
    // (the connection stays open until the server ends).
    std::function<bool()> beforeList;
};

// The update server's side of the protocol, on a loopback port.
class FakeUpdateServer {
public:
    // Port 0 lets the system pick a free port. Listening begins before the thread starts, so a
    // client may connect as soon as the constructor returns.
    explicit FakeUpdateServer(ServerScript script) : script_(std::move(script)) {
        EXPECT_TRUE(listener_.Listen(0));
        thread_ = std::thread([this] { Serve(); });
    }
    // The flag ends the accept loop, which looks at it at least every 100 ms while idle, and the
    // waits inside a connection. The join must come before the members the thread uses are
    // destroyed.
    ~FakeUpdateServer() {
        stop_ = 1;
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(listener_.Port()); }
    int connections() const { return connections_.load(); }
    // Returns a copy made under the lock, because the server thread may be writing the text at the
    // same moment.
    std::string request() {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }
    std::vector<std::string> requested() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requested_;
    }

private:
    // A number travels as four bytes: the value in the first two, high byte first, then two zeros.
    // 500 goes out as 1, 244, 0, 0. Only 16 bits fit, so the file length is sent by other code.
    static bool SendNumber(TcpSocket& s, std::uint32_t v) {
        unsigned char b[4] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v), 0, 0};
        return s.SendAll(b, 4, kWaitMs);
    }
    // Reads all four bytes to stay in step with the sender but uses the first two: 1 and 244 give
    // 256 + 244 = 500. On failure v keeps its old value.
    static bool ReceiveNumber(TcpSocket& s, int& v) {
        unsigned char b[4];
        if (s.ReceiveExact(b, 4, kWaitMs) != TcpSocket::kDone) return false;
        v = b[0] << 8 | b[1];
        return true;
    }

    // Serves one connection at a time, each to its end. The socket lives for one round of the
    // loop, so returning from Handle is how the server hangs up.
    void Serve() {
        while (!stop_.load()) {
            TcpSocket c;
            if (!listener_.Accept(c, 100)) continue;
            ++connections_;
            // Hands the socket the flag that the destructor sets, so that a receive still pending
            // at the end of a test need not last the full kWaitMs.
            c.SetCancelFlag(&stop_);
            if (!script_.silent) Handle(c);
            else
                while (!stop_.load()) SleepMs(20);
        }
    }

    // One connection carries one request. 203 asks for the list: the server answers 1, takes a
    // 512-byte block and sends one back. 111 asks for a file: after 1 and the name comes either
    // 200, or 1, the client's 500, the length, the client's 2, the content, the client's 2 and a
    // last 1. A number out of turn ends the connection.
    void Handle(TcpSocket& c) {
        int number = 0;
        if (!ReceiveNumber(c, number)) return;
        if (number == 203) {
            char block[512];
            if (!SendNumber(c, 1) || c.ReceiveExact(block, 512, kWaitMs) != TcpSocket::kDone) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The block need not hold a zero byte, so the text ends at the first one or after
                // 512 bytes.
                request_.assign(block, strnlen(block, 512));
            }
            if (script_.beforeList && !script_.beforeList()) {
                while (!stop_.load()) SleepMs(20);
                // Returning earlier would close the connection, and the client would meet a
                // hang-up instead of the silence the test wants.
                return;
            }
            char reply[512] = {};
            // copy takes at most 512 characters and adds no terminator; the zeros set above remain
            // behind a shorter list.
            script_.list.copy(reply, 512);
            c.SendAll(reply, 512, kWaitMs);
            return;
        }
        if (number != 111 || !SendNumber(c, 1)) return;
        char name[600];
        // What this one call returns counts as the whole name, measured by its byte count, so a
        // zero byte inside a name would be kept.
        long n = c.ReceiveSome(name, sizeof name, kWaitMs);
        if (n <= 0) return;
        std::string file(name, static_cast<std::size_t>(n));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the reply is chosen, so requested() also holds names that are
            // answered with 200 or whose transfer breaks off.
            requested_.push_back(file);
        }
        if (script_.unchanged.count(file)) {
            SendNumber(c, 200);
            return;
        }
        // A name the script does not know gets an empty entry here and is sent as a file of length
        // 0.
        const std::string& content = script_.files[file];
        std::uint32_t length = script_.announcedLength ? script_.announcedLength : content.size();
        // Unlike the other numbers the length uses all four bytes, high byte first: 10003 becomes
        // 0, 0, 39, 19, as 39 * 256 + 19 = 10003.
        unsigned char len[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
        if (!SendNumber(c, 1) || !ReceiveNumber(c, number) || number != 500) return;
        if (!c.SendAll(len, 4, kWaitMs) || !ReceiveNumber(c, number) || number != 2) return;
        // With an announced length the connection ends here without the closing exchange, so the
        // client sees the content stop short.
        if (!c.SendAll(content.data(), content.size(), kWaitMs) || script_.announcedLength) return;
        if (ReceiveNumber(c, number) && number == 2) SendNumber(c, 1);
    }

    ServerScript script_;
    TcpListener listener_;
    std::atomic<int> stop_{0};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::string request_;
    std::vector<std::string> requested_;
    std::thread thread_;
};

// Gives each test its own installation with two old database files and a fresh fake engine. The
// database path comes from the installation, so that has to be in use before the path is asked
// for.
class AvgUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(install.UseInThisProcess(), 1);
        db = AvgDatabaseFolder();
        ASSERT_TRUE(CreateFolders(db));
        ASSERT_TRUE(WriteFileAtomic(JoinPath(db, "incavi.avm"), "old incavi"));
        ASSERT_TRUE(WriteFileAtomic(JoinPath(db, "avi7.avg"), "old avi7"));
        auto fake = std::make_unique<FakeAvg>();
        // The pointer is taken before ownership moves to the engine slot. It must not be used once
        // a test has put something else into that slot.
        engine = fake.get();
        InstallAvgEngine(std::move(fake));
    }
    void TearDown() override {
        // Releasing first ends a download that still runs and gives back the instance while the
        // fake engine still exists to take the call.
        ReleaseAvgEngine();
        InstallAvgEngine(nullptr);
    }
    // Gives 1 when the engine is ready and 0 when it could not be started.
    int Start() { return TryStartAvgEngine(serviceCtx); }

    // Starts the engine and one download against the server, and waits for it.
    void Download(FakeUpdateServer& server) {
        // The address must be set before the download is asked for. A failed ASSERT in this helper
        // leaves only the helper, so the calling test goes on to its own checks. The wait also
        // succeeds for a download that failed; files and log tell the difference.
        Globals().avgUpdateServer = server.address();
        ASSERT_EQ(Start(), 1);
        ASSERT_EQ(MaybeStartAvgDownload(), 1);
        ASSERT_TRUE(WaitForAvgDownload(kWaitMs));
    }
    std::string Db(const std::string& name) const { return JoinPath(db, name); }
    std::string Read(const std::string& path) const {
        std::string s;
        ReadWholeFile(path, s);
        return s;
    }
    std::string Diags() const { return Read(JoinPath(install.productDir(), "diags.txt")); }
    // Every file below the installation, relative to it.
    std::set<std::string> AllFiles() const {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(install.root()))
            if (e.is_regular_file()) out.insert(fs::relative(e.path(), install.root()).generic_string());
        return out;
    }
    static int Count(const std::string& text, const std::string& piece) {
        int n = 0;
        for (std::size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
        return n;
    }

    TestInstall install;
    std::string db;
    std::unique_ptr<MessageContext> ctxOwner = std::make_unique<MessageContext>();
    // Must stay below ctxOwner: members are initialised in the order of their declaration, and
    // this one dereferences the owner.
    MessageContext& serviceCtx = *ctxOwner;
    FakeAvg* engine = nullptr;  // owned by the virus subsystem's engine slot
};

TEST_F(AvgUpdateTest, DotReplyDownloadsNothing) {
    FakeUpdateServer server(ServerScript{});
    // Taken before the engine starts, so the comparison also shows that neither the start nor the
    // "." reply leaves a file, not even a log.
    std::set<std::string> before = AllFiles();
    Download(server);
    EXPECT_EQ(server.request(), std::string("mail.example.com\n") + VersionText() + "\n7.5.1/2\nBrellum on Linux\n");
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(AllFiles(), before);
    EXPECT_EQ(Globals().avgReloadWanted.load(), 0);
    // Not due again before the interval has passed.
    EXPECT_EQ(MaybeStartAvgDownload(), 0);
}

TEST_F(AvgUpdateTest, TwoNamesAreDownloadedAndPutInPlaceByRename) {
    ServerScript script;
    script.list = "incavi.avm\navi7.avg\n";
    script.files["incavi.avm"] = std::string(10000, 'i') + "end";  // several blocks
    script.files["avi7.avg"] = "new avi7";
    FakeUpdateServer server(script);
    Download(server);
    EXPECT_EQ(server.requested(), (std::vector<std::string>{"incavi.avm", "avi7.avg"}));
    // A finished download stands beside the file in use with ".1" added to its name, and no ".0"
    // file may remain.
    EXPECT_EQ(Read(Db("incavi.avm.1")), script.files["incavi.avm"]);
    EXPECT_EQ(Read(Db("avi7.avg.1")), "new avi7");
    EXPECT_FALSE(FileExists(Db("incavi.avm.0")));
    EXPECT_EQ(Read(Db("incavi.avm")), "old incavi");  // nothing swapped before the reload
    ASSERT_TRUE(AvgReloadDue());

    // A second name for the downloaded file, outside the database folder. If the reload renames,
    // the database name leads to this same file and equivalent is true; a copy would be a
    // different file with equal content.
    fs::create_hard_link(Db("incavi.avm.1"), install.dir().Join("downloaded"));
    EXPECT_EQ(ReloadAvgDatabases(), 1);
    EXPECT_EQ(Read(Db("incavi.avm")), script.files["incavi.avm"]);
    EXPECT_EQ(Read(Db("avi7.avg")), "new avi7");
    EXPECT_TRUE(fs::equivalent(Db("incavi.avm"), install.dir().Join("downloaded")));  // renamed, not copied
    EXPECT_FALSE(FileExists(Db("incavi.avm.1")));
    EXPECT_FALSE(FileExists(Db("avi7.avg.1")));
    // Two files were swapped, yet the engine reloads once for the whole set.
    EXPECT_EQ(engine->reloads.load(), 1);
    EXPECT_EQ(Globals().avgReloadWanted.load(), 0);
}

TEST_F(AvgUpdateTest, StatusTwoHundredSkipsAFile) {
    ServerScript script;
    script.list = "incavi.avm\nminiavi.avg\n";
    script.files["miniavi.avg"] = "new mini";
    script.unchanged = {"incavi.avm"};
    FakeUpdateServer server(script);
    Download(server);
    // Both names were asked for: a file answered with 200 does not end the run, unlike one whose
    // transfer fails.
    EXPECT_EQ(server.requested().size(), 2u);
    EXPECT_FALSE(FileExists(Db("incavi.avm.1")));
    EXPECT_FALSE(FileExists(Db("incavi.avm.0")));
    EXPECT_EQ(Read(Db("miniavi.avg.1")), "new mini");
}

TEST_F(AvgUpdateTest, NamesOtherThanTheDatabaseFilesAreRefused) {
    const std::string outside = install.dir().Join("x");
    // The explicit length 12 keeps the zero byte and the "x" after the ten characters of the name;
    // without it the string would end at the zero and be a valid name. A correct path to a
    // database file is refused as well, and so is a trailing carriage return.
    const std::string bad[] = {"../x", "../../x", outside, "a/b", "scanners/AVG/db/incavi.avm",
                               std::string("incavi.avm\0x", 12), "incavi.avm\r", "avi7.avg\x01"};
    for (const std::string& name : bad) {
        SCOPED_TRACE(name);
        ServerScript script;
        // Not first: a list beginning with "." means that nothing is new.
        script.list = "miniavi.avg\n" + name + "\navi7.avg\n";
        // The server would deliver this file if asked, so a name wrongly accepted could show up
        // both in the requests and on the disk.
        script.files[name] = "evil";
        script.files["miniavi.avg"] = "new mini";
        script.files["avi7.avg"] = "new avi7";
        FakeUpdateServer server(script);
        std::set<std::string> expected = AllFiles();
        expected.insert("bin/Brellum/scanners/AVG/db/miniavi.avg.1");
        expected.insert("bin/Brellum/scanners/AVG/db/avi7.avg.1");
        // The refusal is logged, and that creates the log file.
        expected.insert("bin/Brellum/diags.txt");
        Download(server);
        // The refused name is never asked for; the good ones still come.
        EXPECT_EQ(server.requested(), (std::vector<std::string>{"miniavi.avg", "avi7.avg"}));
        EXPECT_EQ(AllFiles(), expected);
        EXPECT_NE(Diags().find("AVG update server sent the file name ["), std::string::npos);
        ReleaseAvgEngine();
        // Were these files left, the next round's comparison could not show whether they had been
        // fetched again.
        DeleteFile(Db("avi7.avg.1"));
        DeleteFile(Db("miniavi.avg.1"));
        DeleteFile(JoinPath(install.productDir(), "diags.txt"));
        Globals().lastAvgUpdate = 0;
    }
}

// Covers a transfer cut off halfway and a length one byte above 512 MiB, 536870913. Either way
// neither a partial file nor a wish to reload may remain.
TEST_F(AvgUpdateTest, AnUnfinishedFileLeavesNothingBehind) {
    struct Case {
        std::uint32_t announced;
        std::string sent;
        const char* logged;
    } cases[] = {
        {1000, std::string(500, 'x'), "stopped after 500 of 1000 bytes"},  // hangs up mid-file
        {512u * 1024 * 1024 + 1, "", "is above the limit"},                // too large
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        ServerScript script;
        script.list = "incavi.avm\navi7.avg\n";
        script.files["incavi.avm"] = c.sent;
        script.announcedLength = c.announced;
        FakeUpdateServer server(script);
        std::set<std::string> before = AllFiles();
        Download(server);
        // The run ends with the failed file.
        EXPECT_EQ(server.requested(), std::vector<std::string>{"incavi.avm"});
        std::set<std::string> after = AllFiles();
        after.erase("bin/Brellum/diags.txt");
        // The log is taken out of both sets: the first case creates it, so in the second it is
        // already there beforehand. The two expected messages differ, so the older one cannot
        // satisfy the later check.
        before.erase("bin/Brellum/diags.txt");
        EXPECT_EQ(after, before);
        EXPECT_EQ(Globals().avgReloadWanted.load(), 0);
        EXPECT_NE(Diags().find(c.logged), std::string::npos) << Diags();
        ReleaseAvgEngine();
        Globals().lastAvgUpdate = 0;
    }
}

TEST_F(AvgUpdateTest, ASilentServerHoldsOneDownloadWhichTheStopCancels) {
    ServerScript script;
    script.silent = true;
    FakeUpdateServer server(script);
    Globals().avgUpdateServer = server.address();
    ASSERT_EQ(Start(), 1);
    ASSERT_EQ(MaybeStartAvgDownload(), 1);
    EXPECT_TRUE(AvgDownloadRunning());
    Globals().lastAvgUpdate = 0;  // due again, but one runs already
    EXPECT_EQ(MaybeStartAvgDownload(), 0);
    // Stop only once the download waits for the server's answer.
    std::int64_t deadline = TickMs() + kWaitMs;
    while (server.connections() == 0 && TickMs() < deadline) SleepMs(10);
    ASSERT_EQ(server.connections(), 1);
    std::int64_t start = TickMs();
    ReleaseAvgEngine();
    EXPECT_FALSE(AvgDownloadRunning());
    // Half of the 60 seconds a network step may wait, so passing means that the stop cut the wait
    // short rather than that the wait ran out.
    EXPECT_LT(TickMs() - start, 30000);
}

// Each network step waits 60 seconds: an answer that comes within them is
// taken, a server quiet for all of them ends the download. On a simulated
// clock that moves on while the server is quiet.
TEST_F(AvgUpdateTest, ANetworkStepWaitsSixtySeconds) {
    if (!FailingMoves::Supported()) GTEST_SKIP() << "needs seccomp";
    // One millisecond below the limit and the limit itself, which pins the edge: the first answer
    // is still taken, the second quiet spell ends the download.
    for (int quietMs : {kAvgIoTimeoutMs - 1, kAvgIoTimeoutMs}) {
        SCOPED_TRACE(quietMs);
        const bool answers = quietMs < kAvgIoTimeoutMs;
        FailingMoves moves({});
        moves.SimulateTime();
        ServerScript script;
        script.list = "avi7.avg\n";
        script.files["avi7.avg"] = "new avi7";
        // Runs on the server's thread and uses the test's variables by reference. They are
        // declared before the server, so the server and its thread are gone before they are.
        script.beforeList = [&] {
            // For an answer in time the loop holds the list back until the simulated quiet is
            // over. Otherwise false comes back at once and the server keeps the connection open
            // without a word.
            moves.BeQuietFor(quietMs);
            while (answers && !moves.quietOver()) SleepMs(1);
            return answers;
        };
        FakeUpdateServer server(script);
        // The download runs inside Run so that its waits are measured on the simulated clock.
        ASSERT_TRUE(moves.Run([&] { Download(server); }));
        if (answers) {
            EXPECT_LT(moves.simulatedMs(), kAvgIoTimeoutMs);
            EXPECT_EQ(server.requested(), std::vector<std::string>{"avi7.avg"});
            EXPECT_EQ(Read(Db("avi7.avg.1")), "new avi7");
        } else {
            // Exactly one limit has passed: the step that timed out was not tried again and no
            // other wait was added.
            EXPECT_EQ(moves.simulatedMs(), kAvgIoTimeoutMs);
            EXPECT_TRUE(server.requested().empty());
            EXPECT_NE(Diags().find("ERROR, AVG update server gave no file list, " + SystemErrorText(ETIMEDOUT)),
                      std::string::npos)
                << Diags();
        }
        ReleaseAvgEngine();
        DeleteFile(Db("avi7.avg.1"));
        Globals().lastAvgUpdate = 0;
    }
}

// The server's list is read for 10 names; later ones are not asked for.
TEST_F(AvgUpdateTest, TenNamesAreTakenFromTheList) {
    // The full count shows that the tenth name is still taken, one more that the eleventh is not.
    // At 9 characters a line, 11 names make 99 bytes, well inside the 512-byte block.
    for (int listed : {kAvgMaxNames, kAvgMaxNames + 1}) {
        SCOPED_TRACE(listed);
        ServerScript script;
        // The default "." would otherwise stand at the front, and the client would take the list
        // to mean that nothing is new.
        script.list.clear();
        for (int i = 0; i < listed; ++i) script.list += "avi7.avg\n";
        // Answering 200 keeps each request short and writes no file. The repeated name is asked
        // for every time it is listed, so the requests can be counted.
        script.unchanged = {"avi7.avg"};
        FakeUpdateServer server(script);
        Download(server);
        EXPECT_EQ(server.requested().size(), static_cast<std::size_t>(kAvgMaxNames));
        ReleaseAvgEngine();
        Globals().lastAvgUpdate = 0;
    }
}

TEST_F(AvgUpdateTest, TheNotAvailableEngineNeverDownloadsAndReportsOnce) {
    // Empties the slot, so the engine pointer of the fixture must not be used in this test.
    InstallAvgEngine(nullptr);
    FakeUpdateServer server(ServerScript{});
    Globals().avgUpdateServer = server.address();
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(Start(), 0);
        EXPECT_EQ(MaybeStartAvgDownload(), 0);
    }
    EXPECT_FALSE(AvgDownloadRunning());
    EXPECT_EQ(Count(Diags(), "ERROR, failed to get AVG Instance, "), 1);

    // A different cause of failure gets a line of its own, again once for three attempts, although
    // the first failure was already reported.
    DeleteFile(Db("incavi.avm"));
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(Start(), 0);
    EXPECT_EQ(Count(Diags(), "ERROR, Cannot Find the AVG DB file,\n"), 1);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_EQ(Globals().avgReady.load(), 0);
}

TEST_F(AvgUpdateTest, ADatabaseThatDoesNotLoadIsReportedOnceAndItsInstanceReleased) {
    engine->loadFails = true;
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(Start(), 0);
    EXPECT_EQ(Count(Diags(), "ERROR, Fail loading AVG DB "), 1);
    // Each of the three failed starts must give back the instance it obtained.
    EXPECT_EQ(engine->released.load(), engine->created.load());
    engine->loadFails = false;
    // The earlier failures do not stick: once the files load, the next attempt succeeds.
    EXPECT_EQ(Start(), 1);
    EXPECT_EQ(AvgInstance(), EngineHandle{42});
}

// The engine runs in both halves, so the refusals come from the settings: first no address is set,
// then there is one but avgUpdate is 0.
TEST_F(AvgUpdateTest, NoServerNoDownload) {
    ASSERT_EQ(Start(), 1);
    EXPECT_EQ(MaybeStartAvgDownload(), 0);
    Globals().avgUpdateServer = "127.0.0.1:1";
    Globals().avgUpdate = 0;
    EXPECT_EQ(MaybeStartAvgDownload(), 0);
}

// Without a port 25 is used. An IPv6 address needs brackets to carry a port; a bare "::1" is a
// host as a whole. 0 and 65536 lie just outside the valid ports 1 to 65535.
TEST(AvgUpdateServerSetting, HostAndPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1:2525", true, "127.0.0.1", 2525}, {"update.example.test", true, "update.example.test", 25},
        {"[::1]:26", true, "::1", 26},               {"::1", true, "::1", 25},
        {"host:0", false, "", 0},                    {"host:65536", false, "", 0},
        {"host:x", false, "", 0},                    {":25", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        int port = 0;
        ASSERT_EQ(ParseUpdateServer(c.text, host, port), c.ok);
        // After a refusal host and port are not looked at, so the values in those rows are only
        // fillers.
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST(AvgUpdateServerSetting, ReadAtStartUpOnly) {
    // This test has no fixture, so it clears the global settings itself, here and again at its end
    // for the tests that follow.
    ResetGlobals();
    auto ctx = std::make_unique<MessageContext>();
    ApplyMainSetting(*ctx, "AVGUPDATESERVER 127.0.0.1:2525");
    EXPECT_EQ(Globals().avgUpdateServer.view(), "127.0.0.1:2525");
    // From here on a new value for the setting must be ignored, and the address read first stays.
    Globals().startupDone = 1;
    ApplyMainSetting(*ctx, "avgupdateserver other:25");
    EXPECT_EQ(Globals().avgUpdateServer.view(), "127.0.0.1:2525");
    ResetGlobals();
}

TEST(TcpSocket, AReceiveFromASilentPeerTimesOut) {
    TcpListener listener;
    ASSERT_TRUE(listener.Listen(0));
    TcpSocket client;
    // Connects although nobody calls Accept: the system completes connections for a listening
    // socket by itself. The peer therefore exists but never sends.
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.Port(), kWaitMs));
    char buf[4];
    EXPECT_EQ(client.ReceiveExact(buf, sizeof buf, 200), TcpSocket::kTimeout);
}

// The running service fetches and puts in place a new set between passes.
TEST_F(AvgUpdateTest, ThePollerDownloadsAndReloadsBetweenPasses) {
    ServerScript script;
    script.list = "incavi.avm\n";
    script.files["incavi.avm"] = "new incavi";
    FakeUpdateServer server(script);
    // Here the server address comes from the configuration file, which must be written before the
    // poller starts.
    install.WriteProductFile("Brellum.CFG", "WAITFORMAIL 50\nAVGUPDATESERVER " + server.address() + "\n");
    GlobalSettings& g = Globals();
    // Set before the thread starts, because clearing this flag is what ends the poller later.
    g.serviceRunning = 1;
    int result = -1;
    std::thread poller([&] { result = RunPoller(PollerOptions{}); });
    // Waits without opening the database file: on Windows a reader's open
    // handle makes the service's rename over that file fail.
    std::int64_t deadline = TickMs() + kWaitMs;
    while (TickMs() < deadline && (FileExists(Db("incavi.avm.1")) || engine->reloads.load() == 0)) SleepMs(20);
    // The flag is cleared before the wake-up; the other way round the poller could wake, still see
    // 1 and go back to waiting.
    g.serviceRunning = 0;
    NotifyPoller();
    // Only after the join may result, a plain int written by that thread, be read, and the
    // database file be opened without getting in the way of a rename.
    poller.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Read(Db("incavi.avm")), "new incavi");
    EXPECT_EQ(engine->reloads.load(), 1);
    EXPECT_FALSE(FileExists(Db("incavi.avm.1")));
    EXPECT_EQ(g.avgReady.load(), 0);  // released at the stop
}

}  // namespace
