// The test runner: header pass, collected text, weights, NOHIT and
// whitelisting.
#include <cstring>
#include <string>

#include "junkmail/junkmail.h"
#include "junkmail/test_families.h"
#include "mailserver/mailserver.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

// Takes one message from its data file to a junk verdict, all of it kept in the MessageContext.
// RunJunkMailFilter is the outer entry; RunJunkMailTests does the work, reading the file once,
// handing on each unfolded header and gathering text for the tests that search it. The test
// families only mark entries of ctx.tests as triggered; ComputeTotal then turns those marks into a
// weight. The order matters from there on: whitelists are checked after the total, bypass tests
// may overrule them, and only then does a whitelisted message lose its triggers and its weight.
TestDefinition& TestAt(MessageContext& ctx, int i) { return ctx.tests[static_cast<std::size_t>(i)]; }

bool TypeIs(const TestDefinition& t, std::string_view type) { return EqualsNoCase(t.testType.view(), type); }

// Takes off at most two line-end characters, so "abc\r\n" gives "abc". Blanks stay, because the
// header loop measures the length of what is left to find the end of the header section.
std::string_view CutLineEnds(std::string_view line) {
    for (int i = 0; i < 2 && !line.empty() && (line.back() == '\n' || line.back() == '\r'); ++i)
        line.remove_suffix(1);
    return line;
}

// A line goes in whole or not at all; the 2 is for the CR LF added after it. A line that does not
// fit is skipped, and a shorter one after it may still go in.
void CollectLine(MessageContext& ctx, std::string_view line) {
    if (ctx.collectedText.size() + line.size() + 2 <= ctx.collectedText.capacity()) {
        ctx.collectedText.append(line);
        ctx.collectedText.append("\r\n");
    }
}

// The caller must have seen "Subject:" at the start, since substr(8) throws on a shorter line. One
// blank after the colon is dropped. A later Subject line replaces an earlier one, and continuation
// lines are not added.
void SetSubjectLine(MessageContext& ctx, std::string_view line) {
    std::string_view rest = line.substr(8);
    if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
    ctx.subjectLine = rest;
}

// Works in three passes over the tests. The sum must be complete before the weight tests compare
// it, and NOHIT comes last so that it can also watch a weight test. Triggers set in the second and
// third pass no longer change the total.
void ComputeTotal(MessageContext& ctx) {
    int total = 0;
    std::string summary;
    for (int i = 0; i < ctx.testCount; ++i) {
        const TestDefinition& t = TestAt(ctx, i);
        // The prefix covers weight, weightmatch and weightrange. Their weight and antiWeight
        // fields hold limits to compare with, not points, so adding them would spoil the sum.
        if (StartsWithNoCase(t.testType.view(), "weight")) continue;
        // A test that did not fire counts too, with its antiWeight: with weight 10 and antiWeight
        // -3 it adds 10 when it fired and -3 when it did not.
        const int add = t.triggered ? t.weight : t.antiWeight;
        total = AddSaturated(total, add);
        if (add != 0) summary += FormatString(t.triggered ? "%s:%d " : "n%s:%d ", t.name.c_str(), add);
    }
    // Raised to zero before it is stored, so the weight tests below compare the raised value as
    // well.
    if (Globals().minWeightZero && total < 0) total = 0;
    ctx.totalWeight = total;
    // Whitelisting later sets totalWeight to 0 but leaves this copy as it is.
    if (ctx.blklst) ctx.blklstWeight = total;

    for (int i = 0; i < ctx.testCount; ++i) {
        TestDefinition& t = TestAt(ctx, i);
        if (TypeIs(t, "weight")) {
            if (total >= t.weight) {
                t.triggered = 1;
                t.resultText.format("Weight of %d reaches or exceeds the limit of %d.", total, t.weight);
            }
        } else if (TypeIs(t, "weightmatch")) {
            if (total == t.weight) {
                t.triggered = 1;
                t.resultText.format("Total weight matches %d.", t.weight);
            }
        } else if (TypeIs(t, "weightrange")) {
            // Both ends belong to the range: with weight 10 and antiWeight 19, totals of 10 and 19
            // both match. Here antiWeight is the upper limit.
            if (t.weight <= total && total <= t.antiWeight) {
                t.triggered = 1;
                t.resultText.format("Total weight between %d and %d.", t.weight, t.antiWeight);
            }
        }
    }
    if (!summary.empty()) LOG_JUNK(ctx, 40, "%s.  Total weight = %d.", summary.c_str(), total);

    for (int i = 0; i < ctx.testCount; ++i) {
        TestDefinition& t = TestAt(ctx, i);
        if (!TypeIs(t, "NOHIT")) continue;
        // The first parameter names the watched test and the second gives the least total. A name
        // that is not in the table leaves the NOHIT test untriggered.
        int watched = FindTestByName(ctx, t.parameter.view());
        if (watched < 0) continue;
        LOG_JUNK(ctx, 100, "NOHIT Test checking for  %s", TestAt(ctx, watched).name.c_str());
        // Tests are taken in table order, so a NOHIT that watches another NOHIT further down sees
        // that one before it was decided.
        if (total >= ParseInt(t.secondParameter.view()) && !TestAt(ctx, watched).triggered) {
            t.triggered = 1;
            LOG_JUNK(ctx, 100, "%s triggered", t.name.c_str());
        }
    }
}

std::string_view HeaderBufView(const MessageContext& ctx) {
    // The length is capped so that a headerLength beyond kHeaderBufSize does not stretch the view
    // past that size.
    std::size_t n = ctx.headerLength;
    if (n > kHeaderBufSize) n = kHeaderBufSize;
    return std::string_view(ctx.headerBuf, n);
}

bool AllRecipientsLocal(const MessageContext& ctx) {
    for (int i = 0; i < ctx.recipCount && i < kMaxRecips; ++i) {
        if (!(ctx.recips[i].recipFlags & kRecipLocal)) return false;
    }
    return true;
}

// Setting the flag also ends the loop in CheckWhitelists, so the reason is that of the first entry
// that matched.
void Whitelisted(MessageContext& ctx, const WhitelistEntry& e) {
    ctx.whitelisted = 1;
    ctx.whitelistReason.format("[%s; %s]", e.kindWord.c_str(), e.value.c_str());
}

// Tests one entry: its kind picks the part of the message that the value is compared with. A match
// sets ctx.whitelisted, anything else leaves it alone. The number in remote counts only when
// remoteValid is true.
void TryWhitelist(MessageContext& ctx, int index, std::uint32_t remote, bool remoteValid) {
    const WhitelistEntry& e = ctx.whitelists[index];
    const std::string_view v = e.value.view();
    LOG_JUNK(ctx, 100, "Testing whitelist #%d %d %-20.20s.", index, e.kind, e.value.c_str());
    switch (e.kind) {
        case 1:  // from
            if (ContainsText(ctx.sender.view(), v)) {
                LOG_JUNK(ctx, 100, "Skipping1 E-mail from %.20s; whitelisted [%.20s].", ctx.sender.c_str(), e.value.c_str());
                Whitelisted(ctx, e);
            }
            break;
        case 2: {  // ip
            const std::string_view ip = ctx.remoteIp.view();
            if (!v.empty() && v.back() == '.') {
                // A value such as "192.168." names the addresses that begin with it.
                if (StartsWithNoCase(ip, v)) {
                    LOG_JUNK(ctx, 100, "Skipping2 E-mail from IP %.20s; whitelisted [%.20s].", ctx.remoteIp.c_str(),
                             e.value.c_str());
                    Whitelisted(ctx, e);
                }
                break;
            }
            if (!v.empty() && EqualsNoCase(ip, v)) {
                LOG_JUNK(ctx, 100, "Skipping3 E-mail from IP %.20s; whitelisted [%.20s].", ctx.remoteIp.c_str(),
                         e.value.c_str());
                Whitelisted(ctx, e);
                break;
            }
            std::uint32_t network = 0, mask = 0;
            int prefix = 0;
            // Three outcomes: below zero the value is logged as bogus, zero passes silently, and
            // above zero network and mask are compared.
            int r = ParseCidr(v, network, mask, prefix);
            if (r < 0) {
                LOG_JUNK(ctx, 20, "Warning: Bogus CIDR range in WHITELIST: %s", e.value.c_str());
            } else if (r > 0) {
                if (remoteValid && (remote & mask) == (network & mask)) {
                    LOG_JUNK(ctx, 100, "Skipping E-mail from IP %.20s; whitelisted (%.20s). nm=%x", ctx.remoteIp.c_str(),
                             e.value.c_str(), mask);
                    Whitelisted(ctx, e);
                } else {
                    LOG_JUNK(ctx, 100, "IP %.20s not in whitelist (%.20s). nm=%x", ctx.remoteIp.c_str(),
                             e.value.c_str(), mask);
                }
            }
            break;
        }
        case 3:  // anywhere
            // This searches the headers and as much of the body as was collected, so the
            // whitelists have to be checked after the data file was read.
            if (ContainsText(ctx.collectedText.view(), v)) {
                LOG_JUNK(ctx, 100, "Skipping E-mail containing %.20s; whitelisted.", e.value.c_str());
                Whitelisted(ctx, e);
            }
            break;
        case 4:  // to
            // The test for an empty value is needed because it would otherwise equal any recipient
            // whose resolvedAddress is empty.
            for (int i = 0; i < ctx.recipCount && i < kMaxRecips && !v.empty(); ++i) {
                const RecipientEntry& r = ctx.recips[i];
                if (EqualsNoCase(r.address.view(), v) || EqualsNoCase(r.resolvedAddress.view(), v)) {
                    LOG_JUNK(ctx, 100, "Skipping E-mail to %.20s [%.20s]; whitelisted.", r.address.c_str(),
                             r.resolvedAddress.c_str());
                    Whitelisted(ctx, e);
                    break;
                }
            }
            break;
        case 5:  // todomain
            for (int i = 0; i < ctx.recipCount && i < kMaxRecips; ++i) {
                const RecipientEntry& r = ctx.recips[i];
                // Either form of the address may contain the value, but a recipient whose address
                // is "copyall_account" does not whitelist the message.
                if ((ContainsText(r.address.view(), v) || ContainsText(r.resolvedAddress.view(), v)) &&
                    !EqualsNoCase(r.address.view(), "copyall_account")) {
                    LOG_JUNK(ctx, 100, "Skipping E-mail to domain %.20s; whitelisted.", e.value.c_str());
                    Whitelisted(ctx, e);
                    break;
                }
            }
            break;
        case 6:  // habeas
            // The entry's own value is not compared; it only appears in the reason.
            if (ContainsText(HeaderBufView(ctx), "X-Habeas-SWE-3: like Habeas SWE (tm)")) {
                LOG_JUNK(ctx, 100, "Skipping E-mail with habeas headers; whitelisted.");
                Whitelisted(ctx, e);
            }
            break;
        case 7:  // revdns
            if (ContainsText(ctx.reverseDns.view(), v)) {
                LOG_JUNK(ctx, 100, "Skipping E-mail with reverse DNS of %.20s; whitelisted [%.20s].",
                         ctx.reverseDns.c_str(), e.value.c_str());
                Whitelisted(ctx, e);
            }
            break;
        case 8:  // helo
            if (ContainsText(ctx.helo.view(), v)) {
                LOG_JUNK(ctx, 100, "Skipping E-mail with HELO of %.20s; whitelisted [%.20s].", ctx.helo.c_str(),
                         e.value.c_str());
                Whitelisted(ctx, e);
            }
            break;
        case 9:  // subject
            if (ContainsText(ctx.subject.view(), v)) {
                LOG_JUNK(ctx, 100, "Skipping E-mail with subject of %.60s; whitelisted [%.60s].", ctx.subject.c_str(),
                         e.value.c_str());
                Whitelisted(ctx, e);
            }
            break;
        case 10:  // auth
            // Any authenticated user is enough; the entry's value plays no part.
            if (!ctx.authUser.empty()) {
                LOG_JUNK(ctx, 100, "Skipping E-mail from authenticated user %s; whitelisted.", ctx.authUser.c_str());
                ctx.whitelisted = 1;
                ctx.whitelistReason.format("Authenticated; %s", ctx.authUser.c_str());
            }
            break;
        case 11:  // local
            if (!(ctx.directionFlags & kDirLocalSender)) {
                LOG_JUNK(ctx, 100, "Not whitelisting LOCAL due to non-local sender");
            } else if (!AllRecipientsLocal(ctx)) {
                LOG_JUNK(ctx, 100, "Not whitelisting LOCAL due to non-local recipient");
            } else {
                LOG_JUNK(ctx, 100, "Whitelisting local E-mail");
                ctx.whitelisted = 1;
            }
            break;
        default:
            break;
    }
}

}  // namespace

// The remote address is parsed once for all entries. A count above the limit is lowered in ctx
// itself, so later readers see the lowered one. Nothing is tested when the message is already
// whitelisted.
void CheckWhitelists(MessageContext& ctx) {
    std::uint32_t remote = 0;
    const bool remoteValid = ParseIpv4(ctx.remoteIp.view(), remote);
    if (ctx.whitelistCount > kMaxWhitelists) {
        LOG_JUNK(ctx, 10, "ERROR: nWhiteLists >200 (%d)", ctx.whitelistCount);
        ctx.whitelistCount = kMaxWhitelists;
    }
    for (int i = 0; i < ctx.whitelistCount && !ctx.whitelisted; ++i) TryWhitelist(ctx, i, remote, remoteValid);
}

// Each line of such a test's file is a pattern, then optionally a blank or tab and a result text.
// Only the sender is needed, so this can run before the data file is opened.
void RunFromFileTests(MessageContext& ctx) {
    for (int i = 0; i < ctx.testCount; ++i) {
        TestDefinition& t = TestAt(ctx, i);
        if (!TypeIs(t, "fromfile")) continue;
        LOG_JUNK(ctx, 100, "fromfile: Starting %s", t.name.c_str());
        File file;
        if (!file.Open(t.parameter.view(), FileMode::ReadSettings)) {
            LOG_JUNK(ctx, 20, "fromfile: Could not load %s [%d].", t.parameter.c_str(), file.LastError());
            continue;
        }
        LineReader reader(&file);
        char buf[kConfigLineLimit + 1];
        int processed = 0;
        const std::string_view sender = ctx.sender.view();
        for (std::size_t n; (n = reader.ReadLine(buf, sizeof buf)) > 0;) {
            std::string_view line = TrimLineEnd(std::string_view(buf, n));
            if (line.size() < 2 || line[0] == '#') continue;
            std::size_t sep = line.find_first_of(" \t");
            // Without a separator sep is npos and the whole line is the pattern. A line that
            // begins with a blank gives an empty pattern, which is skipped below.
            std::string_view pattern = line.substr(0, sep);
            ++processed;
            if (pattern.empty() || !ContainsText(sender, pattern)) continue;
            std::size_t at = pattern.find('@');
            if (at != std::string_view::npos && at != 0 && !EqualsNoCase(sender, pattern)) continue;
            t.triggered = 1;
            std::string_view rest = sep == std::string_view::npos ? std::string_view() : line.substr(sep + 1);
            // A rest of one or two characters is not used as the text; the pattern stands in for
            // it.
            t.resultText = rest.size() > 2 ? rest : pattern;
            LOG_JUNK(ctx, 100, "Triggered fromfile on %-.100s.", std::string(line).c_str());
            break;
        }
        LOG_JUNK(ctx, 100, "fromfile: Done with %s [%d lines processed]", t.name.c_str(), processed);
    }
}

void RunJunkMailTests(MessageContext& ctx) {
    LoadCountryDatabase(ctx);
    RunFromFileTests(ctx);
    File file;
    if (!file.Open(ctx.dataPath.view(), FileMode::Read)) {
        const int err = file.LastError();
        LOG_JUNK(ctx, 10, "Error: Failed; could not open %s [error # = %d ; %s]", ctx.dataPath.c_str(), err,
                 SystemErrorText(err).c_str());
        // The fromfile results stay, but no total is made and testsRun is left as it was.
        return;
    }
    ctx.hopCounter = 0;
    LOG_JUNK(ctx, 100, "Going through datafile");

    LineReader reader(&file);
    std::string buf(kReceivedLineLimit + 1, '\0');
    std::string current;
    std::string last;
    // Keeps a copy of each header handed on, because FinishHeaderFlags needs the last one after
    // the loop.
    auto hand = [&](std::string_view header) {
        last.assign(header);
        CheckOneHeader(ctx, header);
    };
    bool ended = false;
    while (!ended) {
        std::size_t n = reader.ReadLine(buf.data(), buf.size());
        // An over-long line is kept up to the limit; its rest is no line of
        // its own (a leftover line end would end the header section early).
        if (n + 1 == buf.size() && buf[n - 1] != '\n') reader.SkipRestOfLine();
        if (n == 0) break;
        std::string_view line = CutLineEnds(std::string_view(buf.data(), n));
        CollectLine(ctx, line);
        if (StartsWithNoCase(line, "Subject:")) SetSubjectLine(ctx, line);
        // Tested before the continuation case, so a line holding a single blank ends the headers
        // instead of extending one.
        if (line.size() < 2) {
            ended = true;
        } else if (line[0] == ' ' || line[0] == '\t') {
            // The leading blank is kept: "Received: a" and "\tby b" become one header with the tab
            // between. A continuation that would pass the limit is dropped whole.
            if (current.size() + line.size() <= kReceivedAssembledLimit) current.append(line);
            continue;
        } else {
            // A header is complete only when the next one starts, so the previous one is handed on
            // here.
            if (current.size() > 1) hand(current);
            current.assign(line);
            continue;
        }
    }
    LOG_JUNK(ctx, 100, "Last line of headers: %s", current.c_str());
    // The last header has no successor to push it out. This also covers a file that ends without
    // an empty line.
    if (current.size() > 1) hand(current);
    LOG_JUNK(ctx, 100, "Return CheckOneHeader");
    FinishHeaderFlags(ctx, last);

    char line[kConfigLineLimit + 1];
    std::size_t n = reader.ReadLine(line, sizeof line);
    std::string_view first = TrimLineEnd(std::string_view(line, n));
    if (StartsWithNoCase(first, "rsp set off ")) {
        // The 12 is the length of "rsp set off ". What follows only has to begin with a test's
        // name, so more text may come after it.
        std::string_view wanted = first.substr(12);
        for (int i = 0; i < ctx.testCount; ++i) {
            TestDefinition& t = TestAt(ctx, i);
            if (StartsWithNoCase(wanted, t.name.view())) {
                t.resultText = "Requested by rsp set off.";
                t.triggered = 1;
            }
        }
    }
    // Marks the offset in collectedText where the headers end and the body begins.
    ctx.bodyText = ctx.collectedText.size();
    for (std::string_view body = first; n > 0;) {
        // Unlike the headers, the body stops at the first line that does not fit, so what is kept
        // is its unbroken beginning. The view points into the line buffer and must be appended
        // before the next read.
        if (ctx.collectedText.size() + body.size() + 2 > ctx.collectedText.capacity()) break;
        ctx.collectedText.append(body);
        ctx.collectedText.append("\r\n");
        n = reader.ReadLine(line, sizeof line);
        body = TrimLineEnd(std::string_view(line, n));
    }
    file.Close();

    RunBuiltInTests(ctx);
    RunFilterFiles(ctx);
    RunSupertest(ctx);

    ComputeTotal(ctx);
    CheckWhitelists(ctx);
    LOG_JUNK(ctx, 100, "Past whitelisting");
    // Must run between CheckWhitelists, whose flag it takes back, and the block below, which sets
    // the weight it compares to 0. The parameters are the least weight and the least count of
    // recipient lines; both must be reached.
    for (int i = 0; i < ctx.testCount; ++i) {
        TestDefinition& t = TestAt(ctx, i);
        if (!TypeIs(t, "bypasswhitelist")) continue;
        if (ctx.totalWeight >= ParseInt(t.parameter.view()) && ctx.rcptLines >= ParseInt(t.secondParameter.view())) {
            t.triggered = 1;
            ctx.whitelisted = 0;
            ctx.whitelistBypassed = 1;
            LOG_JUNK(ctx, 10,
                     "Bypassing whitelisting of E-mail with weight >=%s (%d) and at least %s recipients (%d).",
                     t.parameter.c_str(), ctx.totalWeight, t.secondParameter.c_str(), ctx.recipCount);
        } else {
            LOG_JUNK(ctx, 30,
                     "NOT bypassing whitelisting of E-mail with weight >=%s (%d) and at least %s recipients (%d).",
                     t.parameter.c_str(), ctx.totalWeight, t.secondParameter.c_str(), ctx.recipCount);
        }
    }
    if (ctx.whitelisted) {
        for (int i = 0; i < ctx.testCount; ++i) {
            TestDefinition& t = TestAt(ctx, i);
            // Tests of type catchallmails keep their trigger, so a whitelisted message can still
            // have a fired test.
            if (!TypeIs(t, "catchallmails")) t.triggered = 0;
        }
        ctx.totalWeight = 0;
        LOG_JUNK(ctx, 30, "E-mail whitelisted - automatically passing all spam tests [%s]", ctx.whitelistReason.c_str());
    }
    BuildCountryChain(ctx);
    ctx.testsRun = 1;
}

void RunJunkMailFilter(MessageContext& ctx) {
    if (ctx.ipBypassCount > 0) ReceivedLineCheck(ctx);
    RunJunkMailTests(ctx);
    // Counted after whitelisting has cleared its triggers, so only tests that still stand set
    // kMsgJunkFired.
    int fired = 0;
    for (int i = 0; i < ctx.testCount; ++i) {
        const TestDefinition& t = TestAt(ctx, i);
        if (!t.triggered) continue;
        ++fired;
        LOG_JUNK(ctx, 40, "Test %s fired: %s", t.name.c_str(), t.resultText.c_str());
    }
    if (fired) ctx.messageFlags |= kMsgJunkFired;
}
