// Carrying out the actions of the fired tests for one recipient.
#include <string>

#include "actions/action_steps.h"
#include "actions/variables.h"
#include "mailserver/queue_edit.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/system.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/limits.h"
#include "text/text.h"

namespace {


// DoAction uses this for the "Message OK" line: one fired test with such an action suppresses it.
// It has no say in which actions run.
bool IsFinalType(const MessageContext& ctx, int code) {
    switch (code) {
        case kActionDigest:
        case kActionAlert:
        case kActionConfirm:
        case kActionHold:
        case kActionBounce:
        case kActionDeleteRecipient:
        case kActionDelete:
            return true;
        case kActionCopyFile:
            return ctx.copyFileWithHeaders == 1;
        default:
            return false;
    }
}

std::string FileNameOf(std::string_view path) {
    std::string folder, name;
    if (!SplitPath(path, folder, name)) return std::string(path);
    return name;
}

// A failed copy is logged and not reported to the caller, so the actions that follow still run.
void CopyOne(MessageContext& ctx, std::string_view from, const std::string& to) {
    const std::string src(from);
    if (CopyFileNoOverwrite(src, to)) {
        LOG_JUNK(ctx, 100, "Copy [%s] to [%s]", src.c_str(), to.c_str());
    } else {
        LOG_JUNK(ctx, 50, "Error while attempting to copy [%s] to [%s] Error String: [%s]", src.c_str(), to.c_str(),
                 SystemErrorText(LastSystemError()).c_str());
    }
}

// A colon anywhere counts, which covers drive letters, and so does a leading separator.
bool IsAbsoluteFolder(std::string_view p) {
    return p.find(':') != std::string_view::npos || (!p.empty() && p[0] == kPathSeparator);
}

// Works out where the pair would be held and moves nothing. An absolute parameter becomes the new
// holdDir, so a relative one in a later call is placed below it; a relative one leaves holdDir
// alone. With holdDir "/spool/hold", parameter "junk" and data file "D1.eml" the path is
// "/spool/hold/junk/D1.eml". After several calls the last paths stand.
void SetHoldPaths(MessageContext& ctx, std::string_view param) {
    const std::string dataName = FileNameOf(ctx.dataPath.view());
    const std::string envName = FileNameOf(ctx.envelopePath.view());
    if (IsAbsoluteFolder(param)) {
        // Trailing separators are cut but one character is always left, so "/" stays the root and
        // does not become empty.
        std::string_view dir = param;
        while (dir.size() > 1 && (dir.back() == kPathSeparator || dir.back() == '\\')) dir.remove_suffix(1);
        ctx.holdDir = dir;
        ctx.holdDataPath = JoinPath(ctx.holdDir.view(), dataName);
        ctx.holdEnvelopePath = JoinPath(ctx.holdDir.view(), envName);
    } else {
        const std::string sub = JoinPath(ctx.holdDir.view(), param);
        ctx.holdDataPath = JoinPath(sub, dataName);
        ctx.holdEnvelopePath = JoinPath(sub, envName);
    }
    LOG_JUNK(ctx, 100, "ACTION_HOLD - holddir [%s]", ctx.holdDir.c_str());
    LOG_JUNK(ctx, 100, "ACTION_HOLD - datafile [%s]", ctx.dataPath.c_str());
    LOG_JUNK(ctx, 100, "ACTION_HOLD - recipfile [%s]", ctx.envelopePath.c_str());
    LOG_JUNK(ctx, 100, "ACTION_HOLD - datahold [%s]", ctx.holdDataPath.c_str());
    LOG_JUNK(ctx, 100, "ACTION_HOLD - reciphold [%s]", ctx.holdEnvelopePath.c_str());
}

void RunAction(MessageContext& ctx, int i, int code, int& bodyHeaderAdded) {
    const std::size_t k = static_cast<std::size_t>(i);
    const ActionParamText& param = ctx.testActionParam[k];
    const TestDefinition& test = ctx.tests[k];
    switch (code) {
        case kActionBeep:
            // A service has no speaker; the log line is what is left of it.
            LOG_JUNK(ctx, 100, "Beeped!");
            break;
        case kActionCopyTo: {
            LOG_JUNK(ctx, 100, "%s", param.c_str());
            ActionParamText to = param;
            ExpandVariables(ctx, to, "DoAction-COPYTO", kExpandForHeader);
            LOG_JUNK(ctx, 100, "Copying spam to %s.", to.c_str());
            AlterRecip(ctx, kQueueCopy, &ctx.currentRecipient, to.view());
            break;
        }
        case kActionWarn: {
            ActionParamText text = param;
            ctx.currentTest = i;
            const std::string tag = FormatString("DoAction-WARN*%d %s %s", i, param.c_str(), test.name.c_str());
            ExpandVariables(ctx, text, tag.c_str(), kExpandForHeader);
            if (ContainsText(ctx.addedHeaderLines.view(), text.view())) break;
            if (ctx.addedHeaderLines.size() + text.size() + 2 < ctx.addedHeaderLines.capacity() + 1) {
                ctx.addedHeaderLines.append(text.view());
                ctx.addedHeaderLines.append("\r\n");
                LOG_JUNK(ctx, 100, "%s", text.c_str());
            }
            break;
        }
        case kActionFooter:
            LOG_JUNK(ctx, 100, "Marking to add footer [%-10.10s]", param.c_str());
            ctx.footerText = param.view();
            ctx.footerText.append("\r\n");
            ExpandVariables(ctx, ctx.footerText, "DoAction-Footer");
            break;
        case kActionHeader:
            if (bodyHeaderAdded) break;
            if (param.size() + ctx.bodyHeaderText.size() <= ctx.bodyHeaderText.capacity() - 2) {
                ctx.bodyHeaderText.append(param.view());
                ctx.bodyHeaderText.append("\r\n");
                ExpandVariables(ctx, ctx.bodyHeaderText, "DoAction-HEADER");
            } else {
                LOG_JUNK(ctx, 50, kBodyHeaderTooLongLog,
                         static_cast<int>(ctx.bodyHeaderText.size()), static_cast<int>(param.size()),
                         ctx.bodyHeaderText.c_str(), param.c_str());
            }
            bodyHeaderAdded = 1;
            break;
        case kActionSubject:
            ctx.subjectTag = param.view();
            ExpandVariables(ctx, ctx.subjectTag, "DoAction-SUBJECT", kExpandForHeader);
            break;
        case kActionCopyFile:
            if (ctx.copyFileWithHeaders) break;
            CopyOne(ctx, ctx.dataPath.view(), param.str() + FileNameOf(ctx.dataPath.view()));
            CopyOne(ctx, ctx.envelopePath.view(), param.str() + FileNameOf(ctx.envelopePath.view()));
            break;
        case kActionAttach:
            if (ctx.attachDone) {
                LOG_JUNK(ctx, 100, "Skipping ATTACH action, since already done.");
                break;
            }
            ctx.currentTest = i;
            DoAttach(ctx);
            ctx.attachDone = 1;
            break;
        case kActionMailbox: {
            std::string_view box = param.view();
            std::size_t sp = box.find(' ');
            if (sp != std::string_view::npos) box = box.substr(0, sp);
            const std::string b(box);
            LOG_JUNK(ctx, 100, "Moving spam to %s's mailbox %s.", ctx.currentRecipient.c_str(), b.c_str());
            AlterRecip(ctx, kQueueChangeMailbox, &ctx.currentRecipient, b);
            break;
        }
        case kActionRouteTo: {
            ActionParamText to = param;
            ExpandVariables(ctx, to, "DoAction-ROUTETO", kExpandForHeader);
            LOG_JUNK(ctx, 100, "Re-routing spam from %s to %s.", ctx.currentRecipient.c_str(), to.c_str());
            AlterRecip(ctx, kQueueRoute, &ctx.currentRecipient, to.view());
            break;
        }
        case kActionHold:
            LOG_JUNK(ctx, 100, "actionsdata[ i ] = [%s]", param.c_str());
            SetHoldPaths(ctx, param.view());
            break;
        case kActionDeleteRecipient:
            ++ctx.deletedRecipients;
            AlterRecip(ctx, kQueueDeleteRecipient, &ctx.currentRecipient, {});
            break;
        default:
            break;
    }
}

}  // namespace

void AddActionToSet(ActionSet& set, int code) { set |= ActionBit(code); }

// Runs the action of each fired test in list order, then settles what is recorded. own covers this
// call, while cumulative adds to what the caller passed in. In the loop messageAction can rise but
// not fall, so it keeps the highest code across calls: codes 3, 7 and 5 leave highest at 7, and an
// earlier messageAction of 9 would stay 9. The result is 1 on every path.
int DoAction(MessageContext& ctx, std::string_view name, int& bodyHeaderAdded, ActionSet& cumulative,
             int* continueFlag) {
    std::string failed = FormatString("Tests failed [weight=%d]: ", ctx.totalWeight);
    // The summary lists the triggered tests before an action runs, including those that a delete
    // keeps the next loop from reaching.
    for (int i = 0; i < ctx.testCount; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const TestDefinition& t = ctx.tests[k];
        if (t.triggered) failed += FormatString("%s=%s[%d] ", t.name.c_str(), ActionName(ctx.testActionCode[k]), t.weight);
    }
    LOG_JUNK(ctx, 30, "%s", failed.c_str());

    ActionSet own = 0;
    int finalCandidate = -1;
    int highest = 0;
    bool catchAllFired = false;
    for (int i = 0; i < ctx.testCount; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const TestDefinition& t = ctx.tests[k];
        if (!t.triggered) continue;
        if (EqualsNoCase(t.testType.view(), "catchallmails")) catchAllFired = true;
        const int code = ctx.testActionCode[k];
        AddActionToSet(own, code);
        AddActionToSet(cumulative, code);
        if (IsFinalType(ctx, code) && code > finalCandidate) finalCandidate = code;
        if (code > highest) {
            highest = code;
            if (code > ctx.messageAction) ctx.messageAction = code;
        }
        if (code >= 1 || t.weight != 0)
            LOG_JUNK(ctx, 50, "Msg failed %s (%s). Action=%s.", t.name.c_str(), t.resultText.c_str(), ActionName(code));
        RunAction(ctx, i, code, bodyHeaderAdded);
        // Actions of earlier tests stay done, and later tests are neither run nor recorded.
        // continueFlag may be null when the caller does not need to know.
        if (code == kActionDelete) {
            LOG_JUNK(ctx, 100, "Deleting email, processing stopped because this email will be deleted");
            if (continueFlag) *continueFlag = 0;
            break;
        }
    }
    if (finalCandidate < 0 && ctx.logJunkOn)
        LogLine(ctx, LogId::Junk, kLineOk, 30, "%s%d Message OK", ctx.recipientIsLocal ? "L" : "R",
                ctx.recipientsProcessed);
    // The loop has already run the actions, so this changes the recorded codes and not what was
    // done. If a catch-all test fired, the code of the last catchallmails test in the list is
    // recorded instead of 0.
    if (ctx.whitelisted) {
        if (catchAllFired) {
            int last = 0;
            for (int i = 0; i < ctx.testCount; ++i) {
                const std::size_t k = static_cast<std::size_t>(i);
                if (EqualsNoCase(ctx.tests[k].testType.view(), "catchallmails")) last = ctx.testActionCode[k];
            }
            ctx.messageAction = highest = last;
        } else {
            LOG_JUNK(ctx, 100, "EMail was whitelisted - final actions set to 0");
            ctx.messageAction = highest = 0;
        }
    }
    // These details are logged for a message with an action or a whitelisting; for others the log
    // level must be at least 40.
    if (highest > 0 || ctx.whitelisted || ctx.junkLogLevel >= 40) {
        LOG_JUNK(ctx, 40, "Subject: %s", ctx.subjectLine.c_str());
        LOG_JUNK(ctx, 40, "From: %s To: %s IP: %s ID: %s", ctx.sender.c_str(), ctx.processedRecipients.c_str(),
                 ctx.remoteIp.c_str(), ctx.receivedId.c_str());
    }
    const std::string n(name);
    if (ctx.whitelisted) {
        LOG_JUNK(ctx, 30, "Action(s) taken for [%s] = WHITELISTED [LAST ACTION=WHITELISTED]", n.c_str());
    } else {
        LogActionSet(ctx, FormatString("Action(s) taken for [%s] = ", n.c_str()), own);
    }
    return 1;
}

void DoAttach(MessageContext& ctx) {
    LOG_JUNK(ctx, 100, "Turning spam into an attachment");
    const std::string templatePath =
        JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), "spamattach.eml");
    File in;
    if (!in.Open(templatePath, FileMode::Read)) {
        LOG_JUNK(ctx, 20, "Could not open spamattach.eml");
        return;
    }
    std::string raw(kAttachTemplateSize, '\0');
    long got = in.Read(raw.data(), kAttachTemplateSize - 1);
    in.Close();
    raw.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    const bool usesBoundary = ContainsText(raw, "%RANDOMSTRING%");
    // A boundary of its own for every message, so that the wrapped message
    // cannot close the wrapper.
    if (usesBoundary && ctx.randomString.empty())
        ctx.randomString.format("=_Brellum_%08x%08x%08x", Random32(), Random32(), Random32());
    const std::string expanded = ExpandVariablesText(ctx, raw, kAttachTemplateSize, "DoAttach");

    std::string tempPath = ctx.dataPath.str();
    if (tempPath.empty()) return;
    tempPath.back() = '$';
    DeleteFile(tempPath);
    File out;
    if (!out.Open(tempPath, FileMode::CreateNew)) {
        LOG_JUNK(ctx, 20, "Could not open temp file %s", tempPath.c_str());
        return;
    }
    File data;
    if (!data.Open(ctx.dataPath.view(), FileMode::Read)) {
        out.Close();
        DeleteFile(tempPath);
        LOG_JUNK(ctx, 20, "Could not open file %s for reading", ctx.dataPath.c_str());
        return;
    }
    bool ok = out.Write(expanded);
    LOG_JUNK(ctx, 100, "Wrote %d bytes of attachment header", static_cast<int>(expanded.size()));
    char buf[8190];
    for (;;) {
        long n = data.Read(buf, sizeof buf);
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = ok && out.Write(buf, static_cast<std::size_t>(n));
        LOG_JUNK(ctx, 100, "Wrote %d (%d)bytes of attachment header", static_cast<int>(n), static_cast<int>(n));
    }
    const std::string closing = FormatString("--%s--\r\n\r\n", usesBoundary ? ctx.randomString.c_str() : "");
    ok = ok && out.Write(closing) && out.Sync();
    const int err = out.LastError();
    out.Close();
    data.Close();
    // The new file replaces the old one in one step; on any failure the old
    // file stays.
    if (!ok || !ReplaceFile(tempPath, ctx.dataPath.view())) {
        LOG_JUNK(ctx, 20, "Couldn't move/copy ATTACH data file [%d]", ok ? LastSystemError() : err);
        DeleteFile(tempPath);
    }
}
