/*
 * Holds mail that asks a list server for a subscription until its sender confirms it by reply.
 * ConfirmationStep picks out such incoming mail and sends it down one of two paths. A subscribe
 * request is moved, data file and envelope together, into the confirm folder, and a confirmation
 * request is written under the message's old paths. A reply carries a number in its subject from
 * which the held file's name is rebuilt, and the held pair then goes to the spool instead of the
 * reply. LoadConfirmConfiguration has to run first for a message, because it sets the flag that
 * ConfirmationStep tests.
 */
#include "actions/confirmation.h"

#include <string>

#include "actions/actions.h"
#include "actions/variables.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "platform/system.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

constexpr int kMoveTries = kConfirmMoveTries;
constexpr int kMoveDelayMs = kConfirmMoveDelayMs;
constexpr std::size_t kRequestLimit = kConfirmRequestLimit;
constexpr std::size_t kTemplateLimit = kConfirmTemplateLimit;
constexpr std::size_t kTextCapacity = kConfirmTextCapacity;
constexpr std::size_t kMaxNumber = kConfirmMaxNumber;

// Used only when confirm.eml cannot be opened; a template that opens but is empty gives an empty
// text, not this one.
constexpr const char* kDefaultText = "Please respond to this E-mail to confirm your action.\r\n";

std::string ProductDir() { return JoinPath(Globals().installDir.view(), kProductFolder); }

// Plain ASCII ranges, so the result does not depend on the locale and bytes above 127 are refused.
bool IsAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An empty string fails too, so callers need no separate check for a missing part.
bool AllAlnum(std::string_view s) {
    for (char c : s)
        if (!IsAlnum(c)) return false;
    return !s.empty();
}

// Takes either letter case and returns -1 for anything that is not a hex digit.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = LowerChar(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Falls back to the whole input when the path cannot be split into folder and name.
std::string NameOf(std::string_view path) {
    std::string folder, name;
    return SplitPath(path, folder, name) ? name : std::string(path);
}

// The envelope's name for a data file's name: its extension becomes ".hdr".
std::string EnvelopeNameOf(std::string_view dataName) {
    std::size_t dot = dataName.rfind('.');
    return std::string(dataName.substr(0, dot)) + ".hdr";
}

// Puts month and day in place of the first "####", so "c####.log" becomes "c0307.log" on 7 March.
// The date is the one at the time of the call, and a path without the mark comes back unchanged.
std::string DatedPath(std::string path) {
    std::size_t hashes = path.find("####");
    if (hashes == std::string::npos) return path;
    LocalTime t = GetLocalTime();
    path.replace(hashes, 4, FormatString("%-2.2d%-2.2d", t.month, t.day));
    return path;
}

// Gives an empty string past the last recipient, so the log lines can ask for a second recipient
// that may not exist.
std::string RecipientText(const MessageContext& ctx, int i) {
    return i < ctx.recipCount ? ctx.recips[i].address.str() : std::string();
}

// Views the part of the body that lies in the header buffer, not the whole message. A bodyStart of
// zero or one at the buffer's end gives an empty view; otherwise the view is valid only as long as
// the buffer.
std::string_view BodyOf(const MessageContext& ctx) {
    if (ctx.bodyStart == 0 || ctx.bodyStart >= ctx.headerLength) return {};
    return std::string_view(ctx.headerBuf + ctx.bodyStart, ctx.headerLength - ctx.bodyStart);
}

// Moves a file with the retries of the confirmation folder; errno-like code
// in err on failure.
bool MoveWithRetry(std::string_view from, std::string_view to, int& err) {
    if (MoveFileRetry(from, to, kMoveTries, kMoveDelayMs)) return true;
    // The code is read straight after the failed move, before another system call can replace it.
    // On success err is left as it was.
    err = LastSystemError();
    return false;
}

// The body lines of a held data file, each ended by CR LF, for
// %CONFIRMREQUEST%.
void CollectRequest(MessageContext& ctx, std::string_view heldData) {
    ctx.confirmRequest.clear();
    File file;
    if (!file.Open(heldData, FileMode::Read)) return;
    LineReader reader(&file);
    FixedText<LineReader::kMaxLine + 1> line;
    bool inBody = false;
    std::size_t total = 0;
    while (reader.ReadLine(line)) {
        if (!inBody) {
            // The line still has its line end here, so a length of at most 2 means a blank line.
            // That line ends the headers and is itself not collected.
            inBody = line.size() <= 2;
            continue;
        }
        std::string_view text = CutAtLineEnd(line.view());
        // The 2 counts the CR LF added below. Only whole lines are taken: the first one that would
        // pass the limit ends the collection, even if a later one would fit.
        if (total + text.size() + 2 > kRequestLimit) break;
        ctx.confirmRequest.append(text);
        ctx.confirmRequest.append("\r\n");
        total += text.size() + 2;
    }
}

std::string ConfirmationText(MessageContext& ctx) {
    std::string text;
    File file;
    std::string path = JoinPath(ProductDir(), "confirm.eml");
    if (file.Open(path, FileMode::Read)) {
        // One read of at most kTemplateLimit bytes; whatever the template holds beyond that is not
        // used.
        char buf[kTemplateLimit];
        long n = file.Read(buf, sizeof buf);
        if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
    } else {
        text = kDefaultText;
    }
    // Template text stops at a NUL, as it always has.
    std::size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    // CollectRequest must have filled ctx.confirmRequest before this, or %CONFIRMREQUEST% would
    // not stand for the present message.
    return ExpandVariablesText(ctx, text, kTextCapacity, "Confirm") + "\r\n";
}

// The envelope of the confirmation request, made from the held envelope:
// from the list server, to the requester only.
bool BuildRequestEnvelope(MessageContext& ctx, std::string_view heldEnvelope, std::string& out) {
    File file;
    if (!file.Open(heldEnvelope, FileMode::Read)) return false;
    // ctx.confirmListServer must be a valid recipient index here; HandleSubscribeRequest checks it
    // before it moves anything.
    const std::string listServer = ctx.recips[ctx.confirmListServer].address.str();
    LineReader reader(&file);
    FixedText<LineReader::kMaxLine + 1> line;
    int number = 0;
    while (reader.ReadLine(line)) {
        std::string_view text = TrimLineEnd(line.view());
        ++number;
        if (number == 2 || number == 3) {
            const std::string& to = number == 2 ? listServer : ctx.sender.str();
            LOG_CONFIRM(ctx, 100, "Changing from %s to %s>.", std::string(text).c_str(), to.c_str());
            out += to;
        } else {
            out += text;
        }
        out += "\r\n";
    }
    // With fewer than three lines one of the two addresses was never written, so the result cannot
    // be used.
    return number >= 3;
}

// Puts a held pair back into the work folder when the request could not be
// made, so that the message goes on as it came.
void PutBack(MessageContext& ctx, const std::string& heldData, const std::string& heldEnvelope) {
    // Anything already written under the message's own paths has to go first, because the moves
    // below do not replace an existing file.
    DeleteFile(ctx.dataPath.view());
    DeleteFile(ctx.envelopePath.view());
    // If the data file cannot be moved, the envelope is not tried, so the two stay together in the
    // confirm folder.
    if (!MoveFileNoReplace(heldData, ctx.dataPath.view()) || !MoveFileNoReplace(heldEnvelope, ctx.envelopePath.view()))
        LOG_CONFIRM(ctx, 10, "Could not put back %s; the request stays in %s", ctx.dataFileName.c_str(),
                    ConfirmFolder().c_str());
}

// Line 2 of a held envelope: the address that made the request.
std::string HeldSender(std::string_view heldEnvelope) {
    File file;
    if (!file.Open(heldEnvelope, FileMode::Read)) return std::string();
    LineReader reader(&file);
    FixedText<LineReader::kMaxLine + 1> line;
    if (!reader.ReadLine(line) || !reader.ReadLine(line)) return std::string();
    return std::string(TrimBlanks(TrimLineEnd(line.view())));
}

}  // namespace

// Requests are held and looked up through this one path, so both sides agree on the folder.
// HandleSubscribeRequest creates it when needed.
std::string ConfirmFolder() { return JoinPath(Globals().spoolDir.view(), "confirm"); }

// Turns a data file name into the number sent to the requester: the name without its first
// character, then the first three extension characters in hex. "D1a2b.SMD" gives "1a2b" and 53,
// 4d, 44, so "1a2b534d44". HandleConfirmationReply reverses this, so the two must change together.
// A name that does not fit gives an empty string.
std::string ConfirmationNumber(std::string_view dataFileName) {
    std::size_t dot = dataFileName.find('.');
    // The dot must be at index 2 or later, so that at least one character is left once the first
    // is dropped.
    if (dataFileName.size() < 2 || dot == std::string_view::npos || dot < 2) return std::string();
    std::string_view name = dataFileName.substr(1, dot - 1);
    std::string_view ext = dataFileName.substr(dot + 1);
    if (ext.size() < 3) return std::string();
    ext = ext.substr(0, 3);
    if (!AllAlnum(name) || !AllAlnum(ext)) return std::string();
    // Letters and digits have codes from 30 to 7a hex, so each takes exactly two digits and %2x
    // never pads with a blank.
    return FormatString("%.*s%2x%2x%2x", static_cast<int>(name.size()), name.data(),
                        static_cast<unsigned>(static_cast<unsigned char>(ext[0])),
                        static_cast<unsigned>(static_cast<unsigned char>(ext[1])),
                        static_cast<unsigned>(static_cast<unsigned char>(ext[2])));
}

// Returns 1 when the settings file was read, even if it switches the feature off, and 0 when it
// could not be opened. In the second case the process-wide log settings stay untouched.
int LoadConfirmConfiguration(MessageContext& ctx) {
    // Off until a CONFIRM ON line is met, so a missing file or setting leaves mail alone. With
    // several CONFIRM lines the last one decides.
    ctx.confirmEnabled = 0;
    std::string path = JoinPath(ProductDir(), "Confirm.CFG");
    File file;
    if (!file.Open(path, FileMode::ReadSettings)) {
        PrintDiagnostic("Confirm:   Not installed (no %s file).\n\n", path.c_str());
        return 0;
    }
    PrintDiagnostic("Confirm:   Config file found (%s).\n", path.c_str());
    // The log settings are process-wide: read into locals and set once, so
    // that another worker's lines never meet a half-set log.
    int level = 30;
    std::string logPath;
    bool invalidLevel = false;
    std::string badSetting;
    LineReader reader(&file);
    FixedText<LineReader::kMaxLine + 1> line;
    while (reader.ReadLine(line)) {
        // The line is changed through its raw buffer, so sync() has to follow before its length is
        // used again.
        NormalizeConfigLine(line.data());
        line.sync();
        if (line.empty()) continue;
        // These views point into the line buffer and last only until the next read; values kept
        // longer are copied into strings.
        std::string_view w[4];
        std::size_t n = SplitWords(line.view(), w, 4);
        if (n == 0) continue;
        std::string_view value = n > 1 ? w[1] : std::string_view();
        if (EqualsNoCase(w[0], "CONFIRM")) {
            if (EqualsNoCase(value, "ON")) {
                ctx.confirmEnabled = 1;
            } else {
                ctx.confirmEnabled = 0;
                // A CONFIRM line without a value also means OFF, but leaves badSetting empty and
                // so gives no warning.
                if (!EqualsNoCase(value, "OFF")) badSetting = value;
            }
        } else if (EqualsNoCase(w[0], "LOGLEVEL")) {
            level = LogLevelOfWord(value);
            invalidLevel = level < 0;
            // An unknown word selects level 100 instead of the default 30; the warning waits until
            // the new log settings are stored.
            if (invalidLevel) level = 100;
        } else if (EqualsNoCase(w[0], "LOGFILE")) {
            logPath = std::string(value);
            // A path with neither a drive colon nor a leading separator is taken as relative to
            // the install folder, not to the product folder where this settings file lies.
            if (logPath.find(':') == std::string::npos && (logPath.empty() || logPath[0] != kPathSeparator))
                logPath = JoinPath(Globals().installDir.view(), logPath);
            logPath = DatedPath(logPath);
        }
    }
    {
        GlobalLockHolder lock;
        Globals().confirmLogLevel = level;
        Globals().confirmLogPath = logPath;
    }
    if (!logPath.empty()) {
        LOG_CONFIRM(ctx, 100, "Setting log file to %s.", logPath.c_str());
        PrintDiagnostic("           Log File: %s - Path is %s.\n\n", logPath.c_str(),
                        IsLogFolderValid(logPath) ? "Valid" : "** Invalid **");
    }
    if (invalidLevel) LOG_CONFIRM(ctx, 20, "Warning: Log Level in CFG file invalid; setting to debug level.");
    if (!badSetting.empty())
        LOG_CONFIRM(ctx, 20, "Confirm setting %s not ON or OFF; setting to OFF", badSetting.c_str());
    return 1;
}

// Each test that fails leaves the message as it is, to go on normally. The order matters: the list
// server index must be set before either handler is called.
void ConfirmationStep(MessageContext& ctx) {
    if (!ctx.confirmEnabled) return;
    const std::string first = RecipientText(ctx, 0), second = RecipientText(ctx, 1);
    // A message that was held, deleted or quarantined is no longer ours to
    // turn into a request, and a deleted reply confirms nothing.
    if (ctx.passOn != 1) {
        LOG_CONFIRM(ctx, 50, "Message not passed on; not processing E-mail to %s [%s]", first.c_str(), second.c_str());
        return;
    }
    if (!(ctx.directionFlags & kDirIncoming)) {
        LOG_CONFIRM(ctx, 50, "Outgoing mail; not processing E-mail to %s [%s]", first.c_str(), second.c_str());
        return;
    }
    ctx.confirmListServer = -1;
    // Only the first two recipients are looked at, by given and by resolved address. The index
    // found is kept in ctx for the handlers.
    for (int i = 0; i < 2 && i < ctx.recipCount; ++i) {
        if (StartsWithNoCase(ctx.recips[i].address.view(), kListServerPrefix) ||
            StartsWithNoCase(ctx.recips[i].resolvedAddress.view(), kListServerPrefix)) {
            ctx.confirmListServer = i;
            break;
        }
    }
    if (ctx.confirmListServer < 0) {
        LOG_CONFIRM(ctx, 50, "Not to imailsrv; not processing E-mail to %s [%s]", first.c_str(), second.c_str());
        return;
    }
    LOG_CONFIRM(ctx, 100, "IMailSRV message received!");
    std::string_view subject = ctx.subject.view();
    std::size_t marker = FindText(subject, "confirmation #");
    // The length of "confirmation #"; the spelling without the blank is one shorter.
    std::size_t markerLength = 14;
    if (marker == std::string_view::npos) {
        marker = FindText(subject, "confirmation#");
        markerLength = 13;
    }
    if (marker != std::string_view::npos) {
        // The extra 1 skips the "0" that the request's subject puts before the number. In
        // "(confirmation #01a2b534d44)" the token becomes "1a2b534d44)". The bounds check matters
        // because substr throws when it starts past the end.
        std::size_t from = marker + markerLength + 1;
        std::string token(from < subject.size() ? subject.substr(from) : std::string_view());
        LOG_CONFIRM(ctx, 100, "Processing Confirmation #%s", token.c_str());
        HandleConfirmationReply(ctx, token);
        // Ends here whether or not the reply was accepted, so a reply that quotes the word
        // "subscribe" never starts a new request.
        return;
    }
    LOG_CONFIRM(ctx, 100, "NPC: %s", ctx.subject.c_str());
    if (ContainsText(subject, "subscribe") || ContainsText(BodyOf(ctx), "subscribe"))
        HandleSubscribeRequest(ctx);
    else
        LOG_CONFIRM(ctx, 100, "No subscribe found in subject/body; passing it on.");
}

// Swaps the message for a confirmation request under the same two paths. passOn is not touched, so
// what goes on from there is the request, while the original waits in the confirm folder.
void HandleSubscribeRequest(MessageContext& ctx) {
    LOG_CONFIRM(ctx, 30, "Handling a subscribe request from %s", ctx.sender.c_str());
    if (ctx.confirmListServer < 0 || ctx.confirmListServer >= ctx.recipCount) return;
    // Everything the request needs is checked before the pair moves, so
    // that a message that cannot become a request goes on as it came.
    std::string folder, dataName;
    if (!SplitPath(ctx.dataPath.view(), folder, dataName)) {
        LOG_CONFIRM(ctx, 100, "No \\ in datafile: %s", ctx.dataPath.c_str());
        return;
    }
    if (dataName.find('.') == std::string::npos) {
        LOG_CONFIRM(ctx, 100, "No . in datafile: %s", ctx.dataPath.c_str());
        return;
    }
    const std::string number = ConfirmationNumber(dataName);
    if (number.empty()) {
        LOG_CONFIRM(ctx, 20, "Datafile name %s gives no confirmation number; passing it on.", dataName.c_str());
        return;
    }
    // "<>" is the empty sender used by bounces; without a real address there is nobody who could
    // receive the request or answer it.
    if (ctx.sender.view() == "<>" || ctx.sender.view().find('@') == std::string_view::npos) {
        LOG_CONFIRM(ctx, 20, "No address to confirm %s; passing it on.", ctx.sender.c_str());
        return;
    }
    const std::string confirmDir = ConfirmFolder();
    CreateFolders(confirmDir);
    // Both files keep their names: the confirmation number is made from the data file's name, and
    // the reply looks for the envelope under that same name with ".hdr".
    const std::string heldData = JoinPath(confirmDir, dataName);
    const std::string heldEnvelope = JoinPath(confirmDir, NameOf(ctx.envelopePath.view()));
    int err = 0;
    if (!MoveWithRetry(ctx.dataPath.view(), heldData, err)) {
        LOG_CONFIRM(ctx, 100, "Couldn't move data file %s (%d). Error String: [%s]", ctx.dataPath.c_str(), err,
                    SystemErrorText(err).c_str());
        return;
    }
    if (!MoveWithRetry(ctx.envelopePath.view(), heldEnvelope, err)) {
        LOG_CONFIRM(ctx, 100, "Couldn't move recip file %s (%d). Error String: [%s]", ctx.envelopePath.c_str(), err,
                    SystemErrorText(err).c_str());
        // The data file has already moved at this point, so it must return or the message would be
        // left without its data.
        if (!MoveFileNoReplace(heldData, ctx.dataPath.view()))
            LOG_CONFIRM(ctx, 10, "Could not put back %s", ctx.dataPath.c_str());
        return;
    }

    // Reads the held copy, since nothing is left at ctx.dataPath after the move. It must come
    // before ConfirmationText, which expands the template.
    CollectRequest(ctx, heldData);
    const std::string text = ConfirmationText(ctx);
    const std::string listServer = ctx.recips[ctx.confirmListServer].address.str();
    std::string data = FormatString("From: <%s>\r\nTo: <%s>\r\n", listServer.c_str(), ctx.sender.c_str());
    // The "0" stands where the file name's first character was dropped. ConfirmationStep skips
    // exactly one character there, so the two must stay in step.
    data += "Subject: Confirmation Required (confirmation #0" + number + ")\r\n";
    data += FormatString("X-Confirmation: Brellum v%s confirmation request\r\n\r\n", VersionText());
    data += text;
    std::string envelope;
    // The envelope is built in memory before either file is written, so a bad one is found while
    // the old paths are still empty.
    if (!BuildRequestEnvelope(ctx, heldEnvelope, envelope)) {
        LOG_CONFIRM(ctx, 10, "Recipfile open err");
        PutBack(ctx, heldData, heldEnvelope);
        return;
    }
    if (!WriteFileAtomic(ctx.dataPath.view(), data)) {
        LOG_CONFIRM(ctx, 10, "Datafile open err");
        PutBack(ctx, heldData, heldEnvelope);
        return;
    }
    if (!WriteFileAtomic(ctx.envelopePath.view(), envelope)) {
        LOG_CONFIRM(ctx, 10, "Recipfile2 open err");
        PutBack(ctx, heldData, heldEnvelope);
        return;
    }
    LOG_CONFIRM(ctx, 100, "Done sending confirmation.");
}

// Returns 1 only when a held request was released and the reply consumed. On 0 the reply's files
// and passOn are unchanged, so the reply goes on as ordinary mail.
int HandleConfirmationReply(MessageContext& ctx, std::string_view token) {
    std::size_t close = token.find(')');
    // Affects only how many characters of the token are logged, 23 or 14, not how it is read.
    const bool longForm = close != std::string_view::npos && close > 15;
    const std::string tokenText(token);
    if (longForm)
        LOG_CONFIRM(ctx, 30, "Handling confirm request %-23.23s from %s", tokenText.c_str(), ctx.sender.c_str());
    else
        LOG_CONFIRM(ctx, 30, "Handling confirm request %-14.14s from %s", tokenText.c_str(), ctx.sender.c_str());
    // The number is the name part and three hex-coded characters; only
    // letters and digits are taken, so it can never name another path.
    std::string_view number = token.substr(0, close);
    std::string name, ext;
    // Seven is the least possible: one name character and six hex digits. Without a ")" the whole
    // rest of the subject is the number, so any blank or sign in it makes it invalid.
    if (AllAlnum(number) && number.size() >= 7 && number.size() <= kMaxNumber) {
        name = std::string(number.substr(0, number.size() - 6));
        std::string_view hex = number.substr(number.size() - 6);
        for (int i = 0; i < 3; ++i) {
            int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
            // A bad hex digit becomes NUL, which IsAlnum refuses, so both kinds of error end in an
            // empty ext. For "534d44" the three rounds give "S", "M" and "D".
            char c = hi < 0 || lo < 0 ? '\0' : static_cast<char>(hi * 16 + lo);
            if (!IsAlnum(c)) {
                ext.clear();
                break;
            }
            ext += c;
        }
    }
    // ".hdr" would name the held envelope itself.
    if (ext.size() != 3 || EqualsNoCase(ext, "hdr")) {
        LOG_CONFIRM(ctx, 100, "Confirmation %s not valid", tokenText.c_str());
        return 0;
    }
    const std::string confirmDir = ConfirmFolder();
    // "?" stands for the first character, which the number does not carry. "1a2b534d44" gives
    // "?1a2b.SMD", and since several files may match, the loop tries each in turn.
    const std::string pattern = "?" + name + "." + ext;
    for (const std::string& heldName : ListFiles(confirmDir, pattern)) {
        const std::string heldData = JoinPath(confirmDir, heldName);
        const std::string heldEnvelope = JoinPath(confirmDir, EnvelopeNameOf(heldName));
        LOG_CONFIRM(ctx, 100, "%s", heldData.c_str());
        LOG_CONFIRM(ctx, 100, "%s", heldEnvelope.c_str());
        // Without its envelope the requester is unknown, so such a data file cannot be confirmed.
        if (!FileExists(heldEnvelope)) continue;
        // Only the address that asked may confirm.
        const std::string requester = HeldSender(heldEnvelope);
        // The empty case is tested apart, so that an unreadable envelope can never match an empty
        // sender. Letter case is ignored.
        if (requester.empty() || !EqualsNoCase(requester, ctx.sender.view())) {
            LOG_CONFIRM(ctx, 30, "Confirmation %s is not from the requester; %s may not confirm it.",
                        std::string(number).c_str(), ctx.sender.c_str());
            continue;
        }
        // The released request takes the reply's place in the spool; the
        // reply itself is consumed.
        const std::string spool = Globals().spoolDir.str();
        // The new names come from the reply's files, not the held ones, with an "x" in front: a
        // reply in "D77.SMD" releases the request as "xD77.SMD".
        const std::string outData = JoinPath(spool, std::string(1, 'x').append(NameOf(ctx.dataPath.view())));
        const std::string outEnvelope = JoinPath(spool, std::string(1, 'x').append(NameOf(ctx.envelopePath.view())));
        int err = 0;
        if (!MoveWithRetry(heldData, outData, err)) {
            LOG_CONFIRM(ctx, 100, "Could not rename %s to %s (%d) Error String: [%s]", heldData.c_str(),
                        outData.c_str(), err, SystemErrorText(err).c_str());
            return 0;
        }
        if (!MoveWithRetry(heldEnvelope, outEnvelope, err)) {
            LOG_CONFIRM(ctx, 100, "Could not rename %s to %s (%d) Error String: [%s]", heldEnvelope.c_str(),
                        outEnvelope.c_str(), err, SystemErrorText(err).c_str());
            // Undoes the first move, so that the pair is whole again in the confirm folder and a
            // later reply can still release it.
            if (!MoveFileNoReplace(outData, heldData))
                LOG_CONFIRM(ctx, 10, "Could not put back %s", heldData.c_str());
            return 0;
        }
        LOG_CONFIRM(ctx, 100, "Confirmation %s OK; passing on subscription to IMailSRV.", std::string(number).c_str());
        // The reply is deleted only after both moves have succeeded; until then a failure can
        // still let it go on.
        DeleteFile(ctx.dataPath.view());
        DeleteFile(ctx.envelopePath.view());
        // The reply's files are gone, so later handling must not try to pass them on.
        ctx.passOn = 0;
        return 1;
    }
    LOG_CONFIRM(ctx, 30, "Confirmation %s: no held request; passing it on.", std::string(number).c_str());
    return 0;
}
