// Broken and hostile input through a whole installation: every pair gives
// its log line and ends in exactly one place, nothing is written outside the
// installation, and nothing from a message reaches a shell.
//
// Small inputs are files in inputs/ (LF line ends, made CR LF here; "@MARKS@"
// names the folder where a shell would leave its marks); large and binary
// inputs are made here.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "badinput/binhex_text.h"
#include "support/installation.h"
#include "platform/fs.h"
#include "support/dns_server.h"
#include "support/paths.h"
#include "support/process_folders.h"
#include "support/programs.h"
#include "virus/scan_test_util.h"

namespace fs = std::filesystem;

namespace {

const char* const kReceived =
    "Received: from client.example.net ([192.0.2.10]) by mail.example.com with SMTP; Fri, 18 Dec 2026 12:00:00 +0000\r\n";
const char* const kHead = "From: <alice@remote.test>\r\nTo: <bob@example.com>\r\nSubject: bad input\r\nMIME-Version: 1.0\r\n";

std::string Le(unsigned v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

std::string WithAttachment(const std::string& name, const std::string& type, const std::string& bytes) {
    return kReceived + MessageWith({{name, bytes, type}});
}

// TNEF attributes: level, attribute word, the declared length and the data.
std::string TnefAttr(int level, unsigned word, unsigned declared, const std::string& data) {
    return static_cast<char>(level) + Le(word, 4) + Le(declared, 4) + data + Le(0, 2);
}
std::string Tnef(const std::string& attributes) { return std::string("\x78\x9f\x3e\x22\x01\x00", 6) + attributes; }

std::string ZipEntry(const std::string& name, unsigned flags, unsigned compressed, const std::string& data) {
    return "PK\x03\x04" + Le(10, 2) + Le(flags, 2) + Le(0, 2) + Le(0, 4) + Le(0, 4) + Le(compressed, 4) +
           Le(static_cast<unsigned>(data.size()), 4) + Le(static_cast<unsigned>(name.size()), 2) + Le(0, 2) + name + data;
}

// A RAR 4 file with one file entry.
std::string RarWith(const std::string& name) {
    std::string r("Rar!\x1a\x07\x00", 7);
    r += std::string("\x00\x00\x73\x00\x00\x0d\x00", 7) + std::string(6, '\0');
    std::string data = "packed";
    r += std::string("\x00\x00\x74", 3) + Le(0x8000, 2) + Le(32 + static_cast<unsigned>(name.size()), 2) +
         Le(static_cast<unsigned>(data.size()), 4) + Le(100, 4) + '\x02' + Le(0, 4) + Le(0, 4) + "\x1d\x30" +
         Le(static_cast<unsigned>(name.size()), 2) + Le(0x20, 4) + name + data;
    return r + std::string("\x00\x00\x7b\x00\x40\x07\x00", 7);
}

std::string Nested(int layers) {
    std::string m = std::string(kReceived) + kHead;
    for (int i = 0; i < layers; ++i)
        m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) +
             "\r\n";
    return m + "Content-Type: text/plain\r\n\r\ndeep\r\n";
}

std::string TenMegabyteHeader() {
    std::string m = std::string(kReceived) + kHead;
    std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
    while (m.size() < 10u << 20) m += line;
    return m + "Subject: late\r\n\r\nbody\r\n";
}

std::string NulBytes() {
    const char raw[] = "From: <alice@remote.test>\0\r\nTo: <bob@\0example.com>\r\nSubject: nul\0here\r\nX-N: \0\0\0\r\n\r\n"
                       "body\0with\0nuls\r\n";
    return kReceived + std::string(raw, sizeof raw - 1);
}

std::string Replace(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

enum class Place { HandedBack, Held, Error, Deleted };

struct Input {
    std::string name;
    std::string data;
    // The envelope file; none when empty, the plain envelope when not given.
    std::optional<std::string> envelope;
    // The line expected in the virus log ('V') or the junk-mail log ('J').
    char log = 'V';
    std::string logLine;
    Place place = Place::HandedBack;
};

std::string PlainEnvelope() { return Installation::Envelope("Written", "alice@remote.test", "bob@example.com"); }

Input Make(std::string name, std::string data, char log, std::string logLine, Place place = Place::HandedBack,
           std::optional<std::string> envelope = PlainEnvelope()) {
    return {std::move(name), std::move(data), std::move(envelope), log, std::move(logLine), place};
}

// Whether a line of the log names the message and holds the text.
bool LoggedFor(const std::string& log, const std::string& name, const std::string& text) {
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        std::string_view line(log.data() + pos, end - pos);
        if (line.find(" " + name + " ") != std::string_view::npos && line.find(text) != std::string_view::npos)
            return true;
        pos = end + 1;
    }
    return false;
}

class BadInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The installation lives inside the sandbox, and brellumproc runs with
        // its working folder there too, so a name that escapes shows up below it.
        installRoot = sandbox.Join("installs");
        cwd = sandbox.Join("cwd/a/b");
        marks = sandbox.Join("marks");
        tools = sandbox.Join("tools");
        for (const auto& f : {installRoot, cwd, marks, tools}) CreateFolders(f);
        folders.emplace(installRoot);
    }
    void TearDown() override { folders.reset(); }

    std::vector<Input> Corpus() const {
        // What each file of inputs/ gives.
        const std::map<std::string, std::tuple<char, std::string, Place>> expected = {
            {"dupheaders", {'V', "Outlook 'MIME segment in MIME Preamble' vulnerability", Place::Held}},
            {"env-empty", {'J', "Unexpected content in envelope file", Place::HandedBack}},
            {"env-failed", {'J', "Error in envelope file (Failed): ", Place::Deleted}},
            {"env-norecip", {'J', "has no recipient line", Place::HandedBack}},
            {"env-traversal", {'J', "the address is not a plain file name", Place::HandedBack}},
            {"names", {'V', "uu file: ../../x [", Place::HandedBack}},
            {"neverclose", {'V', "WARNING: EOF in multipart processing.", Place::HandedBack}},
            {"shell", {'J', "Ext: External program reports exit code of 0", Place::HandedBack}},
        };
        std::vector<Input> in;
        std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> files;
        for (const auto& e : fs::directory_iterator(std::string(BRELLUM_SOURCE_DIR) + "/tests/badinput/inputs")) {
            std::string text;
            ReadWholeFile(e.path().string(), text);
            text = CrLf(Replace(text, "@MARKS@", marks));
            auto& slot = files[e.path().stem().string()];
            (e.path().extension() == ".eml" ? slot.first : slot.second) = text;
        }
        for (const auto& [name, pair] : files) {
            auto it = expected.find(name);
            if (it == expected.end()) {
                ADD_FAILURE() << "no expectation for input " << name;
                continue;
            }
            const auto& [log, line, place] = it->second;
            in.push_back(Make(name, pair.first.value_or(Installation::Message("alice@remote.test", "bob@example.com", "plain")),
                              log, line, place, pair.second.value_or(PlainEnvelope())));
        }
        const std::string plain = Installation::Message("alice@remote.test", "bob@example.com", "plain");
        in.push_back(Make("env-missing", plain, 'J', "Error: Could not open envelope file ", Place::Error, std::nullopt));
        in.push_back(Make("env-garbage", plain, 'J', "holds NUL bytes; text after them is ignored", Place::HandedBack,
                          std::string("\x00\xff\x01Written\x00\r\n\x00\x00", 14)));
        in.push_back(Make("env-endless", plain, 'J', "is longer than 1019 characters; the rest is ignored", Place::HandedBack,
                          "Written\r\n" + std::string(100000, 's') + "@remote.test"));
        in.push_back(Make("header-10mb", TenMegabyteHeader(), 'J', "No end of the headers in the first 30000 bytes of "));
        // The header texts end at their NUL bytes.
        in.push_back(Make("nul-bytes", NulBytes(), 'J', "Subject: nul"));
        in.push_back(Make("nested-52", Nested(52), 'V', "50 is too many MIME levels to recurse", Place::Held));
        in.push_back(Make("zip-names", WithAttachment("a.zip", "application/zip",
                                                      ZipEntry("../../x", 0, 4, "data") + ZipEntry("/tmp/x", 0, 4, "data")),
                          'V', "Done with .ZIP check"));
        // A streamed entry, a stray data descriptor, and a central directory
        // that claims 65535 entries and points back at the first header.
        in.push_back(Make("zip-loop", WithAttachment("loop.zip", "application/zip",
                                                     ZipEntry("a", 8, 0, "") + "PK\x07\x08" + std::string(12, '\0') +
                                                         ZipEntry("b", 0, 0xFFFFFFE1u, "") + "PK\x05\x06" +
                                                         std::string(6, '\0') + Le(0xFFFF, 2) + Le(0, 4) + Le(0, 4) +
                                                         Le(0, 2)),
                          'V', "Done with .ZIP check"));
        in.push_back(Make("rar-names", WithAttachment("a.rar", "application/x-rar", RarWith("../../x")), 'V',
                          "Processing .RAR file ../../x"));
        in.push_back(Make("tnef-names", WithAttachment("winmail.dat", "application/ms-tnef",
                                                       Tnef(TnefAttr(2, 0x00069002, 14, std::string(14, '\1')) +
                                                            TnefAttr(2, 0x00018010, 8, std::string("../../x\0", 8)) +
                                                            TnefAttr(2, 0x0006800F, 4, "data"))),
                          'V', "Found TNEF file name: ../../x"));
        in.push_back(Make("tnef-4gb", WithAttachment("winmail.dat", "application/ms-tnef",
                                                     Tnef(TnefAttr(2, 0x00069002, 14, std::string(14, '\1')) +
                                                          TnefAttr(2, 0x0006800F, 0xFFFFFFF0u, "short") +
                                                          TnefAttr(1, 0x00089006, 0xFFFFFFFFu, ""))),
                          'V', "Found a TNEF MIME type!"));
        // Runs that expand far past the declared length are cut there.
        in.push_back(Make("binhex-bomb", std::string(kReceived) + kHead + "\r\n" + BinhexRunText("bomb.txt", 100000, 400000),
                          'V', "Data Length=100000 "));
        // A pair whose own name holds shell syntax; the scanner gets the work
        // folder named after it.
        in.push_back(Make("a;b$(touch pwned)`touch pwned2`", WithAttachment("f.bin", "application/octet-stream", "x"), 'V',
                          "Scanned: Virus Free"));
        in.push_back(Make("dns-spoof", plain, 'J', "[Zen=127.0.0.2]. Answer=?"));
        return in;
    }

    // Where the pair's files are, as (folder below the spool, file name).
    std::vector<std::pair<std::string, std::string>> Find(const Installation& inst, const std::string& name) const {
        std::vector<std::pair<std::string, std::string>> found;
        std::set<std::string> names = {name + ".eml", name + ".hdr", "x" + name + ".eml", "x" + name + ".hdr"};
        for (const auto& e : fs::recursive_directory_iterator(inst.spool())) {
            if (!e.is_regular_file() || !names.count(e.path().filename().string())) continue;
            found.emplace_back(fs::relative(e.path().parent_path(), inst.spool()).generic_string(),
                               e.path().filename().string());
        }
        return found;
    }

    TempDir sandbox;
    std::string installRoot, cwd, marks, tools;
    std::optional<ProcessFolders> folders;
};

TEST_F(BadInputTest, EveryInputIsLoggedAndKept) {
    // Spoofed replies first (a wrong identifier, another question, another
    // port, all listing the address), then the real answer: not listed.
    ScriptedDnsResponder dns([](const std::vector<std::uint8_t>& query) {
        std::vector<ScriptedDatagram> out;
        auto listed = [](DnsReplyBuilder b) { return b.Answer("10.2.0.192.zen.test", 1, DnsRdataA("127.0.0.2")).Build(); };
        out.push_back({listed(DnsReplyBuilder(static_cast<std::uint16_t>(DnsQueryId(query) + 1))
                                  .Question("10.2.0.192.zen.test", 1))});
        out.push_back({listed(DnsReplyBuilder(DnsQueryId(query)).Question("other.test", 1))});
        out.push_back({listed(DnsReplyBuilder::ReplyTo(query)), true});
        out.push_back({DnsReplyBuilder::ReplyTo(query, 3).Build()});
        return out;
    });

    Installation inst;
    ASSERT_EQ(inst.root().rfind(installRoot, 0), 0u) << inst.root();
    const std::string args = JoinPath(tools, "args");
    const std::string stub = StubProgram(tools, "record", "lines " + args + "\n");
    inst.WriteProductFile("global.CFG", "LOGFILE Brellum/logs/junk.log\r\nLOGLEVEL DEBUG\r\nDNS " + dns.server() +
                                            "\r\nZen ip4r zen.test 127.0.0.2 5 0\r\n"
                                            "Ext external nonzero \"" + stub + " %SUBJECT% %MAILFROM%\" 1\r\n");
    inst.WriteProductFile("Virus.CFG", "LOGFILE Brellum/logs/virus.log\r\nLOGLEVEL DEBUG\r\nBANEXT exe\r\nBANZIPEXTS ON\r\nSCANFILE1 " + stub + "\r\n");

    std::vector<Input> corpus = Corpus();
    for (const auto& i : corpus) inst.DropPair(i.name, i.data, i.envelope ? &*i.envelope : nullptr);
    ASSERT_TRUE(folders->EnterWorkingFolder(cwd));
    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;

    const std::string virusLog = inst.ReadFile(inst.productDir() + "/logs/virus.log");
    const std::string junkLog = inst.ReadFile(inst.productDir() + "/logs/junk.log");
    int lost = 0;
    for (const auto& i : corpus) {
        SCOPED_TRACE(i.name);
        EXPECT_TRUE(LoggedFor(i.log == 'V' ? virusLog : junkLog, i.name, i.logLine)) << i.logLine;
        std::set<std::string> want;
        switch (i.place) {
            case Place::HandedBack: want = {"./x" + i.name + ".eml", "./x" + i.name + ".hdr"}; break;
            case Place::Held: want = {"spam/" + i.name + ".eml", "spam/" + i.name + ".hdr"}; break;
            case Place::Error: want = {"proc/error/" + i.name + ".eml"}; break;
            case Place::Deleted: break;
        }
        std::set<std::string> found;
        for (const auto& [folder, file] : Find(inst, i.name)) {
            bool again = !found.insert(folder + "/" + file).second;
            EXPECT_FALSE(again) << folder << "/" << file;
        }
        EXPECT_EQ(found, want);
        if (i.place == Place::HandedBack && found == want) {
            // Handed back whole: header lines may be added, the body is as it was.
            std::string back = inst.ReadFile(inst.spool() + "/x" + i.name + ".eml");
            auto body = [](const std::string& m) { return m.substr(std::min(m.find("\r\n\r\n"), m.size())); };
            EXPECT_TRUE(body(back) == body(i.data));
        }
        if (found.empty() && i.place != Place::Deleted) ++lost;
    }
    // The work folder is empty: no leftovers of any message.
    EXPECT_TRUE(fs::is_empty(inst.proc() + "/work"));

    // Nothing was written beside the installation, and no file of the
    // installation carries a name taken from a message.
    for (const auto& e : fs::recursive_directory_iterator(sandbox.path())) {
        if (!e.is_regular_file()) continue;
        std::string path = e.path().string();
        EXPECT_TRUE(path.rfind(JoinPath(inst.root(), ""), 0) == 0 || path.rfind(JoinPath(tools, ""), 0) == 0) << path;
        std::string file = e.path().filename().string();
        EXPECT_TRUE(file != "x" && file.rfind("pwned", 0) != 0) << path;
    }
    EXPECT_TRUE(fs::is_empty(marks));

    // The scanner and the external program got the message's texts as plain
    // arguments: the subject is one argument, as it stands.
    std::string argsSeen = inst.ReadFile(args);
    EXPECT_NE(argsSeen.find("\n$(touch " + marks + "/subject); touch " + marks + "/subject2 | `touch " + marks +
                        "/subject3` && echo >" + marks + "/subject4\n"),
              std::string::npos)
        << argsSeen;
    EXPECT_NE(argsSeen.find(NativePath("/a;b$(touch pwned)`touch pwned2`.vir/\n")), std::string::npos) << argsSeen;

    // The spoofed replies listed every address; none was believed.
    EXPECT_GT(dns.queriesSeen(), 0);
    EXPECT_EQ(junkLog.find("Test Zen fired"), std::string::npos);

    std::cout << corpus.size() << " bad inputs tried, " << lost << " lost\n";
    EXPECT_EQ(lost, 0);
}

}  // namespace
