// The data file's headers, the connecting address, the banned-address list
// and the ways a pair leaves the work folder.
#include <cerrno>
#include <cstring>
#include <string>

#include "mailserver/envelope_line.h"
#include "mailserver/mailserver.h"
#include "mailserver/queue_edit.h"
#include "mailserver/spare_file.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001u;

// Message bytes can hold a NUL, and the fields filled here are later logged through c_str(), so
// text is cut at the first one.
std::string_view CutAtNul(std::string_view s) {
    std::size_t n = s.find('\0');
    return n == std::string_view::npos ? s : s.substr(0, n);
}

// The line without its CR or LF; the last line may lack both. pos must not exceed text.size(), or
// substr throws; callers pass offsets inside a match they just found.
std::string_view LineAt(std::string_view text, std::size_t pos) {
    std::string_view rest = text.substr(pos);
    std::size_t e = rest.find_first_of("\r\n");
    return e == std::string_view::npos ? rest : rest.substr(0, e);
}

void ReadFrom(MessageContext& ctx, std::string_view buf) {
    std::size_t p = FindText(buf, "\nFrom:");
    if (p == std::string_view::npos) return;
    std::string_view line = CutAtNul(LineAt(buf, p + 1));
    if (line.size() > kFromLineLimit) {
        line = line.substr(0, kFromLineLimit);
        LOG_JUNK(ctx, kLevelDebug, kFromLineCutLog);
    }
    std::size_t gt = line.find('>');
    if (gt != std::string_view::npos) {
        line = line.substr(0, gt);
        std::size_t lt = line.rfind('<');
        if (lt != std::string_view::npos) {
            std::string_view inner = line.substr(lt + 1);
            ctx.fromHeader = inner.size() > 1 ? inner : std::string_view("<>");
        }
    } else {
        std::size_t colon = line.find(':');
        ctx.fromHeader = SkipBlanks(line.substr(colon + 1));
    }
}

void ReadReceivedId(MessageContext& ctx, std::string_view buf) {
    if (buf.size() < 2) return;
    std::size_t p = FindText(buf.substr(1), "Received:");
    if (p == std::string_view::npos) return;
    std::string_view after = buf.substr(p + 1);
    std::size_t id = FindText(after, " id ");
    if (id == std::string_view::npos) return;
    std::string_view v = CutAtNul(after.substr(id + 4));
    if (v.size() > ctx.receivedId.capacity()) v = v.substr(0, ctx.receivedId.capacity());
    std::size_t e = v.find_first_of("\t ;\r\n");
    if (e != std::string_view::npos) v = v.substr(0, e);
    ctx.receivedId = v;
}

void ReadMessageId(MessageContext& ctx, std::string_view buf) {
    std::size_t p = FindText(buf, "Message-ID: ");
    if (p == std::string_view::npos) return;
    std::string_view v = CutAtNul(LineAt(buf, p + 12));
    if (v.size() > ctx.messageId.capacity()) v = v.substr(0, ctx.messageId.capacity());
    ctx.messageId = v;
}

void ReadSubject(MessageContext& ctx, std::string_view buf) {
    std::size_t p = FindText(buf, "\nSubject:");
    if (p == std::string_view::npos || p + 10 > buf.size()) return;
    std::string s(CutAtNul(buf.substr(p + 10, kSubjectReadLimit)));
    // A folded header: join its first continuation line.
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == '\r' && s[i + 1] == '\n' && (s[i + 2] == ' ' || s[i + 2] == '\t')) {
            s.erase(i, 3);
            break;
        }
    }
    ctx.subject = CutAtLineEnd(s);
}

// Offset just past the blank line that ends the headers, or 0 when there is none; 0 cannot be a
// real result, since a separator has at least two bytes. Line ends may be mixed, so the separator
// that ends earliest wins. For CR LF CR LF at offset 10, the first pattern gives 14, and "\n\r\n"
// found at 11 gives 14 as well.
std::size_t FindBodyStart(std::string_view buf) {
    std::size_t best = std::string_view::npos;
    for (std::string_view sep : {std::string_view("\r\n\r\n"), std::string_view("\n\r\n"), std::string_view("\n\n")}) {
        std::size_t p = buf.find(sep);
        if (p != std::string_view::npos && (best == std::string_view::npos || p + sep.size() < best))
            best = p + sep.size();
    }
    return best == std::string_view::npos ? 0 : best;
}

// A message that is all header: five lines in a row at its end that do not
// begin like a header mark it.
void CheckNonStandardHeader(MessageContext& ctx) {
    // Lines are read from the bottom up. The first one with a known start ends the check without a
    // mark, and so does running out of lines before five odd ones were counted. Continuation lines
    // count as odd, as they match no entry of kStarts.
    std::string_view head(ctx.headerBuf, ctx.bodyStart);
    while (!head.empty() && (head.back() == '\r' || head.back() == '\n')) head.remove_suffix(1);
    static constexpr std::string_view kStarts[] = {"X-", "Content-Type", "To:", "Subject:", "From:", "Date:"};
    int odd = 0;
    while (!head.empty()) {
        std::size_t nl = head.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? head : head.substr(nl + 1);
        bool known = false;
        for (std::string_view s : kStarts) known = known || StartsWithNoCase(line.substr(0, 15), s);
        if (known) return;
        if (++odd >= 5) {
            ctx.nonStandardHeader = 1;
            return;
        }
        if (nl == std::string_view::npos) break;
        head = head.substr(0, nl);
        while (!head.empty() && head.back() == '\r') head.remove_suffix(1);
    }
}

// The first Received header with its continuation lines.
std::string_view FirstReceived(std::string_view header) {
    // p moves from line start to line start, so "Received:" inside a line does not count. An empty
    // view means that no line begins with it.
    std::size_t p = 0;
    for (;;) {
        if (StartsWithNoCase(header.substr(p), "Received:")) break;
        std::size_t nl = header.find('\n', p);
        if (nl == std::string_view::npos) return {};
        p = nl + 1;
    }
    std::size_t e = p;
    for (;;) {
        std::size_t nl = header.find('\n', e);
        if (nl == std::string_view::npos) return header.substr(p);
        e = nl + 1;
        // A line that starts with a blank or tab continues the header. Any other line, or the end
        // of the text, closes it; the view returned includes the final newline.
        if (e >= header.size() || (header[e] != ' ' && header[e] != '\t')) return header.substr(p, e - p);
    }
}

// The spool's error folder; empty when no folder is known, so that nothing
// is ever moved to a path relative to the working folder.
std::string ErrorFolder(const MessageContext& ctx) {
    // The configured spool folder comes first, then the configured error folder. The last resort
    // is derived from the data file: "/s/proc/work/a.eml" lies in "/s/proc/work", whose parent
    // "/s/proc" gives "/s/proc/error".
    const GlobalSettings& g = Globals();
    if (!g.spoolDir.empty()) return JoinPath(JoinPath(g.spoolDir.view(), "proc"), "error");
    if (!g.errorDir.empty()) return g.errorDir.str();
    std::string work, name, proc;
    if (SplitPath(ctx.dataPath.view(), work, name) && SplitPath(work, proc, name)) return JoinPath(proc, "error");
    return {};
}

std::string NameOf(std::string_view path) {
    std::string folder, name;
    // A path that cannot be split is taken as a bare file name.
    if (!SplitPath(path, folder, name)) return std::string(path);
    return name;
}

// Moves a file into the error folder under its "x" name.
void ToErrorFolder(MessageContext& ctx, std::string_view from, std::string_view xName) {
    std::string error = ErrorFolder(ctx);
    std::string errorTarget = error.empty() ? std::string() : JoinPath(error, xName);
    // The order of the tests matters: nothing is created or moved without a known folder, and the
    // folder must exist before the move. A failure is only logged, so callers cannot tell whether
    // the file arrived.
    if (error.empty() || !CreateFolders(error) || !MoveFileNoReplace(from, errorTarget))
        LOG_JUNK(ctx, kLevelError, "Cannot move %s to (%s); it stays in the work folder", std::string(from).c_str(),
                 errorTarget.c_str());
}

// Moves a file to the spool under its "x" name; when that fails, into the
// error folder. True when it reached the spool.
bool HandBack(MessageContext& ctx, std::string_view from, std::string_view xName, const char* failText) {
    std::string target = JoinPath(Globals().spoolDir.view(), xName);
    if (MoveFileRetry(from, target, kHandBackTries, kHandBackDelayMs)) return true;
    LOG_JUNK(ctx, kLevelDebug, "%s", failText);
    ToErrorFolder(ctx, from, xName);
    return false;
}

}  // namespace

// The bytes up to and including the blank line, or everything read when no usable end of the
// headers is known. The view points into ctx.headerBuf, so its contents change when GetHeaders
// runs again.
std::string_view HeaderPart(const MessageContext& ctx) {
    std::size_t n = ctx.bodyStart > 0 && ctx.bodyStart <= ctx.headerLength ? ctx.bodyStart : ctx.headerLength;
    return std::string_view(ctx.headerBuf, n);
}

bool ParseIpv4(std::string_view text, unsigned& value) {
    unsigned result = 0;
    int octets = 0;
    std::size_t i = 0;
    while (octets < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        unsigned octet = 0;
        int digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            octet = octet * 10 + static_cast<unsigned>(text[i] - '0');
            // Checked at each digit, so octet cannot overflow however long the run is. "256" fails
            // by value and "0001" by its number of digits.
            if (++digits > 3 || octet > 255) return false;
            ++i;
        }
        result = (result << 8) | octet;
        ++octets;
        if (octets < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    value = result;
    return true;
}

void GetHeaders(MessageContext& ctx) {
    ctx.bodyStart = 0;
    ctx.headerLength = 0;
    // Every reader stops at headerLength; the one NUL behind what was read
    // keeps it a text as well, without clearing 30 KB for every message.
    ctx.headerBuf[0] = '\0';
    LOG_JUNK(ctx, kLevelDebug, "Getting headers from Data File");
    File file;
    if (ctx.dataPath.empty() || !file.Open(ctx.dataPath.view(), FileMode::Read)) {
        LOG_VIRUS(ctx, kLevelWarning, "Couldn't open headers datafile (are you running an on-access virus scanner?)");
        return;
    }
    ctx.dataFileSize = file.Size();
    // A file shorter than the buffer is read up to the size the open saw,
    // without one more read to meet its end.
    std::size_t want = kHeaderBufSize;
    if (ctx.dataFileSize > 0 && ctx.dataFileSize < static_cast<std::int64_t>(want))
        want = static_cast<std::size_t>(ctx.dataFileSize);
    while (ctx.headerLength < want) {
        long n = file.Read(ctx.headerBuf + ctx.headerLength, want - ctx.headerLength);
        if (n <= 0) break;
        ctx.headerLength += static_cast<std::size_t>(n);
    }
    file.Close();
    ctx.headerBuf[ctx.headerLength] = '\0';
    std::string_view buf(ctx.headerBuf, ctx.headerLength);
    if (ctx.headerLength == 0) LOG_JUNK(ctx, kLevelWarning, "Data file %s is empty", ctx.dataPath.c_str());

    ReadFrom(ctx, buf);
    ReadReceivedId(ctx, buf);
    ReadMessageId(ctx, buf);
    ReadSubject(ctx, buf);
    ctx.bodyStart = FindBodyStart(buf);
    if (ctx.bodyStart == 0 && ctx.headerLength > 0)
        LOG_JUNK(ctx, kLevelWarning, "No end of the headers in the first %d bytes of %s",
                 static_cast<int>(ctx.headerLength), ctx.dataPath.c_str());
    if (ctx.bodyStart > 0 && ctx.dataFileSize - static_cast<std::int64_t>(ctx.bodyStart) <= 5)
        CheckNonStandardHeader(ctx);

    LOG_VIRUS(ctx, kLevelDebug, "Msgid: %.100s", ctx.messageId.c_str());
    LOG_VIRUS(ctx, kLevelDebug, "Subject: %.100s", ctx.subject.c_str());
}

// Takes the address from the first pair of square brackets in the topmost Received header.
// Whenever that fails, remoteIp and remoteIpNum are both set to loopback, so later code finds a
// usable address and the text and number agree.
void GetRemoteIp(MessageContext& ctx) {
    ctx.remoteIpNum = 0;
    std::string_view line = FirstReceived(HeaderPart(ctx));
    std::size_t open = line.find('[');
    if (open == std::string_view::npos) {
        LOG_HIJACK(ctx, kLevelDebug, "Could not find IP on first line of datafile (web messaging?)");
        // The number matches the text, so hold names and lookups agree with the log.
        ctx.remoteIp = "127.0.0.1";
        ctx.remoteIpNum = kLoopback;
        return;
    }
    std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) {
        LOG_HIJACK(ctx, kLevelDebug, "Could not find IP2 end on first line of datafile (web messaging)?");
        ctx.remoteIp = "127.0.0.1";
        ctx.remoteIpNum = kLoopback;
        return;
    }
    std::string_view inside = line.substr(open + 1, close - open - 1);
    unsigned value = 0;
    // Bracketed text that does not begin with a digit, such as a host name or an "IPv6:" literal,
    // is handled apart from a malformed IPv4 address; only the log entry differs.
    if (inside.empty() || inside[0] < '0' || inside[0] > '9') {
        LOG_HIJACK(ctx, kLevelDebug, "Warning: Could not find IP3 end on first line of datafile (bound)?");
        ctx.remoteIp = "127.0.0.1";
        ctx.remoteIpNum = kLoopback;
        return;
    }
    if (!ParseIpv4(inside, value)) {
        // The text comes from the message, so the log gets at most 40 characters of it, ended at a
        // NUL.
        std::string shown(CutAtNul(inside.substr(0, 40)));
        LOG_HIJACK(ctx, kLevelDebug, "Warning: [%s] on first line of datafile is no IPv4 address", shown.c_str());
        ctx.remoteIp = "127.0.0.1";
        ctx.remoteIpNum = kLoopback;
        return;
    }
    ctx.remoteIp = inside;
    ctx.remoteIpNum = value;
}

int CheckBannedIp(MessageContext& ctx) {
    GlobalSettings& g = Globals();
    std::string path = JoinPath(JoinPath(g.installDir.view(), kProductFolder), "bannedip.lst");
    File file;
    if (!file.Open(path, FileMode::ReadSettings)) return 1;
    LineReader reader(&file);
    char buf[LineReader::kMaxLine + 1];
    EnvelopeLine info;
    while (ReadWholeLine(reader, buf, LineReader::kMaxLine, info)) {
        std::string_view line(buf, info.length);
        if (line.starts_with("#") || TrimBlanks(line).empty()) continue;
        // "%d.%d.%d.%d/%d": as many numbers as can be read.
        long long n[5] = {0, 0, 0, 0, 0};
        int count = 0;
        std::string_view rest = SkipBlanks(line);
        while (count < 5) {
            std::size_t i = 0;
            if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) ++i;
            if (i >= rest.size() || rest[i] < '0' || rest[i] > '9') break;
            n[count++] = ParseDecimal(rest);
            while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
            rest.remove_prefix(i);
            char sep = count < 4 ? '.' : '/';
            if (count == 5 || rest.empty() || rest[0] != sep) break;
            rest.remove_prefix(1);
        }
        bool octetsOk = true;
        for (int k = 0; k < 4; ++k) octetsOk = octetsOk && n[k] >= 0 && n[k] <= 255;
        if (count < 4 || !octetsOk) {
            LOG_JUNK(ctx, kLevelLow, "BOGUS bannedip.lst entry: %d.%d.%d.%d/%d", static_cast<int>(n[0]),
                     static_cast<int>(n[1]), static_cast<int>(n[2]), static_cast<int>(n[3]), static_cast<int>(n[4]));
            continue;
        }
        // Compared before narrowing: a huge length must not wrap into 1..32.
        int prefix = count == 5 && n[4] > 0 && n[4] <= 32 ? static_cast<int>(n[4]) : 32;
        std::uint32_t entry = static_cast<std::uint32_t>((n[0] << 24) | (n[1] << 16) | (n[2] << 8) | n[3]);
        std::uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
        if ((entry & mask) != (ctx.remoteIpNum & mask)) continue;

        file.Close();
        LOG_JUNK(ctx, kLevelLow, "BANNED an E-mail: %s vs. %d.%d.%d.%d/%d", ctx.remoteIp.c_str(),
                 static_cast<int>(n[0]), static_cast<int>(n[1]), static_cast<int>(n[2]), static_cast<int>(n[3]),
                 prefix);
        ctx.messageAction = 17;
        ctx.bannedIp = 1;
        ctx.passOn = 0;
        std::string folder = ctx.holdDir.empty() ? ErrorFolder(ctx) : JoinPath(ctx.holdDir.view(), "bandip");
        if (folder.empty()) return 0;  // the pair stays in the work folder
        CreateFolders(folder);
        for (const PathText* p : {&ctx.dataPath, &ctx.envelopePath}) {
            std::string target = JoinPath(folder, NameOf(p->view()));
            if (MoveFileNoReplace(p->view(), target)) continue;
            LOG_JUNK(ctx, kLevelError, "Cannot move %s to (%s)", p->c_str(), target.c_str());
            // Keep the pair together: what could not go to the hold
            // folder goes to the error folder.
            std::string error = ErrorFolder(ctx);
            if (!error.empty() && CreateFolders(error)) MoveFileNoReplace(p->view(), JoinPath(error, NameOf(p->view())));
        }
        return 0;
    }
    LOG_JUNK(ctx, kLevelDebug, "No BANNEDIP.LST match to %s", ctx.remoteIp.c_str());
    return 1;
}

void PassOn(MessageContext& ctx, std::string_view argString) {
    (void)argString;
    if (Globals().spoolDir.empty() || ctx.dataPath.empty()) {
        LOG_JUNK(ctx, kLevelError, "Cannot hand back %s: no spool folder", ctx.argPath.c_str());
        return;
    }
    std::string envelopeName = NameOf(ctx.envelopePath.view());
    std::string dataName = NameOf(ctx.dataPath.view());
    std::string xEnvelope = "x" + envelopeName;
    std::string xData = "x" + dataName;

    // Each file moves straight from the work folder to its "x" name in the
    // spool. A rename to the "x" name inside the work folder first would,
    // after a kill between the two steps, leave a pair that the next start
    // sets aside and hands back later as "xx...".
    std::string envelopeAt = ctx.envelopePath.str();
    std::string dataAt = ctx.dataPath.str();

    // The data file goes first, so that the mail server never sees an
    // envelope without its data file.
    bool dataInSpool = HandBack(ctx, dataAt, xData, "Cannot move data file to spool");
    ctx.dataFileLeft = dataInSpool ? 1 : 0;
    if (!dataInSpool) {
        // Keep the pair together in the error folder.
        ToErrorFolder(ctx, envelopeAt, xEnvelope);
        return;
    }
    if (!HandBack(ctx, envelopeAt, xEnvelope, "Cannot move Envelope file to spool")) {
        std::string error = ErrorFolder(ctx);
        std::string from = JoinPath(Globals().spoolDir.view(), xData);
        if (!MoveFileNoReplace(from, JoinPath(error, xData)))
            LOG_JUNK(ctx, kLevelError, "Cannot move %s to (%s)", from.c_str(), error.c_str());
    }
}

// Unlike PassOn, this keeps the original file names. The two moves are independent: the data file
// is tried even when the envelope could not be moved, and a file of the same name in the error
// folder is not replaced.
void MoveToErrorFolder(MessageContext& ctx) {
    LOG_JUNK(ctx, kLevelDebug, "Moving the envelop and Data to Error");
    std::string error = ErrorFolder(ctx);
    if (error.empty()) {
        LOG_JUNK(ctx, kLevelError, "Cannot move Envelope to (%s)", ctx.envelopePath.c_str());
        return;
    }
    CreateFolders(error);
    std::string envelopeTarget = JoinPath(error, NameOf(ctx.envelopePath.view()));
    if (!ctx.envelopePath.empty() && MoveFileNoReplace(ctx.envelopePath.view(), envelopeTarget))
        LOG_JUNK(ctx, kLevelError, "Envelope is moved to (%s)", envelopeTarget.c_str());
    else
        LOG_JUNK(ctx, kLevelError, "Cannot move Envelope to (%s)", envelopeTarget.c_str());
    std::string dataTarget = JoinPath(error, NameOf(ctx.dataPath.view()));
    if (!ctx.dataPath.empty() && MoveFileNoReplace(ctx.dataPath.view(), dataTarget))
        LOG_JUNK(ctx, kLevelError, "Data is moved to (%s)", dataTarget.c_str());
    else
        LOG_JUNK(ctx, kLevelError, "Cannot move data to (%s)", dataTarget.c_str());
}

void DeleteMessageFiles(MessageContext& ctx) {
    if (!ctx.dataPath.empty()) DeleteFile(ctx.dataPath.view());
    LOG_JUNK(ctx, kLevelDebug, "Data File [%s] deleted.", ctx.dataPath.c_str());
    if (!ctx.envelopePath.empty()) DeleteFile(ctx.envelopePath.view());
    LOG_JUNK(ctx, kLevelDebug, "Data File [%s] deleted.", ctx.envelopePath.c_str());
    // argPath may name the same file as dataPath, which has been dealt with above.
    if (!ctx.argPath.empty() && ctx.argPath.view() != ctx.dataPath.view()) DeleteFile(ctx.argPath.view());
    LOG_JUNK(ctx, kLevelDebug, "Origfile File [%s] deleted.", ctx.argPath.c_str());
}

namespace {

// The note lies beside the envelope and is named after it. Without an envelope path there is no
// note, and the callers then do nothing.
std::string MoveNotePath(const MessageContext& ctx) {
    return ctx.envelopePath.empty() ? std::string() : ctx.envelopePath.str() + kMoveNoteSuffix;
}

// The note of the pair whose envelope would be `envelopeName`, spelt in any
// case; empty when there is none.
std::string FindMoveNote(std::string_view workFolder, std::string_view envelopeName) {
    return FindFileNoCase(workFolder, std::string(envelopeName) + kMoveNoteSuffix);
}

}  // namespace

void WriteMoveNote(MessageContext& ctx, std::string_view dataTo, std::string_view envelopeTo) {
    const std::string note = MoveNotePath(ctx);
    if (note.empty()) return;
    const std::string text = std::string(dataTo) + "\n" + std::string(envelopeTo) + "\n";
    if (WriteNote(ctx, NoteKind::Move, note, text, true) != 1 && !WriteFileAtomic(note, text))
        LOG_JUNK(ctx, kLevelError, "Cannot write %s; a kill during the move would split the pair", note.c_str());
}

void RemoveMoveNote(MessageContext& ctx) {
    const std::string note = MoveNotePath(ctx);
    if (!note.empty()) RemoveNote(ctx, NoteKind::Move, note);
}

// Tells where a file still in the work folder should follow its partner after an interrupted move.
// The result is empty when there is no complete note or when the note does not clearly apply to
// this file.
std::string NotedDestination(std::string_view workFolder, std::string_view name, bool isEnvelope) {
    std::string envelopeName(name);
    if (!isEnvelope) {
        // The poller's envelope name: lower case, first ".eml" as ".hdr".
        envelopeName = ToLower(name);
        std::size_t pos = envelopeName.find(".eml");
        if (pos != std::string::npos) envelopeName.replace(pos, 4, ".hdr");
    }
    std::string note = FindMoveNote(workFolder, envelopeName);
    // Second guess for a data file: the last four characters are replaced, whatever they are.
    // "D1.SMD" has no ".eml", so the first try looks for "d1.smd", while this one looks for
    // "D1.hdr".
    if (note.empty() && !isEnvelope)
        note = FindMoveNote(workFolder, std::string(name.substr(0, name.size() >= 4 ? name.size() - 4 : 0)) + ".hdr");
    if (note.empty()) return {};
    std::string text;
    if (!ReadWholeFile(note, text)) return {};
    const std::size_t lf = text.find('\n');
    if (lf == std::string::npos || text.empty() || text.back() != '\n') return {};
    const std::string dataTo = text.substr(0, lf);
    // Skips the first newline and drops the last: for "A\nB\n" the size is 4 and lf is 1, so one
    // character is taken from offset 2, "B".
    const std::string envelopeTo = text.substr(lf + 1, text.size() - lf - 2);
    const std::string& mine = isEnvelope ? envelopeTo : dataTo;
    const std::string& partner = isEnvelope ? dataTo : envelopeTo;
    std::string folder, mineName;
    // The note must name this very file, the partner must already be at its destination, and this
    // file's own destination must be free. If the partner has not arrived, the move never got
    // halfway and the pair is still together.
    if (!SplitPath(mine, folder, mineName) || mineName != name || !FileExists(partner) || FileExists(mine)) return {};
    return mine;
}

namespace {

std::string AlterationNotePath(const MessageContext& ctx) {
    return ctx.dataPath.empty() ? std::string() : ctx.dataPath.str() + kAlterationNoteSuffix;
}

// Writer and checker share this text, so notes can be compared as strings. Size 1204 and checksum
// 0xab give "1204 00000000000000ab" and a newline. After a change of format, notes already on disk
// no longer match.
std::string NoteText(std::uint64_t size, std::uint64_t checksum) {
    return FormatString("%llu %016llx\n", static_cast<unsigned long long>(size),
                        static_cast<unsigned long long>(checksum));
}

constexpr std::uint64_t kFnvPrime = 1099511628211ull;
inline void Step(std::uint64_t& hash, char c) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
}

constexpr std::uint64_t kWordPrime = 0x9e3779b97f4a7c15ull;

inline std::uint64_t Rotate(std::uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }

// Little-endian on every machine, so a note means the same everywhere.
inline std::uint64_t Word(const unsigned char* p) {
    return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8 |
           static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 24 |
           static_cast<std::uint64_t>(p[4]) << 32 | static_cast<std::uint64_t>(p[5]) << 40 |
           static_cast<std::uint64_t>(p[6]) << 48 | static_cast<std::uint64_t>(p[7]) << 56;
}

inline void Mix(std::uint64_t& lane, std::uint64_t word) { lane = Rotate((lane ^ word) * kWordPrime, 29); }
}  // namespace

std::uint64_t ContinueChecksum(std::uint64_t hash, const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) Step(hash, data[i]);
    return hash;
}

std::uint64_t FourLaneChecksumOf(std::string_view data) {
    std::uint64_t lanes[4] = {kChecksumStart, kChecksumStart, kChecksumStart, kChecksumStart};
    for (std::size_t i = 0; i < data.size(); ++i) Step(lanes[i & 3], data[i]);
    std::uint64_t hash = kChecksumStart;
    for (std::uint64_t lane : lanes) {
        hash ^= lane;
        hash *= kFnvPrime;
    }
    return hash;
}

void DataChecksum::Block(const unsigned char* p) {
    Mix(lanes_[0], Word(p));
    Mix(lanes_[1], Word(p + 8));
    Mix(lanes_[2], Word(p + 16));
    Mix(lanes_[3], Word(p + 24));
}

void DataChecksum::Add(const char* data, std::size_t size) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    size_ += size;
    if (pendingSize_ > 0) {
        const std::size_t take = size < kBlock - pendingSize_ ? size : kBlock - pendingSize_;
        std::memcpy(pending_ + pendingSize_, p, take);
        pendingSize_ += take;
        p += take;
        size -= take;
        if (pendingSize_ < kBlock) return;
        Block(pending_);
        pendingSize_ = 0;
    }
    for (; size >= kBlock; p += kBlock, size -= kBlock) Block(p);
    if (size > 0) std::memcpy(pending_, p, size);
    pendingSize_ = size;
}

std::uint64_t DataChecksum::Value() const {
    std::uint64_t lanes[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
    if (pendingSize_ > 0) {
        unsigned char last[kBlock] = {};
        std::memcpy(last, pending_, pendingSize_);
        for (int k = 0; k < 4; ++k) Mix(lanes[k], Word(last + 8 * k));
    }
    // The length tells a text from the same text with zeros after it.
    std::uint64_t hash = size_ * kWordPrime;
    for (std::uint64_t lane : lanes) hash = Rotate((hash ^ lane) * kWordPrime, 31);
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    return hash;
}

std::uint64_t ChecksumOf(std::string_view data) {
    DataChecksum sum;
    sum.Add(data.data(), data.size());
    return sum.Value();
}

void WriteAlterationNote(MessageContext& ctx, std::uint64_t size, std::uint64_t checksum) {
    const std::string note = AlterationNotePath(ctx);
    if (note.empty()) return;
    ctx.alterationNoteRemoved = 0;
    // A note cut short by a kill matches nothing, and the rename it stands
    // before has not happened then: the data file is still the old one.
    File f;
    if (WriteNote(ctx, NoteKind::Alteration, note, NoteText(size, checksum), false) != 1 &&
        !(f.Open(note, FileMode::Write) && f.Write(NoteText(size, checksum))))
        LOG_JUNK(ctx, kLevelError, "Cannot write %s", note.c_str());
}

bool IsAlreadyAltered(MessageContext& ctx) {
    // No note at the start of the run: none to look for.
    if (Globals().alterationNotesAtStart.load() == 0) return false;
    const std::string note = AlterationNotePath(ctx);
    if (note.empty() || !FileExists(note)) return false;
    std::string noted, data;
    if (!ReadWholeFile(note, noted) || !ReadWholeFile(ctx.dataPath.view(), data)) return false;
    if (noted == NoteText(data.size(), ChecksumOf(data))) return true;
    // A note that an earlier version wrote before it was stopped.
    return noted == NoteText(data.size(), FourLaneChecksumOf(data)) ||
           noted == NoteText(data.size(), ContinueChecksum(kChecksumStart, data.data(), data.size()));
}

void RemoveAlterationNote(MessageContext& ctx) {
    const std::string note = AlterationNotePath(ctx);
    // A data file that could not leave keeps its note for the next round.
    if (note.empty() || ctx.alterationNoteRemoved || (!ctx.dataFileLeft && FileExists(ctx.dataPath.view())))
        return;
    RemoveNote(ctx, NoteKind::Alteration, note);
    ctx.alterationNoteRemoved = 1;
}
