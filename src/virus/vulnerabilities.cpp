// Tests for malformed MIME and for content that mail clients mishandle.
#include <string>

#include "service/log.h"
#include "service/message_context.h"
#include "text/text.h"
#include "virus/walk_state.h"

namespace {

// bit is a position, not a mask. With allowedVulnerabilities at 5 (binary 101), bits 0 and 2 are
// allowed and bit 1 is not. A set bit switches the matching test off.
bool Allowed(const MessageContext& ctx, int bit) { return (ctx.allowedVulnerabilities >> bit) & 1; }

// Tests marked "first" act only while no earlier finding holds the names.
bool FirstFinding(const MessageContext& ctx) { return ctx.scanResult < kScanVirus; }

// The colon must follow the name directly. A header with a blank before its colon does not match
// here; CheckSpaceGapVulnerability looks for that form.
bool StartsWithMimeHeader(std::string_view line) {
    return StartsWithNoCase(line, "Content-Type:") || StartsWithNoCase(line, "Content-Transfer-Encoding:") ||
           StartsWithNoCase(line, "Content-Disposition:");
}

// Makes a terminated copy for the %s log formats, because a string_view need not end in a zero.
// Text shorter than n is copied whole. The temporary lives until the end of the log call, so its
// c_str() may be passed directly.
std::string Head(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

}  // namespace

// Any CR in the view counts, so the caller must cut off a CRLF line end first, or an ordinary line
// would fire.
void CheckCrVulnerability(MessageContext& ctx, std::string_view line) {
    if (!ctx.checkVulnerabilities || Allowed(ctx, kVulnOlCr) || !FirstFinding(ctx)) return;
    if (line.find('\r') == std::string_view::npos) return;
    RecordFinding(ctx, "[Outlook 'CR' Vulnerability]", "[No attachment]");
    LogVirusLine(ctx, kLineNormal, 30, "Outlook 'CR' vulnerability [%-10.10s] in line %d", Head(line, 10).c_str(),
                 ctx.lineNumber);
}

// Finds a MIME header or its name parameter separated from the sign that should follow it. The
// three conditions add up to one finding for the line.
void CheckSpaceGapVulnerability(MessageContext& ctx, std::string_view line) {
    if (!ctx.checkVulnerabilities || Allowed(ctx, kVulnOlSpaceGap) || !FirstFinding(ctx)) return;
    bool fires = false;
    // "Content-Type : text/plain" fires, since the name matches but the name with its colon does
    // not.
    if (StartsWithNoCase(line, "Content-Type") && !StartsWithNoCase(line, "Content-Type:")) fires = true;
    if (StartsWithNoCase(line, "Content-Transfer-Encoding") && !StartsWithNoCase(line, "Content-Transfer-Encoding:"))
        fires = true;
    // A parameter written as name ="a.txt" fires. With filename="a.txt" the text "name=" is
    // present, so this condition stays quiet.
    if ((StartsWithNoCase(line, "Content-Type") || StartsWithNoCase(line, "Content-Disposition")) &&
        ContainsText(line, "name") && !ContainsText(line, "name="))
        fires = true;
    if (!fires) return;
    RecordFinding(ctx, "[Outlook 'Space Gap' Vulnerability]", "[No attachment]");
    LogVirusLine(ctx, kLineNormal, 30, "Outlook 'Space Gap' Vulnerability in line %d", ctx.lineNumber);
}

void CheckBlankFoldingVulnerability(MessageContext& ctx, std::string_view line) {
    if (!ctx.checkVulnerabilities || Allowed(ctx, kVulnOlBlankFolding) || !FirstFinding(ctx)) return;
    // Exactly one blank or one tab fires. An empty line or a line of two blanks does not.
    if (line != " " && line != "\t") return;
    RecordFinding(ctx, "[Outlook 'Blank Folding' Vulnerability]", "[No attachment]");
    LogVirusLine(ctx, kLineNormal, 30, "Outlook 'Blank Folding' vulnerability in line %d", ctx.lineNumber);
    LogVirusLine(ctx, kLineNormal, 100, "DATA: %-20.20s", Head(line, 20).c_str());
}

// Compares the declared audio type with the file name's extension. It does not ask FirstFinding,
// so it also reports after an earlier finding. A type of audio/x-wav with the name "a.exe" fires,
// and so does an empty name.
void CheckMimeHeaderVulnerability(MessageContext& ctx, std::string_view contentType, std::string_view name) {
    if (!ctx.checkVulnerabilities || Allowed(ctx, kVulnOlMimeHeader)) return;
    bool fires = false;
    if (ContainsText(contentType, "audio/x-wav") && !EndsWithNoCase(name, ".wav")) fires = true;
    // The last five characters are searched so that both endings pass: "song.mid" gives "g.mid"
    // and "song.midi" gives ".midi". The size test comes first because size() - 5 would wrap
    // around for a shorter name, and substr would then throw.
    if (ContainsText(contentType, "audio/x-midi") &&
        !(name.size() >= 5 && ContainsText(name.substr(name.size() - 5), ".mid")))
        fires = true;
    if (!fires) return;
    RecordFinding(ctx, "[Outlook 'MIME Header' Vulnerability]", name);
    std::string t(contentType), n(name);
    LogVirusLine(ctx, kLineNormal, 40, "Outlook 'MIME Header' Vulnerability: type=%s, name=%s.", t.c_str(), n.c_str());
}

void CheckPreambleVulnerability(MessageContext& ctx, std::string_view line) {
    if (!ctx.checkVulnerabilities || Allowed(ctx, kVulnOlMimeSegMimePre) || !FirstFinding(ctx)) return;
    // Only the outermost layer counts. The test does not know where the line stands, so the caller
    // must pass lines of the preamble.
    if (ctx.mimeLayer != 1 || !StartsWithMimeHeader(line)) return;
    RecordFinding(ctx, "[Outlook 'MIME segment in MIME Preamble' Vulnerability]", "[No attachment]");
    LogVirusLine(ctx, kLineNormal, 30, "Outlook 'MIME segment in MIME Preamble' vulnerability in line %d layer %d [%.30s]",
                 ctx.lineNumber, 1, Head(line, 30).c_str());
}

// As with the preamble test, the caller decides which lines belong here. There is no layer
// condition, and an earlier finding does not stop it.
void CheckPostambleVulnerability(MessageContext& ctx, std::string_view line) {
    if (!ctx.checkVulnerabilities || Allowed(ctx, kVulnMimeSegMimePost)) return;
    if (!StartsWithMimeHeader(line)) return;
    RecordFinding(ctx, "[Outlook 'MIME segment in MIME Postamble' Vulnerability]", "[No attachment]");
    LogVirusLine(ctx, kLineNormal, 30, "Outlook 'MIME segment in MIME Postamble' vulnerability in line %d",
                 ctx.lineNumber);
}

void CheckConflictingEncoding(MessageContext& ctx, std::string_view name, std::string_view first,
                              std::string_view second) {
    if (!ctx.checkVulnerabilities) return;
    // The order of the arguments matters: second may be longer than first. "base64" followed by
    // "base64 x" passes, while the reverse order is a conflict. This test has no allow bit of its
    // own.
    if (StartsWithNoCase(second, first)) return;
    RecordFinding(ctx, "[Conflicting Encoding Vulnerability]", name);
    LogVirusLine(ctx, kLineNormal, 30, "Conflicting Encoding vulnerability in %.100s [%.100s].", Head(name, 100).c_str(),
                 Head(first, 100).c_str());
}

void CheckLongBoundary(MessageContext& ctx, std::string_view boundary, std::string_view name) {
    if (!ctx.checkVulnerabilities || Allowed(ctx, kVulnOlLongBoundary)) return;
    // A boundary of 100 characters passes and one of 101 fires.
    if (boundary.size() <= 100) return;
    RecordFinding(ctx, "[Outlook 'Long Boundary' Vulnerability]", name);
    LogVirusLine(ctx, kLineNormal, 40, "Outlook 'Long Boundary' Vulnerability: boundary=%.80s. line=%d",
                 Head(boundary, 80).c_str(), ctx.lineNumber);
}

void CheckBoundarySpaceGap(MessageContext& ctx, std::string_view boundary) {
    if (!ctx.checkVulnerabilities || Allowed(ctx, kVulnOlBoundarySpaceGap)) return;
    // Text from the first semicolon on is not part of the boundary. "abc ;x" is tested as "abc "
    // and fires, while "abc; x" is tested as "abc" and passes.
    std::size_t semi = boundary.find(';');
    if (semi != std::string_view::npos) boundary = boundary.substr(0, semi);
    // front() and back() need at least one character, and a value such as ";x" is empty after the
    // cut.
    if (boundary.empty()) return;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (!blank(boundary.front()) && !blank(boundary.back())) return;
    RecordFinding(ctx, "[Outlook 'Boundary Space Gap' Vulnerability]", "[No attachment]");
    LogVirusLine(ctx, kLineNormal, 30, "Outlook 'Boundary Space Gap' vulnerability in line %d", ctx.lineNumber);
}

void CheckLongFilename(MessageContext& ctx, std::string_view name) {
    if (!ctx.checkVulnerabilities || Allowed(ctx, kVulnOlLongFilename)) return;
    // A name of 258 characters passes and one of 259 fires. The finding then stores the first 100
    // characters.
    if (name.size() <= 258) return;
    RecordFinding(ctx, "[Outlook 'Long Filename' Vulnerability]", name.substr(0, 100));
    LogVirusLine(ctx, kLineNormal, 30, "Outlook 'Long Filename' Vulnerability");
}

void CheckPartialVulnerability(MessageContext& ctx, std::string_view contentType, std::string_view name) {
    // banPartial takes the place of an allow bit for this test.
    if (!ctx.checkVulnerabilities || !ctx.banPartial) return;
    if (!ContainsText(contentType, "message/partial")) return;
    RecordFinding(ctx, "[Partial Vulnerability]", name);
    LogVirusLine(ctx, kLineNormal, 30, "Partial vulnerability in %.100s.", Head(name, 100).c_str());
}

void CheckObjectDataVulnerability(MessageContext& ctx, std::string_view body) {
    if (!ctx.checkVulnerabilities || Allowed(ctx, kVulnObjectData) || !FirstFinding(ctx)) return;
    // Both an object tag and one of the two data forms must occur somewhere in body. They are
    // searched separately, so they need not be in the same tag.
    if (!ContainsText(body, "<OBJECT ")) return;
    if (!ContainsText(body, "DATA=\"http:") && !ContainsText(body, "\"&#")) return;
    RecordFinding(ctx, "OBJECT DATA Vulnerability", "[In HTML Code]");
    LogVirusLine(ctx, kLineNormal, 30, "OBJECT DATA Vulnerability");
}

void CheckNonStandardHeader(MessageContext& ctx) {
    if (!ctx.checkVulnerabilities || Allowed(ctx, kVulnNonStandardHdr) || !FirstFinding(ctx)) return;
    // The judgement was made before this call. Here the flag becomes a finding, with a fixed text
    // in place of an attachment name.
    if (!ctx.nonStandardHeader) return;
    RecordFinding(ctx, "HEADER Vulnerability", "Non Standard Header");
    LogVirusLine(ctx, kLineNormal, 30, "Non Standard Header Vulnerability");
}

// Looks through the recorded file names for one whose extension is a class id in braces. banClsid
// is its own switch: checkVulnerabilities is not consulted.
void CheckClsidVulnerability(MessageContext& ctx) {
    if (!ctx.banClsid || !FirstFinding(ctx)) return;
    // fileCount is capped at the table size, so a larger count cannot lead the loop past the last
    // name.
    int count = ctx.fileCount < kMaxExtractedFiles ? ctx.fileCount : kMaxExtractedFiles;
    for (int i = 0; i < count; ++i) {
        std::string_view name = ctx.virusTables->fileNames[i].view();
        // A class id with its braces takes 38 characters, so a name of 32 or fewer cannot hold
        // one.
        if (name.size() <= 32) continue;
        std::size_t open = name.find('{');
        std::size_t close = name.find('}');
        if (open == std::string_view::npos || close == std::string_view::npos) continue;
        // A dot after the closing brace means another extension follows. "a.txt.{id}" goes on to
        // the finding, while "a.{id}.txt" is passed over.
        if (name.find('.', close) != std::string_view::npos) continue;
        RecordFinding(ctx, "CLSID Vulnerability", name);
        std::string n(name);
        LogVirusLine(ctx, kLineNormal, 30, "CLSID vulnerability: %s.", n.c_str());
        // One finding is enough, so the first matching name ends the search.
        return;
    }
}
