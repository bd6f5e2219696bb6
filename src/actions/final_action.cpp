// The final action of a message: the action log line, the extra header
// lines, the one rewrite, then copy, digest, alert, bounce, hold or delete.
#include <string>

#include "actions/action_steps.h"
#include "actions/actions.h"
#include "actions/notify.h"
#include "actions/variables.h"
#include "mailserver/mailserver.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/limits.h"
#include "text/text.h"

namespace {


std::string ProductDir() { return JoinPath(Globals().installDir.view(), kProductFolder); }

// A path that SplitPath cannot split is returned whole, so a bare file name still gives a usable
// name.
std::string NameOf(std::string_view path) {
    std::string folder, name;
    if (!SplitPath(path, folder, name)) return std::string(path);
    return name;
}

void AppendIfRoom(FixedText<kHeaderLinesWidth>& lines, std::string_view text) {
    if (lines.size() + text.size() < kHeaderLinesWidth) lines.append(text);
}

// Builds one line from the context as it stands before FinalAction adds headers. The action named
// in it is ctx.messageAction, not the code passed to FinalAction. The recipient and test lists
// both keep a comma after their last entry.
void WriteBlockList(MessageContext& ctx) {
    const LocalTime t = GetLocalTime();
    std::string recips, tests;
    for (int i = 0; i < ctx.recipCount && i < kMaxRecips; ++i) {
        recips += ctx.recips[i].address.view();
        recips += ',';
    }
    for (int i = 0; i < ctx.testCount; ++i) {
        const TestDefinition& d = ctx.tests[static_cast<std::size_t>(i)];
        if (d.triggered) tests += FormatString("%s=%d,", d.name.c_str(), d.weight);
    }
    // The precision in these formats pads with zeros: month 7 prints as "07" and 5 milliseconds as
    // "005". The fields are separated by "|", and their order is the order of the arguments.
    WriteBlockListLine(FormatString("%-2.2d/%-2.2d/%-4.4d|%-2.2d:%-2.2d:%-2.2d.%-3.3d|%s|%s|%d|%s|%s|%s|%s|%s| \n",
                                    t.month, t.day, t.year, t.hour, t.minute, t.second, t.millisecond,
                                    ctx.messageName.c_str(), ctx.remoteIp.c_str(), ctx.blklstWeight,
                                    ActionName(ctx.messageAction), recips.c_str(), ctx.sender.c_str(),
                                    ctx.subject.c_str(), tests.c_str()));
}

// A failed copy is logged and nothing is returned, so the caller goes on with the next file.
void CopyOne(MessageContext& ctx, std::string_view from, const std::string& to) {
    const std::string src(from);
    if (CopyFileNoOverwrite(src, to)) {
        LOG_JUNK(ctx, 100, "Copy [%s] to [%s]", src.c_str(), to.c_str());
    } else {
        LOG_JUNK(ctx, 50, "Error while attempting to copy [%s] to [%s] Error String: [%s]", src.c_str(), to.c_str(),
                 SystemErrorText(LastSystemError()).c_str());
    }
}

// The lowest index wins when several fired tests share the action. The result is -1 when there is
// none, so callers must check for a negative value before using it as an index.
int FirstFiredWithAction(const MessageContext& ctx, int code) {
    for (int i = 0; i < ctx.testCount; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        if (ctx.tests[k].triggered && ctx.testActionCode[k] == code) return i;
    }
    return -1;
}

void WriteDigests(MessageContext& ctx) {
    for (int i = 0; i < ctx.recipCount && i < kMaxRecips; ++i) {
        const RecipientEntry& r = ctx.recips[i];
        LOG_JUNK(ctx, 100, "ado=%d", r.resolvedDomainOffset);
        std::string_view resolved = r.resolvedAddress.view();
        std::size_t at = resolved.find('@');
        std::string_view domain = at == std::string_view::npos ? std::string_view() : resolved.substr(at + 1);
        std::string_view address = r.address.view();
        std::size_t userEnd = address.find('@');
        std::string name = userEnd == std::string_view::npos ? std::string(address)
                                                             : std::string(address.substr(0, userEnd)) + ".txt";
        // Both parts come from an address and become a folder and a file name, so they must pass
        // as single path components before a path is built from them.
        if (!IsSafePathComponent(domain) || !IsSafePathComponent(name)) {
            LOG_JUNK(ctx, 20, "Warning: no digest for [%s]: the address is not a plain file name", r.address.c_str());
            continue;
        }
        const std::string folder = JoinPath(JoinPath(ProductDir(), domain), "digest");
        CreateFolders(folder);
        // Append mode keeps the entries that earlier messages left in the same file.
        File digest;
        if (!digest.Open(JoinPath(folder, name), FileMode::Append)) {
            LOG_JUNK(ctx, 20, "Could not create digest file");
            continue;
        }
        // This part is joined as plain text and not passed through FormatString, which would take
        // the percent signs around RANDOMSTRING for conversions. Just the subject and sender lines
        // are formatted.
        std::string head =
            "--%RANDOMSTRING%\r\n"
            "Content-Type: text/plain;\r\n"
            "\tcharset=\"iso-8859-1\"\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "You have spam!\r\n"
            "\r\n";
        head += FormatString("Subject:      %s\r\n", ctx.subject.c_str());
        head += FormatString("From:         %s\r\n", ctx.sender.c_str());
        head +=
            "Tests Failed: [TODO]\r\n"
            "\r\n"
            "To view the E-mail, just click the attachment.\r\n"
            "\r\n"
            "--%RANDOMSTRING%\r\n"
            "Content-Type: message/rfc822;\r\n"
            "\tname=\"spam.eml\"\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "Content-Disposition: attachment;\r\n"
            "\tfilename=\"spam.eml\"\r\n"
            "\r\n";
        // FinalAction calls AlterMessage before it gets here, so the data file is read after that
        // step. If it cannot be read, the entry is still written, with an empty attachment.
        std::string data;
        if (!ReadWholeFile(ctx.dataPath.view(), data)) {
            LOG_JUNK(ctx, 20, "Could not open datafile for digest.");
            data.clear();
        }
        // One write per entry, so entries of two messages never mix.
        digest.Write(head + data);
        digest.Close();
    }
}

// Sends one notification, for the first fired test that has this action, and does nothing when no
// test matches. The template is named after the test: a test called HELO uses HELObounce.eml or
// HELOalert.eml in the product folder.
void SendNotification(MessageContext& ctx, int code) {
    const int test = FirstFiredWithAction(ctx, code);
    if (test < 0) return;
    LOG_JUNK(ctx, 100, "Starting bounce/alert");
    const std::string testName = ctx.tests[static_cast<std::size_t>(test)].name.str();
    const bool bounce = code == kActionBounce;
    const std::string name = testName + (bounce ? "bounce.eml" : "alert.eml");
    if (!IsSafePathComponent(name)) return;
    const std::string path = JoinPath(ProductDir(), name);
    // The default text is written just when the file is missing, so a template edited by hand is
    // kept.
    if (!FileExists(path)) {
        // The variables stay unexpanded in the file, and SendTemplateMessage fills them in for the
        // message at hand. The blank line after Subject matters, because that is where it stops
        // reading headers and starts the body.
        std::string text = "From: postmaster@%LOCALHOST%\r\nTo: %MAILFROM%\r\n";
        if (bounce) {
            text += "Subject: Undeliverable Mail\r\n\r\nDelivery Failed: %ALLRECIPS%\r\n\r\n"
                    "The mail server for %LOCALHOST% does not accept E-mail that fails the " +
                    testName + " spam test.\r\n";
        } else {
            text += "Subject: Deliverable Mail\r\n\r\nDelivery Succeeded: %ALLRECIPS%\r\n\r\n"
                    "The mail server for %LOCALHOST% does not want E-mail that fails the " +
                    testName + " spam test.  However, your message WAS delivered.\r\n";
        }
        text += "\r\nOriginal message follows:\r\n\r\n%FULLMSG%\r\n";
        // Two workers may write it at once; each writes the same text whole.
        if (WriteFileAtomic(path, text)) LOG_JUNK(ctx, 30, "Creating .eml bounce file");
    }
    // The expansion of the template works from ctx, so the test is set before the call. It stays
    // set afterwards.
    ctx.currentTest = test;
    SendTemplateMessage(ctx, path, 0, LogId::Junk);
}

// Moves a file into the error folder under its own name; false when that
// fails too (the file then stays where it is).
bool ToErrorFolder(MessageContext& ctx, std::string_view from) {
    // With no error folder configured the file is left where it is, and this case is not logged.
    const std::string error = Globals().errorDir.str();
    if (error.empty()) return false;
    CreateFolders(error);
    if (MoveFileNoReplace(from, JoinPath(error, NameOf(from)))) return true;
    LOG_JUNK(ctx, 10, "ERROR: Could not move %s to the error folder; it stays in the work folder",
             std::string(from).c_str());
    return false;
}

// Deletes what is at the destination, then moves, retrying every 2 seconds
// for up to 60 seconds.
bool MoveWithRetry(MessageContext& ctx, std::string_view from, std::string_view to, const char* kind) {
    DeleteFile(to);
    const std::int64_t start = TickMs();
    for (;;) {
        std::string folder, name;
        if (SplitPath(to, folder, name)) CreateFolders(folder);
        if (MoveFileNoReplace(from, to)) return true;
        const int err = LastSystemError();
        const std::string line =
            FormatString("ERROR: Could not %s E-mail!  Code: %d %d Error String: [%s] %s %s.  Re-trying.", kind, err, 0,
                         SystemErrorText(err).c_str(), std::string(from).c_str(), std::string(to).c_str());
        // The charset hold's line has never named a log: only the event text
        // carries it.
        if (std::string_view(kind) == "banned charset")
            LogEventOnly(ctx, "%s", line.c_str());
        else
            LogVirusLine(ctx, kLineNormal, 10, "%s", line.c_str());
        if (!FileExists(from) || TickMs() - start >= kHoldRetryLimitMs) return false;
        SleepMs(kHoldRetryMs);
    }
}

// An envelope that could not join its held data file goes to the error
// folder, and the data file follows it there; when the envelope cannot go
// there either, the data file comes back beside it. The pair stays whole.
void EnvelopeNotHeld(MessageContext& ctx, const std::string& heldData) {
    if (ToErrorFolder(ctx, ctx.envelopePath.view()))
        MoveFileNoReplace(heldData, JoinPath(Globals().errorDir.view(), NameOf(ctx.dataPath.view())));
    else
        MoveFileNoReplace(heldData, ctx.dataPath.view());
}

// The envelope under an upper-case ".HDR" is a copy the mail server may have
// left; it goes once the envelope itself has left the work folder (an
// envelope that had to stay beside its data file keeps everything).
void DeleteEnvelopeCopy(MessageContext& ctx) {
    const std::string envelope = ctx.envelopePath.str();
    const std::size_t dot = envelope.rfind('.');
    if (dot == std::string::npos || FileExists(envelope)) return;
    const std::string copy = envelope.substr(0, dot) + ".HDR";
    if (copy != envelope) DeleteFile(copy);
}

void HoldWithRetry(MessageContext& ctx, const std::string& dataTo, const std::string& envTo, const char* kind) {
    // The charset line has always read "Could not banned charset".
    const std::string retryWhat = std::string_view(kind) == "banned charset" ? kind : std::string("move ") + kind;
    if (!MoveWithRetry(ctx, ctx.dataPath.view(), dataTo, retryWhat.c_str())) {
        LogVirusLine(ctx, kLineNormal, 10, "ERROR: Could not move %s E-mail: Timed out!", kind);
        // The envelope follows its data file, so the pair stays in one place:
        // the error folder, or the work folder when that move fails too.
        if (ToErrorFolder(ctx, ctx.dataPath.view())) ToErrorFolder(ctx, ctx.envelopePath.view());
        DeleteEnvelopeCopy(ctx);
        return;
    }
    DeleteFile(envTo);
    std::string folder, name;
    if (SplitPath(envTo, folder, name)) CreateFolders(folder);
    if (!MoveFileNoReplace(ctx.envelopePath.view(), envTo)) {
        const int err = LastSystemError();
        LogVirusLine(ctx, kLineNormal, 10, "ERROR: Could not move %s E-mail2!  Code: %d %d Error String: [%s] %s %s", kind,
                     err, 0, SystemErrorText(err).c_str(), ctx.envelopePath.c_str(), envTo.c_str());
        EnvelopeNotHeld(ctx, dataTo);
    }
    DeleteEnvelopeCopy(ctx);
}

bool SpamHoldMove(MessageContext& ctx, std::string_view from, std::string_view to) {
    DeleteFile(to);
    const std::string f(from), t(to);
    if (MoveFileNoReplace(f, t)) {
        LOG_JUNK(ctx, 100, "Successfully move [%s] to [%s]", f.c_str(), t.c_str());
        return true;
    }
    const int err = LastSystemError();
    LOG_JUNK(ctx, 10, "ERROR: Could not move spam to hold!  Code: [%d] Error String: [%s] [%s] [%s]", err,
             SystemErrorText(err).c_str(), f.c_str(), t.c_str());
    return false;
}

// The banned-charset hold folder: "charset" beside the spam folder.
std::string CharsetHoldDir(const MessageContext& ctx) {
    // The path is cut at the first separator followed by "spam", and what follows is lost:
    // /var/spam/today becomes /var/charset, and so does /var/spamhold. Without a match the hold
    // folder is used unchanged.
    std::string dir = ctx.holdDir.str();
    const std::string spam = std::string(1, kPathSeparator) + "spam";
    std::size_t at = dir.find(spam);
    if (at != std::string::npos) dir = dir.substr(0, at) + kPathSeparator + "charset";
    return dir;
}

void HoldMessageFiles(MessageContext& ctx) {
    const std::string dataName = NameOf(ctx.dataPath.view());
    const std::string envName = NameOf(ctx.envelopePath.view());
    if (ctx.bannedCharsetFound) {
        const std::string dir = CharsetHoldDir(ctx);
        HoldWithRetry(ctx, JoinPath(dir, dataName), JoinPath(dir, envName), "banned charset");
        LOG_JUNK(ctx, 100, "Moving file to charset hold directory: %s", dir.c_str());
        LogLine(ctx, LogId::Virus, kLineNormal, 100, "Moving file to charset hold directory: %s", dir.c_str());
        return;
    }
    if ((ctx.virusFlags & 1) && !ctx.virusDataPath.empty() && !ctx.virusEnvelopePath.empty()) {
        LogLine(ctx, LogId::Virus, kLineNormal, 100, "Moving file to virus hold directory: %s",
                ctx.virusQuarantineDir.c_str());
        LOG_JUNK(ctx, 30, "LAST ACTION: Moving file to virus hold directory: %s", ctx.virusQuarantineDir.c_str());
        HoldWithRetry(ctx, ctx.virusDataPath.str(), ctx.virusEnvelopePath.str(), "virus-infected");
        return;
    }
    CreateHoldFolder(ctx, ctx.holdDataPath.view());
    CreateHoldFolder(ctx, ctx.holdEnvelopePath.view());
    LOG_JUNK(ctx, 100, "Moving file to spam hold directory  [%s][%s]", ctx.dataPath.c_str(), ctx.holdDataPath.c_str());
    if (!SpamHoldMove(ctx, ctx.dataPath.view(), ctx.holdDataPath.view())) {
        // The envelope follows its data file (or stays with it).
        if (ToErrorFolder(ctx, ctx.dataPath.view())) ToErrorFolder(ctx, ctx.envelopePath.view());
        return;
    }
    if (!SpamHoldMove(ctx, ctx.envelopePath.view(), ctx.holdEnvelopePath.view()))
        EnvelopeNotHeld(ctx, ctx.holdDataPath.str());
}

// The destinations HoldMessageFiles picks, for the move note.
void HoldDestinations(const MessageContext& ctx, std::string& dataTo, std::string& envelopeTo) {
    if (ctx.bannedCharsetFound) {
        const std::string dir = CharsetHoldDir(ctx);
        dataTo = JoinPath(dir, NameOf(ctx.dataPath.view()));
        envelopeTo = JoinPath(dir, NameOf(ctx.envelopePath.view()));
    } else if ((ctx.virusFlags & 1) && !ctx.virusDataPath.empty() && !ctx.virusEnvelopePath.empty()) {
        dataTo = ctx.virusDataPath.str();
        envelopeTo = ctx.virusEnvelopePath.str();
    } else {
        dataTo = ctx.holdDataPath.str();
        envelopeTo = ctx.holdEnvelopePath.str();
    }
}

// The hold folder is the configuration's choice, so the start-up rejoin
// cannot know it: a note records where the two files go.
void HoldMessage(MessageContext& ctx) {
    // The note must be on disk before the first file moves and may go only after both moves have
    // been tried. If the process stops in between, the note still tells where the two files were
    // going.
    std::string dataTo, envelopeTo;
    HoldDestinations(ctx, dataTo, envelopeTo);
    WriteMoveNote(ctx, dataTo, envelopeTo);
    HoldMessageFiles(ctx);
    RemoveMoveNote(ctx);
    RemoveAlterationNote(ctx);
}

}  // namespace

// Takes the full path of a file, not of a folder, and creates the part before the name:
// /hold/a/x.eml creates /hold/a. A path without a folder part creates nothing.
void CreateHoldFolder(MessageContext& ctx, std::string_view path) {
    LOG_JUNK(ctx, 100, "CreateHoldFolder parameter [%s]", std::string(path).c_str());
    std::string folder, name;
    if (!SplitPath(path, folder, name)) return;
    CreateFolders(folder);
    LOG_JUNK(ctx, 100, "Hold directory is [%s]", folder.c_str());
}

void FinalAction(MessageContext& ctx, int code) {
    if (ctx.blklst) WriteBlockList(ctx);
    const bool incoming = (ctx.directionFlags & kDirIncoming) != 0;
    if (ctx.xHeaderFlags & kXSender)
        AppendIfRoom(ctx.addedHeaderLines,
                     FormatString("X-Brellum-Sender: %s [%s]\r\n", ctx.sender.c_str(), ctx.remoteIp.c_str()));
    if (ctx.xHeaderFlags & kXSpoolName)
        AppendIfRoom(ctx.addedHeaderLines, FormatString("X-Brellum-Spoolname: %s\r\n", ctx.dataFileName.c_str()));
    if ((ctx.xHeaderFlags & kXWhitelist) && ctx.whitelisted)
        AppendIfRoom(ctx.addedHeaderLines, FormatString("X-Brellum-Whitelist: %s\r\n", ctx.whitelistReason.c_str()));
    // No content-classification engine runs here: its reference is empty.
    AppendIfRoom(ctx.addedHeaderLines, "X-Brellum-RefID: \r\n");
    if (!ctx.virusHeaderLine.empty()) {
        FixedText<kVirusHeaderLineWidth> line = ctx.virusHeaderLine;
        ExpandVariables(ctx, line, "Final Action-V", kExpandForHeader);
        AppendIfRoom(ctx.addedHeaderLines, line.view());
    }
    if (incoming && !ctx.xInHeader.empty()) {
        ExpandVariables(ctx, ctx.xInHeader, "Final Action-1", kExpandForHeader);
        AppendIfRoom(ctx.addedHeaderLines, ctx.xInHeader.view());
    } else if (!incoming && !ctx.xOutHeader.empty()) {
        ExpandVariables(ctx, ctx.xOutHeader, "Final Action-2", kExpandForHeader);
        AppendIfRoom(ctx.addedHeaderLines, ctx.xOutHeader.view());
    }
    if (!ctx.addedHeaderLines.empty() || !ctx.subjectTag.empty() || !ctx.footerText.empty() ||
        !ctx.bodyHeaderText.empty() || !ctx.virusFooterIn.empty() || !ctx.virusFooterOut.empty()) {
        const FixedText<kVirusFooterWidth>& virusFooter = incoming ? ctx.virusFooterIn : ctx.virusFooterOut;
        if (!virusFooter.empty()) ctx.footerText.append(virusFooter.view());
        ctx.virusSubject.append(ctx.subjectTag.view());
        AlterMessage(ctx, ctx.addedHeaderLines.view(), ctx.virusSubject.view(), ctx.bodyHeaderText.view(),
                     ctx.footerText.view());
    }
    switch (code) {
        case kActionCopyFile: {
            if (!ctx.copyFileWithHeaders) break;
            const int test = FirstFiredWithAction(ctx, kActionCopyFile);
            if (test < 0) break;
            LOG_JUNK(ctx, 100, "Copy message with Headers Start");
            const std::string folder = ctx.testActionParam[static_cast<std::size_t>(test)].str();
            CopyOne(ctx, ctx.envelopePath.view(), folder + NameOf(ctx.envelopePath.view()));
            CopyOne(ctx, ctx.dataPath.view(), folder + NameOf(ctx.dataPath.view()));
            break;
        }
        case kActionDigest:
            WriteDigests(ctx);
            break;
        case kActionAlert:
            SendNotification(ctx, kActionAlert);
            break;
        case kActionHold:
            HoldMessage(ctx);
            ctx.passOn = 0;
            break;
        case kActionBounce:
            SendNotification(ctx, kActionBounce);
            DeleteMessageFiles(ctx);
            ctx.passOn = 0;
            break;
        case kActionDelete:
            DeleteMessageFiles(ctx);
            ctx.passOn = 0;
            break;
        default:
            break;
    }
}
