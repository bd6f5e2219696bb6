// The junk-mail stage of a message: direction, IP bypass, pre-whitelist, the
// tests, then every recipient's (and the sender's) actions.
#include <cstdint>
#include <string>

#include "actions/action_steps.h"
#include "actions/actions.h"
#include "junkmail/junkmail.h"
#include "mailserver/mailserver.h"
#include "mailserver/queue_edit.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/text.h"
#include "text/limits.h"

namespace {

// Order of the action-set line; COPYFILE stands before COPYTO.
const int kSetOrder[] = {kActionIgnore,   kActionLog,     kActionWhitelist, kActionBeep,   kActionPopup,
                         kActionCopyFile, kActionCopyTo,  kActionWarn,      kActionFooter, kActionHeader,
                         kActionSubject,  kActionAttach,  kActionMailbox,   kActionDigest, kActionAlert,
                         kActionConfirm,  kActionRouteTo, kActionHold,      kActionBounce, kActionDeleteRecipient,
                         kActionDelete};

// Records the match for the caller. The reason text joins the entry's kind word and its value as
// "[kind; value]". passOn is left to DoPreWhitelist, which sets it for every kind of match.
void SetWhitelisted(MessageContext& ctx, const WhitelistEntry& e) {
    ctx.whitelisted = 1;
    ctx.whitelistReason.format("[%s; %s]", e.kindWord.c_str(), e.value.c_str());
}

// Tries one entry against the message and returns true on a match. Kinds 1, 2 and 10 are handled
// here; any other kind falls to the default branch and counts as no match, so the caller goes on
// with the next entry.
bool TryPreWhitelist(MessageContext& ctx, const WhitelistEntry& e) {
    const std::string_view v = e.value.view();
    switch (e.kind) {
        // The value may stand anywhere in the sender, so "@example.com" takes every sender of that
        // domain without a wildcard.
        case 1:
            if (!ContainsText(ctx.sender.view(), v)) return false;
            LOG_JUNK(ctx, 30, "Skipping E-mail from %-20.20s; whitelisted [%-20.20s].", ctx.sender.c_str(),
                     e.value.c_str());
            SetWhitelisted(ctx, e);
            return true;
        case 2: {
            const std::string_view ip = ctx.remoteIp.view();
            // "192.168." names the addresses that begin with it, as in the
            // test runner's whitelist: anywhere in the text would also take
            // 10.192.168.1.
            if (!v.empty() && v.back() == '.' && StartsWithNoCase(ip, v)) {
                LOG_JUNK(ctx, 30, "Skipping2 E-mail from IP %.20s; whitelisted [%.20s].", ctx.remoteIp.c_str(),
                         e.value.c_str());
                SetWhitelisted(ctx, e);
                return true;
            }
            // The exact comparison has to stay ahead of the CIDR parsing: the branch for a bad
            // prefix relies on the single address having been tried already.
            if (!v.empty() && v == ip) {
                LOG_JUNK(ctx, 30, "Skipping3 E-mail from IP %.20s; whitelisted [%.20s].", ctx.remoteIp.c_str(),
                         e.value.c_str());
                SetWhitelisted(ctx, e);
                return true;
            }
            // The mask gets a start value because the closing log line prints it even when the
            // entry is no CIDR range.
            std::uint32_t network = 0, mask = PrefixMask(0);
            int prefix = 0;
            const int r = ParseCidr(v, network, mask, prefix);
            if (r < 0) {
                // A prefix above 32 counts as 32: only the one address, which
                // the exact comparison above has already tried.
                LOG_JUNK(ctx, 20, "Warning: Bogus CIDR range in WHITELIST: %s", e.value.c_str());
                // From here the mask only feeds the closing log line; no comparison follows in
                // this branch.
                mask = PrefixMask(32);
            } else if (r > 0) {
                unsigned remote = 0;
                if (ParseIpv4(ip, remote) && (remote & mask) == (network & mask)) {
                    LOG_JUNK(ctx, 50, "Skipping4 E-mail from IP %.20s; whitelisted (%.20s). nm=%x",
                             ctx.remoteIp.c_str(), e.value.c_str(), mask);
                    SetWhitelisted(ctx, e);
                    return true;
                }
            }
            LOG_JUNK(ctx, 50, "IP %.20s not in whitelist (%.20s). nm=%x", ctx.remoteIp.c_str(), e.value.c_str(), mask);
            return false;
        }
        // The entry's value is not compared: with this kind, any authenticated user is enough.
        // That is why the reason names the user and is not built by SetWhitelisted.
        case 10:
            if (ctx.authUser.empty()) return false;
            LOG_JUNK(ctx, 30, "Skipping E-mail from authenticated user %s; whitelisted.", ctx.authUser.c_str());
            ctx.whitelisted = 1;
            ctx.whitelistReason.format("Authenticated; %s", ctx.authUser.c_str());
            return true;
        default:
            return false;
    }
}

// Takes the bare account name or any address with "@copyall_account" in it, such as
// "x@copyall_account".
bool IsCopyAll(std::string_view address) {
    return EqualsNoCase(address, "copyall_account") || ContainsText(address, "@copyall_account");
}

}  // namespace

// Walks kSetOrder and not the order in which actions ran, so the "last action" is the set action
// that stands last in that table. With hold and delete both set, delete is reported as last,
// whichever came first. Moving an entry in the table therefore changes the log text.
std::string ActionSetText(ActionSet set) {
    std::string text;
    int last = -1;
    for (int code : kSetOrder) {
        if (!(set & ActionBit(code))) continue;
        // Only the list uses this special wording; the LAST ACTION part below takes ActionName for
        // the same code.
        text += code == kActionDeleteRecipient ? "'DELETED RECIPIENT'" : ActionName(code);
        text += ' ';
        last = code;
    }
    // Reached for an empty set, and also when only bits without an entry in kSetOrder are set.
    if (last < 0) return "NO ACTIONS WERE TAKEN ";
    text += " [LAST ACTION=";
    text += ActionName(last);
    text += "]";
    return text;
}

// The prefix is a view and need not end in a null, so its length goes along as the precision,
// which printf-style formats expect as an int.
void LogActionSet(MessageContext& ctx, std::string_view prefix, ActionSet set) {
    LOG_JUNK(ctx, 30, "%.*s%s", static_cast<int>(prefix.size()), prefix.data(), ActionSetText(set).c_str());
}

// Returns 1 at the first entry that matches, with passOn set, and 0 when none does or the global
// switch is off. On 1 the caller ends the junk-mail stage at once.
int DoPreWhitelist(MessageContext& ctx) {
    LOG_JUNK(ctx, 100, "Start: doprewhitelist");
    LOG_JUNK(ctx, 100, "XXX env.mailfrom = [%s]", ctx.sender.c_str());
    if (!Globals().preWhitelist) return 0;
    // Keeps the index inside the whitelist array even if the count is higher than its size.
    const int count = ctx.whitelistCount < kMaxWhitelists ? ctx.whitelistCount : kMaxWhitelists;
    for (int i = 0; i < count; ++i) {
        if (TryPreWhitelist(ctx, ctx.whitelists[i])) {
            ctx.passOn = 1;
            return 1;
        }
    }
    return 0;
}

void ResolveRecipientActions(MessageContext& ctx) {
    GlobalSettings& g = Globals();
    const bool incoming = (ctx.directionFlags & kDirIncoming) != 0;
    if (!incoming && !(ctx.scanFlags & kScanOutgoing)) {
        LOG_JUNK(ctx, 30, "SKIPPING Junk Mail scanning for outgoing E-mail");
        return;
    }
    if (incoming && !(ctx.scanFlags & kScanIncoming)) {
        LOG_JUNK(ctx, 30, "SKIPPING: Junk Mail scanning for Incoming E-mail");
        return;
    }
    if (ctx.ipBypassCount > 0) {
        LOG_JUNK(ctx, 100, "Start: CheckForIPBypass");
        if (!FileExists(ctx.dataPath.view())) {
            LOG_JUNK(ctx, 10, "Error: Failed; could not open %s", ctx.dataPath.c_str());
        } else {
            ReceivedLineCheck(ctx);
        }
        LOG_JUNK(ctx, 100, "END: CheckForIPBypass");
    }
    if (DoPreWhitelist(ctx)) return;
    LOG_JUNK(ctx, 100, "END: doprewhitelist");
    LOG_JUNK(ctx, 100, "About to run spam tests");
    RunJunkMailTests(ctx);
    for (int i = 0; i < ctx.testCount; ++i) {
        const TestDefinition& t = ctx.tests[static_cast<std::size_t>(i)];
        if (t.triggered) LOG_JUNK(ctx, 40, "Test %s fired: %s", t.name.c_str(), t.resultText.c_str());
    }
    ctx.testsRun = 1;
    ctx.passOn = 1;

    ActionSet cumulative = 0;
    int bodyHeaderAdded = 0;
    int endedAt = -1;
    for (int i = 0; i < ctx.recipCount && i < kMaxRecips; ++i) {
        RecipientEntry& r = ctx.recips[i];
        LOG_JUNK(ctx, 100, "Looping #%d [flags=%d]", i, r.recipFlags);
        const bool copyAll = IsCopyAll(r.address.view());
        if (copyAll) {
            LOG_JUNK(ctx, 100,
                     "Recipient is the COPYALL acccount - validate with this email [%s] (This setting must have been "
                     "set in IMail) ACTIONONCOPYALL must have been set to ON in global.cfg",
                     r.address.c_str());
            LOG_JUNK(ctx, 100, ctx.actionsOnCopyAll ? "ACTIONONCOPYALL Setting was found to be ON"
                                                    : "ACTIONONCOPYALL Setting was not found or commented");
        }
        if (!copyAll || ctx.actionsOnCopyAll) {
            const FixedText<kAddressWidth>& shown = ctx.switchRecip ? r.address : r.resolvedAddress;
            if (ctx.processedRecipients.size() + shown.size() + 1 < ctx.processedRecipients.capacity() + 1) {
                ctx.processedRecipients.append(shown.view());
                ctx.processedRecipients.append(' ');
            }
            ctx.currentRecipient = r.resolvedAddress.view();
            LoadRecipientConfiguration(ctx, shown.view(), i);
            if (ctx.switchRecip) LOG_JUNK(ctx, 100, "Used SWITCHRECIP ON");
        }
        if (g.domainWhitelists && !ctx.whitelisted) {
            std::string_view resolved = r.resolvedAddress.view();
            std::size_t at = resolved.rfind('@');
            std::string_view domain = at == std::string_view::npos ? std::string_view() : resolved.substr(at + 1);
            if (IsSafePathComponent(domain)) {
                ApplyWhitelistFile(ctx, JoinPath(JoinPath(JoinPath(g.installDir.view(), kProductFolder), domain),
                                                 "whitelist.txt"));
            } else {
                LOG_JUNK(ctx, 20, "Warning: no domain whitelist for [%s]: the domain is not a plain file name",
                         r.resolvedAddress.c_str());
            }
        }
        ++ctx.recipientsProcessed;
        int goOn = 1;
        ctx.passOn = DoAction(ctx, r.address.view(), bodyHeaderAdded, cumulative, &goOn);
        if (ctx.stopOnFirstDelete && !goOn) {
            std::string rest;
            for (int j = i + 1; j < ctx.recipCount && j < kMaxRecips; ++j) {
                const RecipientEntry& o = ctx.recips[j];
                std::string_view a = o.resolvedAddress.empty() ? o.address.view() : o.resolvedAddress.view();
                std::size_t add = a.size() + (rest.empty() ? 0 : 1);
                if (rest.size() + add >= kDeletedRestLimit) break;
                if (!rest.empty()) rest += ',';
                rest.append(a);
            }
            if (!rest.empty())
                LOG_JUNK(ctx, 30,
                         "Action(s) taken for [%s] = Prior recipient actions determined this email to be DELETE "
                         "[LAST ACTION=DELETE]",
                         rest.c_str());
            endedAt = i;
            break;
        }
    }

    if (!ctx.addedHeaderLines.empty() && ctx.whitelisted && ctx.actionsOnCopyAll &&
        ctx.noActionsOnCopyAllWhenWhitelisted) {
        LOG_JUNK(ctx, 100, "EMail being whitelisted (BOTH (NO)ACTIONSONCOPYACCOUT)");
        ctx.addedHeaderLines.clear();
    }
    if (g.doSenderActions) {
        LOG_JUNK(ctx, 100, "Starting the sender actions for %s", ctx.sender.c_str());
        LoadRecipientConfiguration(ctx, ctx.sender.view(), -1);
        std::string_view name = endedAt >= 0 ? ctx.recips[endedAt].address.view() : std::string_view();
        ctx.passOn = DoAction(ctx, name, bodyHeaderAdded, cumulative, nullptr);
    }
    LOG_JUNK(ctx, 100, "Done Looping");
    AlterRecip(ctx, kQueueSave, nullptr, {});
    LogActionSet(ctx, "Cumulative action(s) on this email = ", cumulative);
    for (int i = 0; i < ctx.testCount; ++i) {
        const TestDefinition& t = ctx.tests[static_cast<std::size_t>(i)];
        if (t.triggered && !EqualsNoCase(t.testType.view(), "catchallmails")) {
            ctx.messageFlags |= kMsgJunkFired;
            break;
        }
    }
}
