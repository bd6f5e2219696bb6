// The built-in test types: small checks of one property of the message, and
// the supertest that combines the signs of several of them.
#include <cstdlib>
#include <string>

#include "junkmail/delegated_tests.h"
#include "junkmail/junkmail.h"
#include "junkmail/test_families.h"
#include "mailserver/mailserver.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

// Signatures of relay testers: the HELO names, envelope senders and test
// mailboxes their probes use.
constexpr const char* kProbeHelos[] = {"relay-tester.invalid", "open-relay-check.invalid"};
// Whole sender addresses, compared for equality without regard to case; the prefixes in the next
// table need only match the start of the sender.
constexpr const char* kProbeSenders[] = {"relaytest@relay-tester.invalid", "probe@open-relay-check.invalid",
                                         "nobody@relay-tester.invalid"};
constexpr const char* kProbeSenderPrefixes[] = {"relaytest%", "openrelaytest@"};
// Probe() accepts a recipient that equals one of these or merely contains one, so a mailbox
// wrapped inside a longer routed address still matches.
constexpr const char* kProbeMailboxes[] = {"relaytest@relay-tester.invalid", "relay-probe@open-relay-check.invalid",
                                           "securitytest@relay-tester.invalid"};
// Not enough by itself: Probe() uses it only for recipients that also begin with "abuse".
constexpr std::string_view kProbeDomain = "relay-tester.invalid";

// Types evaluated elsewhere: passed over without a line.
constexpr const char* kElsewhere[] = {"ip4r",        "dnsbl",       "ipfile", "fromfile",        "filter",
                                      "weight",      "weightmatch", "weightrange", "NOHIT", "bypasswhitelist",
                                      "supertest"};

// Compares the range directly, so a char with a negative value is simply not a digit; the C
// library's isdigit() must not be given one.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The index is not checked, so callers pass 0 to ctx.testCount - 1. The reference is to the
// message's own entry, and writes through it are what later tests and the supertest see.
TestDefinition& TestAt(MessageContext& ctx, int i) { return ctx.tests[static_cast<std::size_t>(i)]; }

// Everything before the body start. If the body start lies at or past the end of the text, the
// whole text counts as header and BodyOfMessage() returns nothing, so the two always split the
// text without overlap.
std::string_view HeaderText(const MessageContext& ctx) {
    std::string_view text = MessageText(ctx);
    std::size_t body = MessageBodyStart(ctx);
    return text.substr(0, body < text.size() ? body : text.size());
}

std::string_view BodyOfMessage(const MessageContext& ctx) {
    std::string_view text = MessageText(ctx);
    std::size_t body = MessageBodyStart(ctx);
    // The clamp matters because substr() throws when its start is beyond the end of the view.
    return text.substr(body < text.size() ? body : text.size());
}

// Works on the collected text rather than on MessageText(), with its own body offset,
// ctx.bodyText. An offset past the end gives an empty body.
std::string_view CollectedBody(const MessageContext& ctx) {
    std::string_view text = ctx.collectedText.view();
    return text.substr(ctx.bodyText < text.size() ? ctx.bodyText : text.size());
}

// Splits at the last '@', so "a@b@c" gives "c". A sender with no '@' gives an empty domain, the
// same as a sender that ends in '@', which is why EnvFrom() looks for the '@' itself.
std::string_view SenderDomain(const MessageContext& ctx) {
    std::string_view s = ctx.sender.view();
    std::size_t at = s.rfind('@');
    return at == std::string_view::npos ? std::string_view() : s.substr(at + 1);
}

// Only marks the test as triggered. Weight and result text are left alone, so a caller that wants
// either must set it.
void Fire(TestDefinition& t) { t.triggered = 1; }

// Shared by badheaders, spamheaders and spamrouting, which differ only in the bit they pass and
// the sentence they report. The number in brackets is the full flag word in hex, not just the
// tested bit. When the bit is set, both parameters of the test are emptied, so nothing may rely on
// them afterwards.
void HeaderFlagTest(MessageContext& ctx, TestDefinition& t, std::uint32_t bit, const char* text) {
    if (!(ctx.headerFlags & bit)) return;
    Fire(t);
    t.resultText.format("%s [%x].", text, ctx.headerFlags);
    LOG_JUNK(ctx, 100, "%s", t.resultText.c_str());
    t.parameter.clear();
    t.secondParameter.clear();
}

// Tries the HELO name, then the envelope sender, then the message text, then each recipient, and
// stops at the first match. It changes nothing in the context; the caller fires the test.
bool Probe(const MessageContext& ctx) {
    const std::string_view helo = ctx.helo.view();
    for (const char* h : kProbeHelos) {
        if (EqualsNoCase(helo, h)) return true;
    }
    if (EqualsNoCase(helo, "X1") || StartsWithNoCase(helo, "Open_Relay_Test_")) return true;
    const std::string_view sender = ctx.sender.view();
    for (const char* s : kProbeSenders) {
        if (EqualsNoCase(sender, s)) return true;
    }
    if (StartsWithNoCase(sender, "mailrelay%")) return true;
    for (const char* p : kProbeSenderPrefixes) {
        if (StartsWithNoCase(sender, p)) return true;
    }
    if (ContainsText(MessageText(ctx), "X-Mailer: ORBL v")) return true;
    // The second bound keeps the index below kMaxRecips whatever recipCount says; Percent() and
    // Bcc() walk the recipients the same way.
    for (int i = 0; i < ctx.recipCount && i < kMaxRecips; ++i) {
        const std::string_view a = ctx.recips[i].address.view();
        for (const char* m : kProbeMailboxes) {
            if (EqualsNoCase(a, m) || ContainsText(a, m)) return true;
        }
        if (StartsWithNoCase(a, "abuse") && ContainsText(a, kProbeDomain)) return true;
    }
    return false;
}

bool Percent(MessageContext& ctx) {
    for (int i = 0; i < ctx.recipCount && i < kMaxRecips; ++i) {
        for (std::string_view a : {ctx.recips[i].address.view(), ctx.recips[i].resolvedAddress.view()}) {
            if (a.find_first_of("%:\"") != std::string_view::npos) {
                LOG_JUNK(ctx, 100, "Found %% or :");
                return true;
            }
        }
    }
    return false;
}

// Two outcomes by the form of the sender. With an '@', the verdict is left to CheckDomainMail(),
// which receives the index of this test, and whitelisted messages skip that call. Without one, the
// test fires here, for example on a sender of just "john".
void EnvFrom(MessageContext& ctx, int index) {
    TestDefinition& t = TestAt(ctx, index);
    const std::string domain(SenderDomain(ctx));
    LOG_JUNK(ctx, 100, "Doing envfrom type test on %s.", domain.c_str());
    const std::string_view sender = ctx.sender.view();
    if (sender.find('@') != std::string_view::npos) {
        if (!ctx.whitelisted) CheckDomainMail(ctx, domain, index);
        return;
    }
    // The null sender of bounces is never a sender without a domain.
    if (sender.empty() || sender == "<>") return;
    Fire(t);
    t.resultText.format("This E-mail was sent from a user %s with no domain.", ctx.sender.c_str());
}

// Detects a body written as three-digit character codes and logs its decoded form. It fires when
// the first 30 characters, or the whole body if shorter, hold only digits and line ends with at
// least one digit among them. Decoding comes after firing and does not affect the result.
void Codes(MessageContext& ctx, TestDefinition& t) {
    LOG_JUNK(ctx, 100, "Starting CODE test");
    const std::string_view body = CollectedBody(ctx);
    const std::size_t n = body.size() < 30 ? body.size() : 30;
    bool digit = false;
    for (std::size_t j = 0; j < n; ++j) {
        const char c = body[j];
        if (IsDigit(c)) {
            digit = true;
        } else if (c != '\r' && c != '\n') {
            LOG_JUNK(ctx, 100, "Passed CODES test: j=%d c=%c", static_cast<int>(j), c);
            return;
        }
    }
    // A body of nothing but line ends holds no codes.
    if (!digit) return;
    Fire(t);
    std::string decoded;
    const std::size_t limit = body.size() < kCodesBodyLimit ? body.size() : kCodesBodyLimit;
    // Reads groups of three digits: "072101108108111" becomes 72, 101, 108, 108, 111, which is
    // "Hello". Decoding stops at the first position without three digits in a row, and checking p
    // + 3 against the limit first keeps the reads inside the body.
    std::size_t p = 0;
    while (p + 3 <= limit && IsDigit(body[p]) && IsDigit(body[p + 1]) && IsDigit(body[p + 2])) {
        const int code = (body[p] - '0') * 100 + (body[p + 1] - '0') * 10 + (body[p + 2] - '0');
        // A code outside this range is left out of the decoded text, but its three digits are
        // still consumed, so the following groups stay aligned.
        if (code >= 32 && code <= 127) decoded.push_back(static_cast<char>(code));
        p += 3;
        // Skips at most two line-end characters, enough for one CRLF between groups. A blank line
        // therefore ends the decoding.
        for (int k = 0; k < 2 && p < limit && (body[p] == '\r' || body[p] == '\n'); ++k) ++p;
    }
    LOG_JUNK(ctx, 30, "CODE:%s", decoded.c_str());
}

// Looks at the first base64 section only. The content type may stand before or after the encoding
// line, so a window of kBase64Window characters on both sides is searched for it.
bool Base64Section(const MessageContext& ctx) {
    const std::string_view text = MessageText(ctx);
    const std::size_t at = FindText(text, "\r\nContent-Transfer-Encoding: base64");
    if (at == std::string_view::npos) return false;
    // The offsets are unsigned, so subtracting near the start of the text would wrap to a huge
    // value; the window is cut off at 0 instead, and at the end of the text on the other side.
    const std::size_t from = at > kBase64Window ? at - kBase64Window : 0;
    const std::size_t to = at + kBase64Window < text.size() ? at + kBase64Window : text.size();
    const std::string_view around = text.substr(from, to - from);
    return ContainsText(around, "\r\nContent-Type: text/html") || ContainsText(around, "\r\nContent-Type: text/plain");
}

// Covers digits and letters but also the ASCII punctuation between them, including '<' and '>'.
// That is why Comments() has to rule out those two separately.
bool InWordRange(char c) { return c >= '0' && c <= 'z'; }

// Counts markup comments placed inside a word, as in "via<!--x-->gra". The character before "<!"
// and the one after the next '>' must both be in the word range, so a comment following a tag, as
// in "<br><!--x-->text", is not counted.
void Comments(MessageContext& ctx, TestDefinition& t) {
    const std::string_view body = BodyOfMessage(ctx);
    int count = 0;
    for (std::size_t p = body.find("<!"); p != std::string_view::npos; p = body.find("<!", p + 1)) {
        if (p == 0 || !InWordRange(body[p - 1]) || body[p - 1] == '>') continue;
        const std::size_t close = body.find('>', p);
        // A comment that is never closed, or that closes on the last character of the body, has no
        // following character to judge. This check also keeps the read of close + 1 in range.
        if (close == std::string_view::npos || close + 1 >= body.size()) continue;
        const char after = body[close + 1];
        if (!InWordRange(after) || after == '<') continue;
        // Limits the log to ten lines per message; the count itself goes on.
        if (count < 10) {
            LOG_JUNK(ctx, 100, "Anti-Filtering Comment found: %.10s", std::string(body.substr(p - 1, 10)).c_str());
        }
        ++count;
    }
    if (count < 1) return;
    // With the parameter "weight", the number of comments is added to the test's weight and one is
    // enough to fire: a weight of 5 with 3 comments becomes 8. Otherwise the parameter is the
    // minimum count and the weight stays as it is.
    if (EqualsNoCase(t.parameter.view(), "weight")) {
        t.weight = AddSaturated(t.weight, count);
        LOG_JUNK(ctx, 100, "%d HTML Comments found; using weight of %d", count, t.weight);
        Fire(t);
    } else {
        LOG_JUNK(ctx, 100, "%d HTML Comments found; no weight change", count);
        if (count >= ParseInt(t.parameter.view())) Fire(t);
    }
    if (t.triggered) t.resultText.format("%d HTML comments found that are used to bypass filtering", count);
}

// Two independent checks on the subject: the charset named in encoded words of the form
// "=?charset?encoding?text?=", and the number of raw bytes above 127. When both match, the text of
// the second replaces that of the first.
void NonEnglish(MessageContext& ctx, TestDefinition& t) {
    // Entries ending in '?' must match the complete charset name, since '?' closes it in an
    // encoded word. Entries without it also match longer names that begin the same way.
    static const char* const kCharsets[] = {"big5?",   "gb2312?",     "iso-2022-jp?", "ks_c_5601-1987?", "EUC-KR?",
                                            "iso-2022-kr", "utf-8", "windows-1251", "koi8-r?"};
    const std::string_view subject = ctx.subject.view();
    for (std::size_t p = subject.find("=?"); p != std::string_view::npos; p = subject.find("=?", p + 1)) {
        std::string_view rest = subject.substr(p + 2);
        bool found = false;
        for (const char* c : kCharsets) found = found || StartsWithNoCase(rest, c);
        // Parts 1 and 2 of ISO-8859 do not count as non-English. For "ISO-8859-5?Q?" the text
        // after the nine-character prefix starts with 5, so the test fires; with "ISO-8859-1?" it
        // does not.
        if (!found && StartsWithNoCase(rest, "ISO-8859-")) found = ParseInt(rest.substr(9)) >= 3;
        if (found) {
            Fire(t);
            t.resultText = "Non-English text found in E-mail.";
            LOG_JUNK(ctx, 100, "%s", t.resultText.c_str());
            break;
        }
    }
    int high = 0;
    for (char c : subject) high += (static_cast<unsigned char>(c) & 0x80) ? 1 : 0;
    // Up to three such bytes are tolerated, so a few accented letters in a subject do not fire the
    // test.
    if (high > 3) {
        Fire(t);
        t.resultText = "Non-English characters found in E-mail.";
        LOG_JUNK(ctx, 100, "%s", t.resultText.c_str());
    }
}

// Each line of the file named by the parameter holds a domain and, optionally, a host name. The
// test fires when the sender contains the domain but the reverse DNS name contains neither. With
// the line "example.com example.net", a sender at example.com passes from mail.example.net and
// fires from mail.example.org. If the file cannot be opened, the test does not fire.
void SpamDomains(MessageContext& ctx, TestDefinition& t) {
    File file;
    if (!file.Open(t.parameter.view(), FileMode::ReadSettings)) {
        LOG_JUNK(ctx, 100, "Could not find spamdomains file: %s.", t.parameter.c_str());
        return;
    }
    LineReader reader(&file);
    char buf[kConfigLineLimit + 1];
    const std::string_view rdns = ctx.reverseDns.view();
    for (std::size_t n; (n = reader.ReadLine(buf, sizeof buf)) > 0;) {
        std::string_view line = TrimBlanks(TrimLineEnd(std::string_view(buf, n)));
        if (line.empty() || line[0] == '#') continue;
        std::size_t blank = line.find_first_of(" \t");
        // When the line has no blank, the position is npos and substr() takes the whole line as
        // the domain, leaving the host empty.
        std::string_view domain = line.substr(0, blank);
        std::string_view host = blank == std::string_view::npos ? std::string_view() : TrimBlanks(line.substr(blank));
        if (!ContainsText(ctx.sender.view(), domain) || ContainsText(rdns, domain)) continue;
        if (!host.empty() && ContainsText(rdns, host)) continue;
        if (rdns.find('(') != std::string_view::npos) continue;
        // The loop carries on after a match, so every matching line is logged and the last one
        // supplies the result text.
        Fire(t);
        t.resultText.format("Spamdomain '%s' found: Address of %s sent from invalid %s.", std::string(domain).c_str(),
                            ctx.sender.c_str(), ctx.reverseDns.c_str());
        LOG_JUNK(ctx, 100, "%s", t.resultText.c_str());
    }
}

// Treats a recipient whose address appears nowhere in the header as a blind copy. With three
// recipients of which only one is in the header, the count is 2, and a parameter of 2 fires. A
// parameter of 0 fires even when no address is missing.
void Bcc(MessageContext& ctx, TestDefinition& t) {
    const std::string_view header = HeaderText(ctx);
    int count = 0;
    for (int i = 0; i < ctx.recipCount && i < kMaxRecips; ++i) {
        if (!ContainsText(header, ctx.recips[i].address.view())) ++count;
    }
    if (count < ParseInt(t.parameter.view())) return;
    Fire(t);
    t.resultText.format("%d Bcc:%s detected.", count, count > 1 ? "'s" : "");
    LOG_JUNK(ctx, 100, "%s", t.resultText.c_str());
}

// True when none of the signs of ordinary correspondence is present: reply or list headers, a
// private network address in brackets, or quoted text in the body. A single sign anywhere is
// enough to return false.
bool NoLegitContent(const MessageContext& ctx) {
    static const char* const kSigns[] = {"Organization: ", "Precedence: ",  "References: ", "[10.",
                                         "[192.168.",      "Resent-Date:", "format="};
    const std::string_view header = HeaderText(ctx);
    for (const char* s : kSigns) {
        // find() is case-sensitive, so these signs count only in exactly this spelling.
        if (header.find(s) != std::string_view::npos) return false;
    }
    if (ContainsText(header, "In-Reply-TO: ")) return false;
    const std::string_view body = BodyOfMessage(ctx);
    return !ContainsText(body, "Original Message") && !ContainsText(body, " wrote:");
}

// from..to, where a range such as 22..6 wraps around.
bool InCycle(int value, int from, int to) {
    // For 22..6, 23 passes the first half and 3 the second, while 12 fails both. When from equals
    // to, only that one value matches.
    return from <= to ? (value >= from && value <= to) : (value >= from || value <= to);
}

// Runs the one check that belongs to the test's type, comparing type names without regard to case.
// A type not listed here returns early, so no finishing line is logged for it; every listed type
// logs one, fired or not.
void DoOneTest(MessageContext& ctx, int index) {
    TestDefinition& t = TestAt(ctx, index);
    const std::string_view type = t.testType.view();
    const std::string_view subject = ctx.subject.view();
    auto is = [&](const char* name) { return EqualsNoCase(type, name); };
    auto say = [&](TestDefinition& test) { LOG_JUNK(ctx, 100, "%s", test.resultText.c_str()); };

    if (is("badheaders")) {
        HeaderFlagTest(ctx, t, 0x80000000u, "This E-mail was sent from a broken mail client");
    } else if (is("spamheaders")) {
        HeaderFlagTest(ctx, t, 0x40000000u, "This E-mail has headers consistent with spam");
    } else if (is("spamrouting")) {
        HeaderFlagTest(ctx, t, 0x20000000u, "This E-mail was routed in a poor manner consistent with spam");
    } else if (is("catchallmails")) {
        Fire(t);
    } else if (is("revdnsexists")) {
        LOG_JUNK(ctx, 100, "env.remoteip  = %s", ctx.remoteIp.c_str());
        LOG_JUNK(ctx, 100, "env.remotedns = %s", ctx.reverseDns.c_str());
        // A reverse DNS field that starts with '[' is taken to mean that no name was found for the
        // address.
        if (ctx.reverseDns.view().starts_with("[")) {
            Fire(t);
            t.resultText.format("This E-mail was sent from a MUA/MTA %s with no reverse DNS entry.", ctx.remoteIp.c_str());
        }
    } else if (is("probes")) {
        if (Probe(ctx)) Fire(t);
    } else if (is("habeas")) {
        if (ContainsText(MessageText(ctx), "X-Habeas-SWE-3: like Habeas SWE (tm)")) Fire(t);
    } else if (is("percent")) {
        if (Percent(ctx)) Fire(t);
    } else if (is("envfrom") || is("envfromstrict")) {
        EnvFrom(ctx, index);
    } else if (is("helovalid")) {
        // The HELO check stands on the left, so it runs for local senders too; their direction
        // flag only keeps a bad result from firing the test.
        if (!CheckHeloValid(ctx, ctx.helo.view(), index) && !(ctx.directionFlags & kDirLocalSender)) {
            LOG_JUNK(ctx, 100, "Invalid HELO text of %s.", ctx.helo.c_str());
            Fire(t);
        }
    } else if (is("codes")) {
        Codes(ctx, t);
    } else if (is("base64")) {
        if (Base64Section(ctx)) {
            Fire(t);
            t.resultText = "A binary encoded text or HTML section was found in this E-mail.";
        }
    } else if (is("comments")) {
        Comments(ctx, t);
    } else if (is("nonenglish")) {
        NonEnglish(ctx, t);
    } else if (is("subjectchars")) {
        // The size is converted to a signed type so that a negative parameter is not turned into a
        // huge unsigned number in the comparison. A parameter of 0 fires on every message, even
        // one with an empty subject.
        if (static_cast<long long>(subject.size()) >= ParseInt(t.parameter.view())) {
            Fire(t);
            t.resultText.format("Subject with at least %s characters found.", t.parameter.c_str());
            say(t);
        }
    } else if (is("fromnomatch")) {
        if (!EqualsNoCase(ctx.sender.view(), ctx.fromHeader.view())) {
            Fire(t);
            t.resultText.format("Env sender (%s) From: (%s) mismatch.", ctx.sender.c_str(), ctx.fromHeader.c_str());
            say(t);
        }
    } else if (is("msgsize")) {
        // The parameter is in units of 1024 bytes, so 100 means 102400 bytes. It is widened before
        // multiplying because a value such as 3000000 would give 3072000000, more than a 32-bit
        // int can hold.
        if (ctx.dataFileSize >= static_cast<std::int64_t>(ParseInt(t.parameter.view())) * 1024) {
            Fire(t);
            t.resultText.format("Message size is equal to or greater than %s KB.", t.parameter.c_str());
            say(t);
        }
    } else if (is("subjectspaces")) {
        // Counts every space in the subject wherever it stands, while contspaces below looks for
        // the longest unbroken run: "a  b   c" has five spaces but a longest run of three.
        long long blanks = 0;
        for (char c : subject) blanks += c == ' ' ? 1 : 0;
        if (blanks >= ParseInt(t.parameter.view())) {
            Fire(t);
            t.resultText.format("Subject with at least %s spaces found.", t.parameter.c_str());
            say(t);
        }
    } else if (is("contspaces")) {
        long long longest = 0, run = 0;
        for (char c : subject) {
            run = c == ' ' ? run + 1 : 0;
            if (run > longest) longest = run;
        }
        if (longest >= ParseInt(t.parameter.view())) {
            Fire(t);
            t.resultText.format("Subject with at least %s continuous spaces found.", t.parameter.c_str());
            say(t);
        } else {
            LOG_JUNK(ctx, 100, "subjectcontinuousspaces not triggered");
        }
    } else if (is("spamdomains")) {
        SpamDomains(ctx, t);
    } else if (is("bcc")) {
        Bcc(ctx, t);
    } else if (is("nolegitcontent")) {
        if (NoLegitContent(ctx)) {
            Fire(t);
            t.resultText = "No content unique to legitimate E-mail detected.";
            say(t);
        }
    } else if (is("cmdspace")) {
        if (ctx.cmdSpace) {
            Fire(t);
            t.resultText = "Space found in RCPT TO: command.";
            say(t);
        }
    } else if (is("hour")) {
        const int from = ParseInt(t.parameter.view()), to = ParseInt(t.secondParameter.view());
        // Both ends are included and the last hour counts in full, so 22 and 6 cover 22:00 to 6:59
        // local time.
        if (InCycle(GetLocalTime().hour, from, to)) {
            Fire(t);
            t.resultText.format("Hour was between %d:00 and %d:59.", from, to);
            say(t);
        }
    } else if (is("dow")) {
        const int from = ParseInt(t.parameter.view()), to = ParseInt(t.secondParameter.view());
        if (InCycle(GetLocalTime().weekday, from, to)) {
            Fire(t);
            t.resultText.format("Day of week was between %d and %d.", from, to);
            say(t);
        }
    } else if (is("dynhelo")) {
        if (IsDynamicHelo(ctx.helo.view())) {
            Fire(t);
            t.resultText = "Dynamic HELO found.";
            say(t);
        }
    } else if (is("tofrommatch") || is("ipnotinmx") || is("urlbl")) {
        // tofrommatch has no check; ipnotinmx is decided after the loop; urlbl
        // has no URL counts to fire on.
    } else {
        return;  // not a type of this loop
    }
    LOG_JUNK(ctx, 100, "Finished Final Test #%d: %s [%s]", index, t.name.c_str(), t.testType.c_str());
}

}  // namespace

// Looks for four runs of one to three digits joined by single dots or hyphens, the shape of an IP
// address built into a host name. "host-12-34-56-78.example" matches; "mail1.example" does not.
// The runs are not checked to be at most 255.
bool IsDynamicHelo(std::string_view helo) {
    // An address literal is the client's own address, not a dynamic name.
    if (helo.size() >= 2 && helo.front() == '[' && helo.back() == ']') {
        std::uint32_t v = 0;
        // Only the success of the parse matters; the address in v is not used. Bracketed text that
        // is not an address goes on to the scan below.
        if (ParseIpv4(helo.substr(1, helo.size() - 2), v)) return false;
    }
    auto sep = [](char c) { return c == '.' || c == '-'; };
    const std::size_t n = helo.size();
    std::size_t i = 0;
    while (i < n) {
        if (!IsDigit(helo[i])) {
            ++i;
            continue;
        }
        int runs = 0;
        std::size_t j = i;
        for (;;) {
            const std::size_t start = j;
            while (j < n && IsDigit(helo[j])) ++j;
            if (j - start > 3) break;  // four or more digits start the count again
            // The fourth run may end at a separator, another character or the end.
            if (++runs == 4) return true;
            // Checking j + 1 first keeps both reads inside the name. Two separators in a row end
            // the sequence, because the character after the first is not a digit.
            if (j + 1 < n && sep(helo[j]) && IsDigit(helo[j + 1])) {
                ++j;
                continue;
            }
            break;  // a separator not followed by a digit ends the sequence
        }
        i = j > i ? j : i + 1;
    }
    return false;
}

// Runs the DNS blacklist tests first, then goes through the list once, offering each test to the
// rhsbl check, the delegated tests and finally DoOneTest(). Tests fire by changing their entries
// in ctx.tests.
void RunBuiltInTests(MessageContext& ctx) {
    RunDnsblTests(ctx);
    for (int i = 0; i < ctx.testCount; ++i) {
        TestDefinition& t = TestAt(ctx, i);
        if (EqualsNoCase(t.testType.view(), "rhsbl")) {
            // A false result ends the whole run: the remaining tests and the ipnotinmx pass below
            // are skipped, while tests that have already fired stay fired.
            if (!RunRhsblTest(ctx, i)) return;
            LOG_JUNK(ctx, 100, "Finished Final Test #%d: %s [%s]", i, t.name.c_str(), t.testType.c_str());
            continue;
        }
        if (RunDelegatedTest(ctx, i)) {
            LOG_JUNK(ctx, 100, "Finished Final Test #%d: %s [%s]", i, t.name.c_str(), t.testType.c_str());
            continue;
        }
        bool elsewhere = false;
        for (const char* e : kElsewhere) elsewhere = elsewhere || EqualsNoCase(t.testType.view(), e);
        if (!elsewhere) DoOneTest(ctx, i);
    }
    // A separate pass, so that the MX results are read after every test of the first loop has run,
    // wherever ipnotinmx stands in the list.
    for (int i = 0; i < ctx.testCount; ++i) {
        TestDefinition& t = TestAt(ctx, i);
        // Only a lookup that carried the domain's addresses can tell that the
        // remote host is not among them.
        if (EqualsNoCase(t.testType.view(), "ipnotinmx") && ctx.mxAddressesSeen && !ctx.remoteInMx) Fire(t);
    }
}

// Combines signs as odds: starting from 1, each sign multiplies g by one factor if present and
// another if absent, and g / (g + 1) turns the result into a probability. It reads the triggered
// marks of other tests, so it must run after them.
void RunSupertest(MessageContext& ctx) {
    struct TextSign {
        const char* text;
        float present, absent;
    };
    static const TextSign kTextSigns[] = {{"In-Reply-TO: ", 0.015f, 1.34f},   {"Precedence: ", 0.065f, 1.04f},
                                          {" [10.", 0.029f, 1.0f},            {"[192.168.", 0.036f, 1.15f},
                                          {"Original Message", 0.0058f, 1.51f}, {"wrote:", 0.0111f, 1.097f}};
    struct TestSign {
        const char* name;
        float fired, notFired;
    };
    // These are names of configured tests, not test types; FindTestByName() looks them up.
    static const TestSign kTestSigns[] = {
        {"IPNOTINMX", 3.9f, 0.18f}, {"WIREHUB-DNSBL", 76.0f, 0.24f}, {"SPAMCOP", 35.5f, 0.29f},
        {"MONKEYPROXIES", 82.0f, 0.59f}, {"BADHEADERS", 78.0f, 0.61f}, {"BLITZEDALL", 64.0f, 0.68f},
        {"OSSOFT", 54.0f, 0.73f}, {"SPAMHEADERS", 5.0f, 0.78f}, {"OSSRC", 11.5f, 0.78f},
        {"OSPROXY", 26.8f, 0.87f}, {"DSN", 5.2f, 0.91f}, {"BASE64", 10.0f, 0.9f},
        {"COMMENTS", 50.0f, 1.0f}, {"MAILFROM", 13.0f, 1.0f}};
    bool any = false;
    for (int i = 0; i < ctx.testCount; ++i) any = any || EqualsNoCase(TestAt(ctx, i).testType.view(), "supertest");
    // Without a supertest in the list there is nothing to fire, so the text is not searched.
    if (!any) return;
    const std::string_view text = MessageText(ctx);
    float g = 1.0f;
    for (const TextSign& s : kTextSigns) g *= ContainsText(text, s.text) ? s.present : s.absent;
    for (const TestSign& s : kTestSigns) {
        const int i = FindTestByName(ctx, s.name);
        // A test that is not configured contributes no factor, which differs from one that ran and
        // did not fire.
        if (i >= 0) g *= TestAt(ctx, i).triggered ? s.fired : s.notFired;
    }
    // With no text sign present, the factors multiply to about 2.65, giving 0.73 if no listed test
    // is configured. If SPAMCOP is configured and fired, g is about 94 and p about 0.99; with
    // BADHEADERS fired as well, g is about 7350 and p exceeds 0.999.
    const float p = g / (g + 1.0f);
    for (int i = 0; i < ctx.testCount; ++i) {
        TestDefinition& t = TestAt(ctx, i);
        if (!EqualsNoCase(t.testType.view(), "supertest")) continue;
        // strtod() needs a terminated string, which a view does not promise, hence the copy. Text
        // that is not a number yields 0 and so falls back to the default below.
        float threshold = static_cast<float>(std::strtod(std::string(t.parameter.view()).c_str(), nullptr));
        // Written as a negated comparison so that a NaN is replaced too. Values above 0 and up to
        // 1 are kept, but a threshold of exactly 1 can never fire, since p does not exceed 1 and
        // the comparison is strict.
        if (!(threshold > 0.0f) || threshold > 1.0f) threshold = 0.999f;
        if (p > threshold) Fire(t);
        LOG_JUNK(ctx, 100, "Supertest %s: probability %f (threshold %f)", t.name.c_str(), static_cast<double>(p),
                 static_cast<double>(threshold));
    }
}
