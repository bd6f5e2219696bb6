/*
 * Turns configured text with %NAME% tokens into finished text, filling the tokens from the message
 * context. ExpandVariablesText walks the text from left to right, hands each percent-delimited
 * token to Value and appends the answer until the size limit is reached. Value picks the token by
 * a case-blind name comparison and builds longer answers through the list, header and test helpers
 * above it. Expansion can change the context: it may look up the remote address and host name, fix
 * the random string and reset a corrupt test count.
 */
#include "actions/variables.h"

#include <cstdint>
#include <cstring>

#include "junkmail/junkmail.h"
#include "mailserver/mailserver.h"
#include "platform/clock.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/limits.h"
#include "text/text.h"

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed directly by the weekday number, with Sunday as 0.
const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

constexpr std::size_t kListLimit = kVariableListLimit;

// Months count from 1; a number outside 1 to 12 falls back to "Jan" instead of reading past the
// table.
const char* Month(int m) { return kMonths[(m >= 1 && m <= 12) ? m - 1 : 0]; }


// Joins the recipients with ", ". With which as 2 the resolved address is preferred and the plain
// address fills in when there is none; otherwise the plain address is used, and 1 keeps just the
// recipients flagged local.
std::string RecipientList(const MessageContext& ctx, int which) {
    std::string list;
    for (int i = 0; i < ctx.recipCount && i < kMaxRecips; ++i) {
        const RecipientEntry& r = ctx.recips[i];
        std::string_view entry;
        if (which == 2) {
            entry = r.resolvedAddress.empty() ? r.address.view() : r.resolvedAddress.view();
        } else {
            if (EqualsNoCase(r.address.view(), "copyall_account")) continue;
            if (which == 1 && !(r.recipFlags & kRecipLocal)) continue;
            entry = r.address.view();
        }
        // The 2 is room for the separator. An entry that does not fit is skipped whole, so no
        // address is cut in half, and a shorter one after it may still get in.
        if (list.size() + entry.size() + 2 >= kListLimit) continue;
        list.append(entry);
        list.append(", ");
    }
    // Drops the separator after the last entry; an empty list has none.
    if (list.size() >= 2) list.resize(list.size() - 2);
    return list;
}

// Lists the triggered tests whose names are not found in the hidden-tests text. A whitelisted
// message gives a fixed word whatever fired, and "None" also covers the case where every fired
// test is hidden.
std::string FailedTests(const MessageContext& ctx, bool withWeights) {
    if (ctx.whitelisted) return "Whitelisted";
    std::string list;
    for (int i = 0; i < ctx.testCount; ++i) {
        const TestDefinition& t = ctx.tests[static_cast<std::size_t>(i)];
        if (!t.triggered || ContainsText(ctx.hideTests.view(), t.name.view())) continue;
        if (withWeights) {
            if (!list.empty()) list.push_back(' ');
            list += FormatString("%s [%d],", t.name.c_str(), t.weight);
        } else {
            list += t.name.view();
            list += ", ";
        }
    }
    if (list.empty()) return "None";
    // Without weights the list ends in a comma and a blank, so "A, B, " becomes "A, B".
    if (list.size() >= 2 && list[list.size() - 2] == ',') list.resize(list.size() - 2);
    return list;
}

// Splits the stored start of the message at bodyStart. Both offsets are first clamped to the
// buffer, so the view cannot leave it: with 500 bytes held and bodyStart 300, the header part is
// 300 bytes and the body part 200. A bodyStart of 0 gives the whole block for either part. The
// view points into the context and copies nothing.
std::string_view HeaderBlock(const MessageContext& ctx, bool body) {
    std::size_t len = ctx.headerLength < kHeaderBufSize ? ctx.headerLength : kHeaderBufSize;
    std::size_t start = ctx.bodyStart < len ? ctx.bodyStart : len;
    if (body) return std::string_view(ctx.headerBuf + start, len - start);
    return std::string_view(ctx.headerBuf, start > 0 ? start : len);
}

// The virus engine's finding.
std::string_view VirusName(const MessageContext& ctx) { return ctx.virusName.view(); }
std::string_view VirusFile(const MessageContext& ctx) { return ctx.virusAttachment.view(); }

// Null when no test is being handled, that is, when the index lies outside the loaded tests.
const TestDefinition* CurrentTest(const MessageContext& ctx) {
    if (ctx.currentTest < 0 || ctx.currentTest >= ctx.testCount) return nullptr;
    return &ctx.tests[static_cast<std::size_t>(ctx.currentTest)];
}

// The value of one token (with its percent signs); false for an unknown one.
bool Value(MessageContext& ctx, std::string_view token, std::string& out, bool& raw) {
    auto is = [&](const char* name) { return EqualsNoCase(token, name); };
    // Set to true for values made here rather than taken from the message; the caller then leaves
    // their control characters alone.
    raw = false;
    if (is("%DATE%") || is("%USDATE%") || is("%EURDATE%") || is("%ISODATE%") || is("%TIME%")) {
        LocalTime t = GetLocalTime();
        // The precision pads with zeros, so day 5 of March 2024 gives "05 Mar 2024".
        if (is("%DATE%")) out = FormatString("%-2.2d %-3.3s %-4.4d", t.day, Month(t.month), t.year);
        else if (is("%USDATE%")) out = FormatString("%-2.2d/%-2.2d/%-4.4d", t.month, t.day, t.year);
        else if (is("%EURDATE%")) out = FormatString("%-2.2d/%-2.2d/%-4.4d", t.day, t.month, t.year);
        else if (is("%ISODATE%")) out = FormatString("%-4.4d-%-2.2d-%-2.2d", t.year, t.month, t.day);
        else out = FormatString("%-2.2d:%-2.2d:%-2.2d", t.hour, t.minute, t.second);
        raw = true;
    } else if (is("%RFCDATETIME%")) {
        // The time is taken in UTC, which is why the zone in the format can be fixed.
        LocalTime u = ToUtcTime(NowSeconds());
        out = FormatString("%s, %d %s %d %-2.2d:%-2.2d:%-2.2d -0000", kDays[u.weekday], u.day, Month(u.month), u.year,
                           u.hour, u.minute, u.second);
        raw = true;
    } else if (is("%LOCALHOST%")) {
        out = ctx.localHost.view();
    } else if (is("%REMOTEHOST%")) {
        out = ctx.remoteHost.view();
    } else if (is("%SENDERHOST%")) {
        out = ctx.senderDomain.view();
    } else if (is("%RECIPHOST%")) {
        out = ctx.recipHost.view();
    } else if (is("%NRECIPS%")) {
        out = std::to_string(ctx.recipTokens);
    } else if (is("%MAILFROM%")) {
        out = ctx.sender.view();
    } else if (is("%AUTH%")) {
        out = ctx.authUser.view();
    } else if (is("%MSGID%")) {
        out = ctx.messageId.view();
    } else if (is("%SUBJECT%")) {
        out = ctx.subject.view();
    } else if (is("%ALLRECIPS%")) {
        out = RecipientList(ctx, 0);
    } else if (is("%LOCALRECIPS%")) {
        out = RecipientList(ctx, 1);
    } else if (is("%REALRECIPS%")) {
        out = RecipientList(ctx, 2);
    } else if (is("%INOROUT%")) {
        out = (ctx.directionFlags & kDirIncoming) ? "incoming" : "outgoing";
    } else if (is("%QUEUENAME%")) {
        out = ctx.dataFileName.view();
    } else if (is("%VIRUSNAME%")) {
        out = VirusName(ctx).empty() ? std::string_view("Unknown Virus") : VirusName(ctx);
    } else if (is("%NOUNKNOWNVIRUSNAME%")) {
        out = VirusName(ctx);
    } else if (is("%VIRUSFILE%")) {
        out = VirusFile(ctx).empty() ? std::string_view("Unknown File") : VirusFile(ctx);
    } else if (is("%BANEXT%") || is("%BOUNCEDEXT%")) {
        out.clear();  // filled once the attachment checks record what they banned
    } else if (is("%VERSION%")) {
        out = BRELLUM_VERSION;
        raw = true;
    } else if (is("%TESTNAME%") || is("%WARNING%") || is("%TESTDOMAIN%")) {
        const TestDefinition* t = CurrentTest(ctx);
        // Without a current test the value stays empty, but the token still counts as known.
        if (t) out = is("%TESTNAME%") ? t->name.view() : is("%WARNING%") ? t->resultText.view() : t->parameter.view();
    } else if (is("%REMOTEIP%")) {
        if (ctx.remoteIp.empty()) GetRemoteIp(ctx);
        out = ctx.remoteIp.view();
    } else if (is("%REVDNS%")) {
        // Looks up only while both name and address are empty and no earlier lookup timed out, so
        // repeated use does not wait for DNS again after a timeout.
        if (ctx.reverseDns.empty() && ctx.remoteIp.empty() && !ctx.reverseDnsTimedOut) {
            GetRemoteIp(ctx);
            ResolveRemoteHost(ctx, ctx.remoteIp.str());
        }
        out = ctx.reverseDns.view();
    } else if (is("%IP4R%")) {
        std::uint32_t ip = 0;
        if (ParseIpv4(ctx.remoteIp.view(), ip))
            out = FormatString("%u.%u.%u.%u", ip & 255, (ip >> 8) & 255, (ip >> 16) & 255, ip >> 24);
    } else if (is("%HELO%")) {
        out = ctx.helo.view();
    } else if (is("%RHSBL%") || is("%MAILFROMBL%")) {
        std::string_view sender = ctx.sender.view();
        std::size_t at = sender.find('@');
        if (is("%RHSBL%")) {
            if (at != std::string_view::npos) out = sender.substr(at + 1);
        } else {
            out = sender;
            if (at != std::string_view::npos) out[at] = '.';
        }
    } else if (is("%USER%")) {
        std::string_view user = ctx.currentRecipient.view();
        out = user.substr(0, user.find('@'));
    } else if (is("%WEIGHT%")) {
        int weight = ctx.totalWeight;
        // Until the tests are marked as run the total is not used; the weights of those triggered
        // so far are summed instead, so 5 and -2 give 3.
        if (!ctx.testsRun) {
            weight = 0;
            for (int i = 0; i < ctx.testCount; ++i) {
                const TestDefinition& t = ctx.tests[static_cast<std::size_t>(i)];
                if (t.triggered) weight = AddSaturated(weight, t.weight);
            }
        }
        out = std::to_string(weight);
        raw = true;
    } else if (is("%HEADERCODE%")) {
        out = FormatString("%x", ctx.headerFlags);
        raw = true;
    } else if (is("%TESTSFAILED%")) {
        out = FailedTests(ctx, false);
    } else if (is("%TESTSFAILEDWITHWEIGHTS%")) {
        out = FailedTests(ctx, true);
    } else if (is("%COUNTRYCHAIN%")) {
        out.clear();  // filled once the routing tests build it
    } else if (is("%FULLMSG%")) {
        out = ctx.collectedText.view();
    } else if (is("%HEADERS%")) {
        if (EqualsNoCase(VirusName(ctx), "[Outlook 'CR' Vulnerability]"))
            out = "[Deleted due to dangerous content]\r\n";
        else
            out = HeaderBlock(ctx, false);
    } else if (is("%BODY%")) {
        out = HeaderBlock(ctx, true);
    } else if (is("%CONFIRMREQUEST%")) {
        out = ctx.confirmRequest.view();
    } else if (is("%CR%")) {
        out = "\r\n";
        // Must be raw, or header expansion would turn this line break into two blanks.
        raw = true;
    } else if (is("%RANDOMSTRING%")) {
        if (ctx.randomString.empty()) ctx.randomString = "SomeRandomStuffGoesHere";
        out = ctx.randomString.view();
        raw = true;
    } else {
        return false;
    }
    return true;
}

void Blank(std::string& s) {
    for (char& c : s) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters without this cast.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
}

}  // namespace

std::string ExpandVariablesText(MessageContext& ctx, std::string_view text, std::size_t capacity,
                                const char* callerTag, int flags) {
    // Checked before any expansion because the test helpers loop up to this count; zero makes them
    // see no tests.
    if (ctx.testCount > kTestCountSanityLimit) {
        LOG_JUNK(ctx, 10, kTestCountCorruptLog, static_cast<unsigned>(ctx.testCount), callerTag);
        ctx.testCount = 0;
    }
    const std::size_t limit = capacity ? capacity - 1 : 0;
    if (text.empty()) return std::string(text.substr(0, limit));
    const std::string head(text.substr(0, 30));
    std::string out;
    std::string value;
    auto add = [&](std::string_view s) {
        // The size check also keeps the subtraction from wrapping around.
        if (out.size() < limit) out.append(s.substr(0, limit - out.size()));
    };
    std::size_t pos = 0;
    // Once the output is full, later tokens are not evaluated, so they cause no lookups.
    while (pos < text.size() && out.size() < limit) {
        std::size_t open = text.find('%', pos);
        if (open == std::string_view::npos) {
            add(text.substr(pos));
            break;
        }
        add(text.substr(pos, open - pos));
        std::size_t close = text.find('%', open + 1);
        // "50% off" comes out as "50 off".
        if (close == std::string_view::npos) {
            // A lone percent sign is dropped.
            pos = open + 1;
            continue;
        }
        // Any two percent signs form a token, whatever lies between them, so "%%" is reported as
        // unknown.
        std::string_view token = text.substr(open, close - open + 1);
        bool raw = false;
        // Some branches of Value leave the output untouched; without this they would repeat the
        // previous token's value.
        value.clear();
        if (Value(ctx, token, value, raw)) {
            if ((flags & kExpandForHeader) && !raw) Blank(value);
            add(value);
        } else {
            add("[Unknown Var]");
            std::string from(text.substr(open, 20));
            LOG_JUNK(ctx, 50, "Unknown Var: %-.20s|%.30s [%s]", from.c_str(), head.c_str(), callerTag);
        }
        pos = close + 1;
    }
    return out;
}

char* ExpandVariables(MessageContext& ctx, char* text, std::size_t capacity, const char* callerTag, int flags) {
    if (!text || capacity == 0 || !*text) return text;
    // The scan stops at capacity - 1 even if no terminator is found. The result is a separate
    // string of at most that length, so the buffer can be overwritten and the terminator still
    // fits.
    std::string out = ExpandVariablesText(ctx, std::string_view(text, strnlen(text, capacity - 1)), capacity,
                                          callerTag, flags);
    std::memcpy(text, out.data(), out.size());
    text[out.size()] = '\0';
    return text;
}
