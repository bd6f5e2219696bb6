// The virus engine's limits at their edges: just under a limit the message
// scans clean (or as its content says); at or over it, the parts that were
// not looked at make the message a scan error, with the limit's log line.
#include "badinput/binhex_text.h"
#include "mailserver/mailserver.h"
#include "scan_test_util.h"
#include "text/limits.h"

#include <functional>
#include <string>
#include <vector>

namespace {

const char* const kHead = "From: a@remote.test\r\nTo: b@local.test\r\nSubject: t\r\nMIME-Version: 1.0\r\n";

std::string Nested(int layers) {
    std::string m = kHead;
    for (int i = 0; i < layers; ++i)
        m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) +
             "\r\n";
    return m + "Content-Type: text/plain\r\n\r\ndeep\r\n";
}

// A message of `leaves` leaf parts: the text part and attachments.
std::string Parts(int leaves) {
    return MessageWith(std::vector<TestPart>(static_cast<std::size_t>(leaves - 1), {"a.bin", "x"}));
}

std::string Le(unsigned v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// A ZIP file of stored, empty entries, each a bare local header.
std::string Zip(int entries, const std::string& name = "e") {
    std::string one = "PK\x03\x04" + Le(10, 2) + Le(0, 2) + Le(0, 2) + Le(0, 4) + Le(0, 4) + Le(0, 4) + Le(0, 4) +
                      Le(static_cast<unsigned>(name.size()), 2) + Le(0, 2) + name;
    std::string z;
    z.reserve(one.size() * static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i) z += one;
    return z;
}

// A RAR 4 file of `blocks` bare 7-byte blocks, the marker block first.
std::string Rar(int blocks) {
    std::string r("Rar!\x1a\x07\x00", 7);
    for (int i = 1; i < blocks; ++i) r += std::string("\x00\x00\x7a\x00\x00\x07\x00", 7);
    return r;
}

std::string WithFile(const std::string& name, const std::string& bytes) { return MessageWith({{name, bytes}}); }

// A part whose Content-Type header is `length` characters long and ends in
// the name "evil.exe": on one line, or unfolded from lines of at most 1001.
std::string LongContentType(std::size_t length, bool folded) {
    const std::string head = "Content-Type: application/octet-stream;", name = "name=evil.exe";
    std::string lines = head;
    std::size_t pad = length - head.size() - name.size() - (folded ? 0 : 1);
    while (pad > 0) {
        std::size_t take = std::min<std::size_t>(pad, 1000);
        lines += (folded ? "\r\n " : "") + std::string(take - 1, 'a') + ";";
        pad -= take;
    }
    lines += (folded ? "\r\n " : " ") + name;
    return std::string(kHead) + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n" + lines +
           "\r\n\r\nMZ\r\n--B--\r\n";
}

// A message whose winmail.dat holds `files` small attachments: files + 1
// extracted files. The part records fill up long before (the attachments
// of one TNEF file share the last one), so only the file count limits it.
std::string TnefFiles(int files) {
    std::string t("\x78\x9f\x3e\x22\x01\x00", 6);
    auto attribute = [&t](unsigned id, const std::string& data) {
        t += '\2' + Le(id, 4) + Le(static_cast<unsigned>(data.size()), 4) + data + Le(0, 2);
    };
    for (int i = 0; i < files; ++i) {
        attribute(0x00069002, std::string(14, '\1'));                         // attachment start
        attribute(0x00018010, "f" + std::to_string(i) + ".txt" + std::string(1, '\0'));  // title
        attribute(0x0006800F, "x");                                           // data
    }
    return MessageWith({{"winmail.dat", t, "application/ms-tnef"}});
}

std::string BinhexMessage(std::uint32_t declared, std::size_t runs) {
    return std::string(kHead) + "\r\n" + BinhexRunText("run.txt", declared, runs);
}

class VirusLimitsTest : public ScanTest {
protected:
    // A fresh message context whose virus log starts empty.
    void Fresh(int logLevel) {
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = logLevel;
        DeleteFile(tmp.Join("vir.log"));
    }
};

TEST_F(VirusLimitsTest, EachLimitAtItsEdge) {
    const std::string longName(kMaxEntryName - 4, 'n');
    const std::size_t bombRuns = kMaxBinhexOutput / 254 + 2;
    struct Case {
        const char* what;
        std::string message;
        int result;
        std::string logLine;  // present over the limit, absent under it
    } cases[] = {
        {"MIME depth under", Nested(kMaxMimeDepth), kScanClean, "too many MIME levels"},
        {"MIME depth over", Nested(kMaxMimeDepth + 1), kScanError,
         FormatString(kMimeDepthLog, kMaxMimeDepth)},
        {"part records under", Parts(kMaxPartRecords - 1), kScanClean, "MIME parts in one message"},
        {"part records at", Parts(kMaxPartRecords), kScanError,
         FormatString(kTooManyPartsLog, kMaxPartRecords - 1)},
        {"ZIP headers under", WithFile("a.zip", Zip(kZipStepLimit)), kScanClean, "headers in archive"},
        {"ZIP headers over", WithFile("a.zip", Zip(kZipStepLimit + 1)), kScanError, "ERROR: More than 100000 headers in archive "},
        {"RAR blocks under", WithFile("a.rar", Rar(kRarBlockLimit)), kScanClean, "headers in archive"},
        {"RAR blocks over", WithFile("a.rar", Rar(kRarBlockLimit + 1)), kScanError, "ERROR: More than 10000 headers in archive "},
        {"entry name at", WithFile("a.zip", Zip(1, longName + ".exe")), kScanBanned, "bytes in archive"},
        {"entry name over", WithFile("a.zip", Zip(1, longName + "x.exe")), kScanError,
         "ERROR: Entry name of 1001 bytes in archive "},
        {"MIME header line at", LongContentType(kMimeHeaderLineLimit - 1, false), kScanBanned, "MIME header longer"},
        {"MIME header line over", LongContentType(kMimeHeaderLineLimit, false), kScanError,
         FormatString(kMimeHeaderCutLog, static_cast<int>(kMimeHeaderLineLimit - 1))},
        {"unfolded header at", LongContentType(kMimeUnfoldLimit - 1, true), kScanBanned, "MIME header longer"},
        {"unfolded header over", LongContentType(kMimeUnfoldLimit, true), kScanError,
         FormatString(kMimeHeaderCutLog, static_cast<int>(kMimeUnfoldLimit - 1))},
        {"extracted files at", TnefFiles(kMaxExtractedFiles - 1), kScanClean, "files in one message"},
        {"extracted files over", TnefFiles(kMaxExtractedFiles), kScanError,
         FormatString(kTooManyFilesLog, kMaxExtractedFiles)},
        {"BinHex output under", BinhexMessage(static_cast<std::uint32_t>(kMaxBinhexOutput), 4), kScanClean, "cut at"},
        {"BinHex output over", BinhexMessage(static_cast<std::uint32_t>(kMaxBinhexOutput + 1), bombRuns), kScanError,
         FormatString(kBinhexCutLog, static_cast<unsigned>(kMaxBinhexOutput + 1),
                      static_cast<unsigned long long>(kMaxBinhexOutput))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh(30);
        Config({"BANEXT exe", "BANZIPEXTS ON"});
        EXPECT_EQ(Scan(c.message), c.result);
        EXPECT_EQ(Logged(c.logLine), c.result == kScanError) << Log();
    }
}

// The checks over the whole message text see its first 30000 bytes: the
// text the header reader kept when it ran first (as in the service), or
// what the engine reads itself. An OBJECT DATA tag whose last needed
// character is the last byte kept is found; one byte later it is not (the
// parts and scanners still see the whole message, so this is no scan error).
TEST_F(VirusLimitsTest, MessageTextAtItsEdge) {
    const std::string tag = "<OBJECT DATA=\"http:";
    // A message whose tag ends at byte `last` (counted from 0).
    auto objectEndingAt = [&](std::size_t last) {
        std::string m = std::string(kHead) + "\r\n";
        const std::size_t fill = last + 1 - tag.size();
        while (m.size() + 72 <= fill) m += std::string(70, 'f') + "\r\n";
        m += std::string(fill - m.size(), 'f');
        return m + tag + "//h/x.hta\"></OBJECT>\r\nmore text\r\n";
    };
    for (bool headersFirst : {false, true}) {
        const std::size_t limit = headersFirst ? kHeaderBufSize : kMessageTextLimit;
        for (bool past : {false, true}) {
            SCOPED_TRACE(std::string(headersFirst ? "headers read first, " : "engine alone, ") + (past ? "past" : "at"));
            Fresh(30);
            RemoveFolderTree(WorkDir());
            const std::string message = objectEndingAt(past ? limit : limit - 1);
            ASSERT_EQ(message.find(tag), (past ? limit : limit - 1) + 1 - tag.size());
            ctx->dataPath = tmp.Write("spool/D1234.eml", message);
            if (headersFirst) GetHeaders(*ctx);
            EXPECT_EQ(ScanMessageForViruses(*ctx, ctx->dataPath.view()), past ? kScanClean : kScanVirus);
            EXPECT_EQ(ctx->virusName.view(), past ? "" : "OBJECT DATA Vulnerability");
        }
    }
}

// The lists of Virus.CFG at their capacity: every line up to it is kept;
// the next one overwrites the last entry or is refused with its log line.
TEST_F(VirusLimitsTest, ConfigurationListsAtTheirCapacity) {
    enum Verdict { kOverwritesLast, kRefused };
    using Entries = std::function<std::vector<std::string>(const MessageContext&)>;
    auto list = [](int VirusLists::*count, auto member) -> Entries {
        return [=](const MessageContext& c) {
            std::vector<std::string> v;
            for (int i = 0; i < (*c.virusLists).*count; ++i) v.push_back(((*c.virusLists).*member)[i].str());
            return v;
        };
    };
    auto codes = [](bool virus) -> Entries {
        return [=](const MessageContext& c) {
            const ScannerDefinition& s = c.scanners[0];
            std::vector<std::string> v;
            for (int i = 0; i < (virus ? s.virusCodeCount : s.okCodeCount); ++i)
                v.push_back(std::to_string(virus ? s.virusCodes[i] : s.okCodes[i]));
            return v;
        };
    };
    struct Case {
        const char* keyword;
        int capacity;
        Verdict verdict;
        std::string logLine;  // at the line after the capacity, absent before it
        Entries entries;
    };
    const Case cases[] = {
        {"SKIPEXT", kMaxExtList, kOverwritesLast, "", list(&VirusLists::skipExtCount, &VirusLists::skipExts)},
        {"BANEXT", kMaxExtList, kOverwritesLast, "", list(&VirusLists::banExtCount, &VirusLists::banExts)},
        {"AAV_BOUNCEEXT", kMaxExtList, kRefused,
         FormatString("WARNING: More than %d AAV_BOUNCEEXT extensions; ", kMaxExtList),
         list(&VirusLists::bounceExtCount, &VirusLists::bounceExts)},
        {"BANNAME", kMaxNameList, kOverwritesLast, "", list(&VirusLists::bannedNameCount, &VirusLists::bannedNames)},
        {"ALLOWVULNERABILITIESFROM", kMaxAddressList, kOverwritesLast, "",
         list(&VirusLists::allowVulnerabilitiesFromCount, &VirusLists::allowVulnerabilitiesFrom)},
        {"ALLOWVULNERABILITIESTO", kMaxAddressList, kRefused, "Maximum number of ALLOWVULNERABILITIESTO lines reached.",
         list(&VirusLists::allowVulnerabilitiesToCount, &VirusLists::allowVulnerabilitiesTo)},
        {"ALLOWEZIPTO", kMaxAddressList, kRefused, "Maximum number of ALLOWEXIPTO lines reached",
         list(&VirusLists::allowEzipToCount, &VirusLists::allowEzipTo)},
        {"ALLOWEZIPFROM", kMaxAddressList, kRefused, "Maximum number of ALLOWEXIPFROM lines reached",
         list(&VirusLists::allowEzipFromCount, &VirusLists::allowEzipFrom)},
        {"VIRUSCODE1", kMaxScannerCodes, kRefused,
         FormatString("WARNING: More than %d codes for scanner 1; ignoring [VIRUSCODE1 ", kMaxScannerCodes), codes(true)},
        {"OKCODE1", kMaxScannerCodes, kRefused,
         FormatString("WARNING: More than %d codes for scanner 1; ignoring [OKCODE1 ", kMaxScannerCodes), codes(false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        Fresh(100);
        // Values that every list keeps as they are: short digits.
        auto value = [](int i) { return std::to_string(i + 1); };
        for (int i = 0; i < c.capacity; ++i) ApplyVirusSettingLine(*ctx, std::string(c.keyword) + " " + value(i));
        std::vector<std::string> full = c.entries(*ctx);
        ASSERT_EQ(full.size(), static_cast<std::size_t>(c.capacity));
        EXPECT_EQ(full.back(), value(c.capacity - 1));
        if (!c.logLine.empty()) {
            EXPECT_FALSE(Logged(c.logLine));
        }
        ApplyVirusSettingLine(*ctx, std::string(c.keyword) + " " + value(c.capacity));
        std::vector<std::string> after = c.entries(*ctx);
        ASSERT_EQ(after.size(), static_cast<std::size_t>(c.capacity));
        EXPECT_EQ(after.back(), value(c.verdict == kOverwritesLast ? c.capacity : c.capacity - 1));
        EXPECT_EQ(after.front(), value(0));
        if (!c.logLine.empty()) {
            EXPECT_TRUE(Logged(c.logLine)) << Log();
        }
    }
    // FORGINGVIRUS: 199 names are kept quietly; the line that fills the list
    // is logged, and so is every later one, which takes the last slot. The
    // names read first stay in use.
    Fresh(100);
    const VirusLists& lists = *ctx->virusLists;
    for (int i = 0; i < kMaxForgingViruses - 1; ++i) ApplyVirusSettingLine(*ctx, "FORGINGVIRUS W" + std::to_string(i));
    EXPECT_EQ(lists.forgingVirusCount, kMaxForgingViruses - 1);
    EXPECT_FALSE(Logged("Too many forging viruses listed"));
    ApplyVirusSettingLine(*ctx, "FORGINGVIRUS Full");
    EXPECT_TRUE(Logged("Too many forging viruses listed")) << Log();
    ApplyVirusSettingLine(*ctx, "FORGINGVIRUS Later");
    ASSERT_EQ(lists.forgingVirusCount, kMaxForgingViruses);
    EXPECT_EQ(lists.forgingViruses[0], "W0");
    EXPECT_EQ(lists.forgingViruses[kMaxForgingViruses - 2], "W198");
    EXPECT_EQ(lists.forgingViruses[kMaxForgingViruses - 1], "Later");
    const std::string log = Log();
    int lines = 0;
    for (std::size_t at = log.find("Too many forging viruses listed"); at != std::string::npos;
         at = log.find("Too many forging viruses listed", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2);
}

// A part name keeps 1000 characters; a longer one would be checked without
// its extension, so the message is a scan error rather than passing BANEXT.
TEST_F(VirusLimitsTest, PartNamesUpToTheirLimit) {
    for (std::size_t length : {kMimeValueLimit, kMimeValueLimit + 1}) {
        SCOPED_TRACE(length);
        Fresh(30);
        Config({"BANEXT exe", "BANCRVIRUSES OFF"});
        const std::string name = std::string(length - 4, 'n') + ".exe";
        EXPECT_EQ(Scan(MessageWith({{name, "MZ tool"}})), length <= kMimeValueLimit ? kScanBanned : kScanError);
        EXPECT_EQ(Logged(FormatString(kMimeNameCutLog, static_cast<int>(length))), length > kMimeValueLimit) << Log();
    }
}

// SUBJECT lines add at most 255 characters each to the subject note; a line
// that would pass the note's width is ignored and logged.
TEST_F(VirusLimitsTest, SubjectLinesAtTheirLimits) {
    for (std::size_t length : {kVirusSubjectLineLimit, kVirusSubjectLineLimit + 1}) {
        SCOPED_TRACE(length);
        Fresh(100);
        ApplyVirusSettingLine(*ctx, "SUBJECT " + std::string(length, 's'));
        EXPECT_EQ(ctx->virusSubject.str(), std::string(kVirusSubjectLineLimit, 's'));
    }
    // Two lines of 255 and one of a character fill the note's 511.
    ApplyVirusSettingLine(*ctx, "SUBJECT " + std::string(kVirusSubjectLineLimit, 't'));
    ApplyVirusSettingLine(*ctx, "SUBJECT u");
    ASSERT_EQ(ctx->virusSubject.size(), kVirusSubjectWidth - 1);
    EXPECT_FALSE(Logged("WARNING: SUBJECT text longer than"));
    ApplyVirusSettingLine(*ctx, "SUBJECT v");
    EXPECT_EQ(ctx->virusSubject.str().back(), 'u');
    EXPECT_TRUE(Logged(FormatString(kVirusSubjectFullLog, static_cast<int>(kVirusSubjectWidth - 1)))) << Log();
}

}  // namespace
