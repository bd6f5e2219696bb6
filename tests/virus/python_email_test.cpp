// The walker against real messages that nobody here wrote: Python's email
// test data. Every file the walker saves matches what Python's email package
// decodes for the same leaf part.
#include <map>
#include <sstream>

#include "support/paths.h"
#include "virus_test_util.h"

namespace {

const std::string kDataDir = HostSystemPath("/usr/lib/python3.11/test/test_email/data");

struct PyPart {
    std::string type, encoding, payload;
};

std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Text compares without regard to line-end style and trailing line ends:
// the walker writes the lines as they stand, Python drops the line end
// before a boundary.
std::string Normal(std::string s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class PythonEmailTest : public VirusTest {};

TEST_F(PythonEmailTest, SavedPartsMatchPythonsEmailPackage) {
    std::vector<std::string> names = ListFiles(kDataDir, "msg_*.txt");
    if (names.empty()) GTEST_SKIP() << "libpython3.11-testsuite missing";
    std::string script = JoinPath(BRELLUM_SOURCE_DIR, "tests/virus/email_parts.py");
    int compared = 0;
    std::vector<std::string> flagged;
    std::vector<std::string> args = {"python3", script};
    for (const std::string& name : names) args.push_back(JoinPath(kDataDir, name));
    int status = 0;
    std::string out = RunTool(args, "", tmp.Join("py.out"), &status);
    ASSERT_EQ(status, 0);
    // name -> lines Python printed for it
    std::map<std::string, std::vector<std::string>> report;
    {
        std::istringstream lines(out);
        std::string current;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("== ", 0) == 0)
                current = line.substr(3);
            else
                report[current].push_back(line);
        }
    }
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string path = JoinPath(kDataDir, name);
        const std::vector<std::string>& lines = report[name];
        if (!lines.empty() && (lines[0] == "defective" || lines[0] == "container")) continue;
        std::vector<PyPart> py;
        for (const std::string& line : lines) {
            std::istringstream words(line);
            PyPart p;
            std::string hex;
            words >> p.type >> p.encoding >> hex;
            p.payload = FromHex(hex);
            py.push_back(p);
        }
        std::string message;
        ASSERT_TRUE(ReadWholeFile(path, message));
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        RemoveFolderTree(WorkDir());
        DeleteFile(tmp.Join("vir.log"));
        Scan(message);
        if (ctx->scanResult >= kScanVirus) {
            // Read its own way on purpose: a finding, not a decoding.
            flagged.push_back(name + " " + ctx->virusName.c_str());
            continue;
        }
        for (int i = 0; i < ctx->attachmentCount && i < kMaxPartRecords; ++i) {
            const PartRecord& part = ctx->virusTables->parts[i];
            if (StartsWithNoCase(part.encoding.view(), "X-Found")) continue;
            if (!FileExists(part.tempPath.view())) continue;
            // A deleted text part gives its number to the next file.
            bool reused = false;
            for (int k = i + 1; k < ctx->attachmentCount && k < kMaxPartRecords; ++k)
                reused = reused || ctx->virusTables->parts[k].tempPath.view() == part.tempPath.view();
            if (reused) continue;
            ASSERT_LT(static_cast<std::size_t>(i), py.size()) << "part " << i;
            std::string ours = PartFile(i);
            const PyPart& theirs = py[i];
            if (EqualsNoCase(theirs.encoding, "base64"))
                EXPECT_EQ(ours, theirs.payload) << "part " << i << " " << theirs.type;
            else
                EXPECT_EQ(Normal(ours), Normal(theirs.payload)) << "part " << i << " " << theirs.type;
            ++compared;
        }
    }
    EXPECT_GE(compared, 30);
    // msg_33 names its boundary only in the RFC 2231 form (boundary*=), which
    // the walker does not read, so its part headers sit in the preamble;
    // msg_40 is a text/html part that names a boundary, so its "parts" are
    // MIME headers after the end of the message's MIME structure.
    EXPECT_EQ(flagged, (std::vector<std::string>{
                           "msg_33.txt [Outlook 'MIME segment in MIME Preamble' Vulnerability]",
                           "msg_40.txt [Outlook 'MIME segment in MIME Postamble' Vulnerability]"}));
}

}  // namespace
