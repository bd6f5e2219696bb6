// The virus filter's step in the pipeline: scan, then turn the result into
// the message's fate.
#include <string>

#include "actions/notify.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/text.h"
#include "virus/virus.h"

namespace {

// Action codes of the action layer: HOLD and DELETE.
constexpr int kActionHold = 17;
constexpr int kActionDelete = 20;

// Picks the recipient that stands for the message in the log. The pointer refers to text inside
// ctx (or to a constant empty string), so it holds while the recipient list is unchanged.
const char* ShownRecipient(const MessageContext& ctx) {
    if (ctx.recipCount <= 0) return "";
    // The copy-all account is passed over when another recipient follows it: with two entries the
    // second is shown, while alone it is shown itself.
    if (EqualsNoCase(ctx.recips[0].address.view(), "copyall_account") && ctx.recipCount > 1)
        return ctx.recips[1].address.c_str();
    return ctx.recips[0].address.c_str();
}

void LogFromTo(MessageContext& ctx) {
    // The direction comes from the first recipient's flag, even when ShownRecipient shows the
    // second one. A message without recipients is logged as outgoing.
    bool local = ctx.recipCount > 0 && (ctx.recips[0].recipFlags & kRecipLocal);
    LogVirusLine(ctx, kLineNormal, 40, "From: %s To: %s [%s from %s]", ctx.sender.c_str(), ShownRecipient(ctx),
                 local ? "incoming" : "outgoing", ctx.remoteIp.c_str());
    LogVirusLine(ctx, kLineNormal, 40, "Subject: %s", ctx.subject.c_str());
}

// A notification template of the product folder, sent for this message.
void SendVirusTemplate(MessageContext& ctx, const char* templateName) {
    std::string path = JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), templateName);
    SendTemplateMessage(ctx, path, 0, LogId::Virus);
}

// Shared by the scanner error and the scan that could not start. With deliverErrors set the action
// stays as it was, and the failure flag alone tells later steps that the scan failed.
void HoldForScanError(MessageContext& ctx) {
    if (!ctx.deliverErrors) {
        ctx.messageAction = kActionHold;
        ctx.virusFlags |= 1;
    }
    ctx.messageFlags |= kMsgVirusScanFailed;
}

}  // namespace

void RunVirusFilter(MessageContext& ctx) {
    // A limit of zero or less turns this shortcut off. The comparison is strict: with a limit of
    // 100, a weight of 100 is still scanned and 101 is not.
    if (ctx.noScanWeight > 0 && ctx.totalWeight > ctx.noScanWeight) {
        LogVirusLine(ctx, kLineNormal, 30, "Skipping AV test since TotalWeight( %d ) is greater than %d", ctx.totalWeight,
                     ctx.noScanWeight);
        return;
    }
    LogVirusLine(ctx, kLineNormal, 100, "Starting virus scanning section...");
    int result = ScanMessageForViruses(ctx, ctx.dataPath.view());
    // Done after the scan and before the result is looked at, so with inviteFix the footers are
    // empty on every path below. The subject note is kept here.
    if (Globals().inviteFix) {
        ctx.virusFooterIn.clear();
        ctx.virusFooterOut.clear();
    }
    // Settled ahead of the switch: the message is held without a notification, and the "AV
    // returned" line is not written for it.
    if (result == kScanBannedCharset) {
        LOG_JUNK(ctx, 30, "Banned character set: %s", ctx.scanSummary.c_str());
        ctx.virusFlags |= 1;
        ctx.messageAction = kActionHold;
        return;
    }
    // First half of the skipped case: the notes are emptied here, then the same result reaches the
    // switch, which sets the skipped flag.
    if (result == kScanSkipped) {
        LogVirusLine(ctx, kLineNormal, 100, "Skipping footer/subject notes");
        ctx.virusFooterIn.clear();
        ctx.virusFooterOut.clear();
        ctx.virusSubject.clear();
    }
    LogVirusLine(ctx, kLineNormal, 100, "AV returned %d", result);
    switch (result) {
        case kScanClean:
            LogVirusLine(ctx, kLineOk, 30, "Scanned: Virus Free %s", ctx.scanSummary.c_str());
            break;
        case kScanSkipped:
            LogVirusLine(ctx, kLineNormal, 100, "Scan skipped");
            ctx.messageFlags |= kMsgVirusScanSkipped;
            break;
        case kScanError:
            LogVirusLine(ctx, kLineNormal, 30, "Scanned: Error in virus scanner. %s", ctx.scanSummary.c_str());
            HoldForScanError(ctx);
            break;
        // The notification is sent first, then the message is marked for deletion. Unlike the held
        // results, this one leaves virusFlags alone.
        case kScanBounce:
            LogVirusLine(ctx, kLineNormal, 30, "Scanned: Bouncing potentially dangerous E-mail. %s",
                         ctx.scanSummary.c_str());
            SendVirusTemplate(ctx, "BOUNCEnotify.eml");
            ctx.messageAction = kActionDelete;
            break;
        case kScanNotPrepared:
            // A message that could not be scanned is not passed on as if it
            // had been: it is held like a scanner error.
            LogVirusLine(ctx, kLineNormal, 30, "Scanned: Error starting scanner");
            HoldForScanError(ctx);
            break;
        case kScanBanned:
            LogVirusLine(ctx, kLineNormal, 30, "Scanned: Banned file extension. %s", ctx.scanSummary.c_str());
            SendVirusTemplate(ctx, "BANnotify.eml");
            LogFromTo(ctx);
            ctx.virusFlags |= 1;
            ctx.messageAction = kActionHold;
            break;
        case kScanVirus:
        case kScanVirusDelete:
            // The two virus results differ in the action and one log line. Headers, logging,
            // notifications and flags below are common to both.
            if (result == kScanVirus) {
                ctx.messageAction = kActionHold;
            } else {
                // Findings of the vulnerability tests arrive here as virus names too. A name such
                // as "[Partial Vulnerability]" contains the word and selects the first wording.
                LogVirusLine(ctx, kLineNormal, 30,
                             ContainsText(ctx.virusName.view(), "Vulnerability") ? "Deleting E-mail with vulnerability!"
                                                                                : "Deleting E-mail with virus!");
                ctx.messageAction = kActionDelete;
            }
            // The doubled percent signs come out single, so the header holds the literal text
            // %REVDNS% after the IP.
            ctx.virusHeaderLine.format("X-Brellum-Virus: Detected %s [from IP %s (%%REVDNS%%)].\r\n",
                                       ctx.virusName.c_str(), ctx.remoteIp.c_str());
            // Both extra-header blocks carry the warning; an append that would
            // overflow a block is skipped as a whole.
            ctx.xInHeader.append(ctx.virusHeaderLine.view());
            ctx.xOutHeader.append(ctx.virusHeaderLine.view());
            LogVirusLine(ctx, kLineNormal, 30, "Scanned: CONTAINS A VIRUS %s", ctx.scanSummary.c_str());
            LogFromTo(ctx);
            ctx.virusFlags |= 1;
            // Called once the action, the header line and virusFlags are set. kMsgVirusFound is
            // added afterwards, so it is not yet set by this step while the notifications are
            // made.
            SendVirusNotifications(ctx);
            ctx.messageFlags |= kMsgVirusFound;
            break;
        // A result outside the list gets the failure flag, and messageAction keeps its earlier
        // value.
        default:
            LogVirusLine(ctx, kLineNormal, 30, "ERROR: Unknown return code %d", result);
            ctx.messageFlags |= kMsgVirusScanFailed;
            break;
    }
}
