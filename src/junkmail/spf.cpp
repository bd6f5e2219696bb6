// SPF evaluation: the record of the sender's domain, its mechanisms and
// modifiers, macros and the report of every step.
//
// A sender's record decides how much DNS work a worker does for it, so the
// evaluation keeps to RFC 7208's processing limits: at most 10 terms that
// query DNS (include, a, mx, ptr, exists, redirect), at most 10 exchange and
// 10 host names looked at per term (an mx term with more exchanges gives
// UNKNOWN, further PTR names are ignored), and one overall deadline.
#include "junkmail/spf.h"

#include <cstdarg>
#include <memory>
#include <new>
#include <vector>

#include "dns/dns_client.h"
#include "junkmail/junkmail.h"
#include "platform/clock.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/text.h"

namespace {

// Decides whether the connecting address may send for the sender's domain, by testing the terms of
// that domain's SPF record from left to right. StartSpfQuery fills an SpfQuery, EvaluateSpf
// prepares it and fetches the record, and EvaluateSpfRecord walks the terms, calling EvaluateSpf
// again for include and redirect. The nested evaluations work on the same SpfQuery, so its term
// count, depth and deadline bound the whole tree rather than one record. RunSpfTest evaluates a
// message once and lets the later SPF tests compare the stored result.
constexpr int kMaxCnameRounds = kSpfMaxCnameRounds;
constexpr int kMaxDnsTerms = kSpfMaxDnsTerms;
constexpr int kMaxNamesPerTerm = kSpfMaxNamesPerTerm;
constexpr int kMaxDepth = kSpfMaxDepth;

// Takes off one dot, so that "example.com." and "example.com" are asked for and compared as the
// same name.
std::string_view WithoutTrailingDot(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return name;
}

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

void Report(SpfQuery& q, std::string_view text) { q.report.append(text); }

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
void ReportF(SpfQuery& q, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void ReportF(SpfQuery& q, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    q.report.append(FormatStringV(fmt, ap));
    va_end(ap);
}

// The wait of one lookup: the configured one, cut to what is left of the
// evaluation's budget. 0 when nothing is left.
int LookupWait(const SpfQuery& q, int configured) {
    const std::int64_t left = q.deadline - TickMs();
    if (left <= 0) return 0;
    // Rounded up, so that a little time left does not become a wait of 0: 2500 ms left gives 3
    // seconds, or the configured wait when that is shorter. A lookup can therefore pass the
    // deadline by less than a second.
    const std::int64_t leftSeconds = (left + 999) / 1000;
    return leftSeconds < configured ? static_cast<int>(leftSeconds) : configured;
}

// The record table can hold more than the answers, such as the SOA record FetchSpfRecord looks at.
// Taking the smaller count keeps those records from being read as answers, and keeps the index
// inside what was parsed.
int AnswerCount(const DnsQuery& d) { return d.recordCount < d.anCount ? d.recordCount : d.anCount; }

// Callers treat the first as an error of the evaluation and the second as no match. The third only
// says that a reply came; it may hold no record of the wanted type.
enum { kLookupNoObject = -1, kLookupFailed = 0, kLookupDone = 1 };

// Asks for name and type, following CNAME answers (up to 10 rounds) while
// the reply has no answer of the type asked for. The last reply stays in out.
int Lookup(SpfQuery& q, std::string_view name, std::string_view typeName, int configuredWait,
           std::unique_ptr<DnsQuery>& out) {
    const int wanted = DnsTypeFromName(typeName);
    std::string current(WithoutTrailingDot(name));
    for (int round = 0; round < kMaxCnameRounds; ++round) {
        // Allocated without throwing, so that a lack of memory becomes a result the caller can
        // report. Every round gets a fresh object, since each holds one reply.
        std::unique_ptr<DnsQuery> d(new (std::nothrow) DnsQuery());
        if (!d) return kLookupNoObject;
        const int wait = LookupWait(q, configuredWait);
        // The time is used up. A query marked as timed out is still handed back, so out is set
        // here as it is for other failed lookups.
        if (wait <= 0) {
            d->errorText = "Timed Out";
            d->timedOut = 1;
            out = std::move(d);
            return kLookupFailed;
        }
        if (!d->StartQuery(q.dnsServer.view(), current, typeName) || !d->WaitForReply(wait)) {
            out = std::move(d);
            return kLookupFailed;
        }
        bool hasWanted = false;
        std::string cname;
        for (int i = 0; i < AnswerCount(*d); ++i) {
            if (d->records[i].type == wanted) hasWanted = true;
            // With several aliases in one reply the last one is followed, but only when the wanted
            // type is absent.
            if (d->records[i].type == kDnsTypeCname) cname = d->records[i].text2.str();
        }
        out = std::move(d);
        // A reply with neither the wanted type nor an alias also counts as done; the callers'
        // loops then find nothing in it.
        if (hasWanted || cname.empty()) return kLookupDone;
        // Asks again for the alias target. These rounds draw on the same deadline but are not
        // counted as DNS terms.
        current = cname;
    }
    return kLookupDone;
}

// Lengths of 32 and more are handled apart, because shifting a 32-bit value by 32 is undefined.
// For 24, the shift leaves 0xFF and the complement is 0xFFFFFF00.
std::uint32_t MaskOf(int prefix) { return prefix <= 0 ? 0u : prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix); }

bool AddressMatches(const SpfQuery& q, std::uint32_t address, int prefix) {
    const std::uint32_t mask = MaskOf(prefix);
    return (address & mask) == (q.ipValue & mask);
}

// Skips a name in wire form; false when it runs past the end.
bool SkipName(const std::uint8_t* p, std::size_t n, std::size_t& pos) {
    while (pos < n) {
        const std::uint8_t b = p[pos];
        if (b == 0) {
            ++pos;
            return true;
        }
        // Two top bits set mark a compression pointer. It takes two bytes and ends the name, so
        // its target need not be followed just to skip it.
        if ((b & 0xC0) == 0xC0) {
            pos += 2;
            return pos <= n;
        }
        // A label is its length byte and that many characters: for "www" pos moves by 4. A length
        // that leads past the end is caught by the loop condition.
        pos += 1u + b;
    }
    return false;
}

struct TxtAnswer {
    // The name the record belongs to; FetchSpfRecord uses it to tell the alias target's records
    // from others.
    std::string owner;
    std::string text;  // all character-strings joined
};

// The TXT answers of a reply, read from the reply bytes so that every
// character-string of a record is joined whole (the parsed table keeps each
// string quoted and cut).
std::vector<TxtAnswer> TxtAnswers(const DnsQuery& d) {
    std::vector<TxtAnswer> result;
    const std::uint8_t* p = d.reply;
    std::size_t n = d.replyLength < 0 ? 0 : static_cast<std::size_t>(d.replyLength);
    if (n > sizeof d.reply) n = sizeof d.reply;
    // The fixed DNS header is 12 bytes long; a reply shorter than that has no answers.
    std::size_t pos = 12;
    if (n < pos) return result;
    for (int i = 0; i < d.qdCount; ++i) {
        if (!SkipName(p, n, pos)) return result;
        // Each question's name is followed by two bytes of type and two of class.
        pos += 4;
    }
    // Walks the reply bytes and the parsed table in step, so index i must mean the same record in
    // both. That is why every record is stepped over here, not just the TXT ones.
    for (int i = 0; i < d.anCount && i < d.recordCount; ++i) {
        // After the name come 10 bytes: type (2), class (2), time to live (4) and data length (2).
        // A record that does not fit ends the walk, and the answers found so far are kept.
        if (!SkipName(p, n, pos) || pos + 10 > n) break;
        const int type = (p[pos] << 8) | p[pos + 1];
        const std::size_t length = static_cast<std::size_t>((p[pos + 8] << 8) | p[pos + 9]);
        pos += 10;
        if (pos + length > n) break;
        if (type == kDnsTypeTxt && d.records[i].type == kDnsTypeTxt) {
            TxtAnswer a;
            a.owner = d.records[i].ownerName.str();
            for (std::size_t j = pos; j < pos + length;) {
                const std::size_t part = p[j];
                // A string whose length byte reaches past its record is cut at the record's end.
                // The strings are joined without a blank: 3 "abc" 2 "de" gives "abcde".
                const std::size_t end = j + 1 + part > pos + length ? pos + length : j + 1 + part;
                a.text.append(reinterpret_cast<const char*>(p + j + 1), end - j - 1);
                j = end;
            }
            result.push_back(std::move(a));
        }
        pos += length;
    }
    return result;
}

// "v=spf1" followed by a blank or the end of the text.
bool IsSpfRecord(std::string_view text) {
    // The sixth place is checked so that "v=spf10" is not taken for this version; the size test
    // comes first and keeps text[6] in range.
    return StartsWithNoCase(text, "v=spf1") && (text.size() == 6 || text[6] == ' ');
}

// Whether name is target or lies below it (label boundaries, any case).
bool InDomain(std::string_view name, std::string_view target) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (!target.empty() && target.back() == '.') target.remove_suffix(1);
    if (target.empty()) return false;
    if (EqualsNoCase(name, target)) return true;
    // The dot before the ending is what makes it a label boundary: "mail.example.com" lies in
    // "example.com", "myexample.com" does not.
    return name.size() > target.size() && EndsWithNoCase(name, target) &&
           name[name.size() - target.size() - 1] == '.';
}

// These characters pass unchanged when an upper-case macro letter asks for URL encoding;
// ExpandSpfMacros escapes the rest.
bool IsUnreserved(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigitChar(c)) return true;
    return std::string_view("!$'()*+,-._").find(c) != std::string_view::npos;
}

// Gives the raw value of a macro letter in either case; TransformValue shapes it afterwards. The
// sender is split at its last '@'. An unknown letter gives an empty text, not an error.
std::string MacroValue(SpfQuery& q, char letter) {
    const std::string_view sender = q.spfSender.view();
    const std::size_t at = sender.rfind('@');
    switch (LowerChar(letter)) {
        case 's':
            return std::string(sender);
        case 'l':
            return std::string(at == std::string_view::npos ? sender : sender.substr(0, at));
        case 'o':
            return at == std::string_view::npos ? std::string() : std::string(sender.substr(at + 1));
        case 'd':
            return q.currentDomain.str();
        case 'i':
            return q.ipText.str();
        case 'p':
            // This letter costs DNS lookups, so they are made only when no validated name is
            // stored yet. Asking about firstDomain makes CheckPtr store the name it finds; if it
            // finds none, the value stays empty.
            if (q.validatedName.empty()) {
                const std::string first = q.firstDomain.str();
                CheckPtr(q, first);
            }
            return q.validatedName.str();
        case 'v':
            return "in-addr";
        case 'h':
            return q.heloName.str();
        case 't':
            return std::to_string(NowSeconds());
        default:
            return std::string();
    }
}

// Splits at the delimiters, keeps the right-most keep parts (0: all), in
// reverse order with reverse, joined with ".".
std::string TransformValue(std::string_view value, std::string_view delimiters, int keep, bool reverse) {
    // For "mail.example.com" split at dots, keep 2 gives "example.com". With reverse as well the
    // result is "example.mail", because the order is turned round before the right-most parts are
    // chosen.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        // Going one step past the end closes the last part. Even an empty value thus gives one
        // part, so parts.size() - 1 below does not wrap around.
        if (i == value.size() || delimiters.find(value[i]) != std::string_view::npos) {
            parts.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    if (reverse) {
        for (std::size_t i = 0, j = parts.size() - 1; i < j; ++i, --j) std::swap(parts[i], parts[j]);
    }
    std::size_t first = 0;
    if (keep > 0 && parts.size() > static_cast<std::size_t>(keep)) first = parts.size() - static_cast<std::size_t>(keep);
    std::string out;
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (i > first) out += '.';
        out.append(parts[i]);
    }
    return out;
}

// A length: one to three digits, no leading zero.
bool AllDigits(std::string_view s) {
    // So "0" and "24" are lengths, while "024" and "x" are not. Three digits at most also keep the
    // number small for ParseInt.
    if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s)
        if (!IsDigitChar(c)) return false;
    return true;
}

// Takes the CIDR suffix ("/n", "//n6" or "/n//n6") off the end of a
// mechanism's text; what is before it is the domain. 0 for a bad length.
int SplitCidr(std::string_view text, std::string_view& domain, int& prefix) {
    // Without a suffix the whole address counts.
    prefix = 32;
    domain = text;
    // "//n" is an IPv6 length, which is not evaluated.
    std::size_t dual = domain.rfind("//");
    // Taken off first, since its second slash would otherwise be found as the IPv4 one: "/24//64"
    // loses "//64" here and "/24" below, which leaves prefix 24 and an empty domain.
    if (dual != std::string_view::npos && AllDigits(domain.substr(dual + 2))) {
        if (ParseInt(domain.substr(dual + 2)) > 128) return 0;
        domain = domain.substr(0, dual);
    }
    std::size_t slash = domain.rfind('/');
    // A slash not followed by a valid length stays in the domain, where the caller can see it and
    // reject the term.
    if (slash != std::string_view::npos && AllDigits(domain.substr(slash + 1))) {
        prefix = ParseInt(domain.substr(slash + 1));
        domain = domain.substr(0, slash);
        if (prefix > 32) return 0;
    }
    return 1;
}

// Must be called before a term's first lookup. The count lives in the query and is not reset for
// nested records, so ten terms are allowed in the whole tree and the eleventh is refused.
bool CountDnsTerm(SpfQuery& q) {
    if (q.dnsTerms >= kMaxDnsTerms) {
        Report(q, "Error: DNS lookup limit reached.\r\n");
        q.errorText = "DNS lookup limit reached";
        return false;
    }
    ++q.dnsTerms;
    return true;
}

// The a mechanism: 1 match, 0 none, -1 no query object.
int MatchAddress(SpfQuery& q, std::string_view target, int prefix) {
    std::unique_ptr<DnsQuery> d;
    const int r = Lookup(q, target, "A", Globals().spfWait, d);
    if (r == kLookupNoObject) return -1;
    // A lookup that failed or timed out is no match, and the evaluation goes on with the next
    // term.
    if (r != kLookupDone) return 0;
    for (int i = 0; i < AnswerCount(*d); ++i) {
        if (d->records[i].type == kDnsTypeA && AddressMatches(q, d->records[i].values[0], prefix)) return 1;
    }
    return 0;
}

// The mx mechanism: 1 match, 0 none, -1 no query object, -2 bogus address,
// -3 more exchanges than may be looked up (RFC 7208 4.6.4: a permanent
// error, not "no match", or a later "-all" would fail a listed host).
int MatchMx(SpfQuery& q, std::string_view target, int prefix) {
    std::unique_ptr<DnsQuery> d;
    const int r = Lookup(q, target, "MX", Globals().spfWait, d);
    if (r == kLookupNoObject) return -1;
    if (r != kLookupDone) return 0;
    int looked = 0;
    for (int i = 0; i < AnswerCount(*d); ++i) {
        if (d->records[i].type != kDnsTypeMx) continue;
        // Reached only when ten exchanges were looked up without a match. A domain with twelve of
        // them still matches when the third one holds the address.
        if (looked == kMaxNamesPerTerm) return -3;
        ++looked;
        std::unique_ptr<DnsQuery> a;
        const int ar = Lookup(q, d->records[i].text1.view(), "A", Globals().spfWait, a);
        if (ar == kLookupNoObject) return -1;
        // An exchange whose address cannot be had is passed over, but it has used up one of the
        // ten places.
        if (ar != kLookupDone) continue;
        for (int j = 0; j < AnswerCount(*a); ++j) {
            if (a->records[j].type != kDnsTypeA) continue;
            std::uint32_t v = 0;
            if (!ParseDottedQuad(a->records[j].text2.view(), v)) return -2;
            if (AddressMatches(q, v, prefix)) return 1;
        }
    }
    return 0;
}

// The exists mechanism: 1 match, 0 none, -1 no query object.
int MatchExists(SpfQuery& q, std::string_view target) {
    // Only the existence of an A record counts; its address is not compared with the sender's.
    std::unique_ptr<DnsQuery> d;
    const int r = Lookup(q, target, "A", Globals().spfWait, d);
    if (r == kLookupNoObject) return -1;
    if (r != kLookupDone) return 0;
    for (int i = 0; i < AnswerCount(*d); ++i)
        if (d->records[i].type == kDnsTypeA) return 1;
    return 0;
}

// The exp= modifier: gathers the explanation text. 0 when no query object
// could be made.
int GatherExplanation(SpfQuery& q, std::string_view explainSpec) {
    // A bad macro or a missing text is only reported and still returns 1, because a failed
    // explanation must not change the SPF result.
    std::string domain;
    if (!ExpandSpfMacros(q, explainSpec, domain)) {
        Report(q, "ERROR processing exp macro.\r\n");
        return 1;
    }
    ReportF(q, "\r\nLooking up TXT record for %s.\r\n", domain.c_str());
    std::unique_ptr<DnsQuery> d;
    const int r = Lookup(q, domain, "TXT", Globals().spfWait, d);
    if (r == kLookupNoObject) return 0;
    std::vector<TxtAnswer> answers;
    // The texts are read from the reply bytes, so an explanation made of several strings is whole.
    // With several TXT answers all of them are expanded and appended.
    if (r == kLookupDone) answers = TxtAnswers(*d);
    if (answers.empty()) {
        Report(q, "ERROR processing explanation TXT macro - does not exist.\r\n");
    }
    for (const TxtAnswer& a : answers) {
        std::string text;
        if (!ExpandSpfMacros(q, a.text, text)) {
            Report(q, "ERROR processing explanation TXT macro.\r\n");
            continue;
        }
        q.explanation.append(text);
    }
    if (!q.explanation.empty()) ReportF(q, "Got explanation: %s.\r\n", q.explanation.c_str());
    return 1;
}

// Completes the sender and sets the three domains; 0 when the evaluation
// ends at once with UNKNOWN.
int CompleteSender(SpfQuery& q) {
    std::string sender = q.spfSender.str();
    const std::string_view helo = q.heloName.view();
    if (sender.find('@') == std::string::npos) {
        if (sender.empty() || sender == "<>") {
            if (helo.find('.') == std::string_view::npos) return 0;
            sender = "postmaster@" + std::string(helo);
        } else if (sender.find('.') != std::string::npos) {
            sender = "postmaster@" + sender;
        } else {
            sender = sender + "@" + std::string(helo);
        }
    }
    // Written back because the sender macros read the completed address from here.
    q.spfSender = sender;
    const std::string domain = sender.substr(sender.rfind('@') + 1);
    q.lookupDomain = domain;
    q.currentDomain = domain;
    // This one stays fixed during the evaluation, while the other two change with every include
    // and redirect. CheckPtr relies on that to recognise the sender's own domain.
    q.firstDomain = domain;
    return 1;
}

}  // namespace

bool ParseDottedQuad(std::string_view text, std::uint32_t& value) {
    std::uint32_t v = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        std::size_t start = pos;
        unsigned n = 0;
        while (pos < text.size() && IsDigitChar(text[pos]) && pos - start < 3) n = n * 10 + static_cast<unsigned>(text[pos++] - '0');
        if (pos == start || n > 255) return false;
        v = (v << 8) | n;
    }
    if (pos != text.size()) return false;
    value = v;
    return true;
}

const char* SpfResultName(int result) {
    switch (result) {
        case kSpfZero:
            return "ZERO";
        case kSpfUnknown:
            return "UNKNOWN";
        case kSpfPass:
            return "PASS";
        case kSpfFail:
            return "FAIL";
        default:
            return "ERROR";
    }
}

void StartSpfQuery(SpfQuery& q, std::string_view helo, std::string_view ip, std::string_view sender,
                   std::string_view dnsServer) {
    // Clears what an earlier evaluation left, such as counts, depth and deadline. The arguments
    // must not view texts inside q, which are wiped here before they are copied.
    q = SpfQuery();
    q.heloName = helo;
    q.ipText = ip;
    q.spfSender = sender;
    q.dnsServer = dnsServer;
}

int ExpandSpfMacros(SpfQuery& q, std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A percent sign at the very end has nothing to introduce and is copied like any other
        // character.
        if (c != '%' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const char next = text[i + 1];
        if (next == '%') {
            out += '%';
            ++i;
        } else if (next == '_') {
            out += ' ';
            ++i;
        } else if (next == '-') {
            out += "%20";
            ++i;
        } else if (next == '{') {
            const std::size_t close = text.find('}', i + 2);
            if (close == std::string_view::npos) {
                q.errorText = "Macro expansion failure - no trailing brace.";
                return 0;
            }
            std::string_view body = text.substr(i + 2, close - i - 2);
            i = close;
            if (body.empty()) continue;
            const char letter = body[0];
            std::size_t pos = 1;
            // Counts the parts to keep, 0 meaning all. The bound in the loop below stops the
            // number long before an int could overflow.
            int keep = 0;
            while (pos < body.size() && IsDigitChar(body[pos]) && keep < 1000) keep = keep * 10 + (body[pos++] - '0');
            bool reverse = false;
            if (pos < body.size() && (body[pos] == 'r' || body[pos] == 'R')) {
                reverse = true;
                ++pos;
            }
            // What is left after the digits and the r are the characters to split at. "%{l-}"
            // splits the local part at '-', so "joe-list" becomes "joe.list", since parts are
            // joined with a dot.
            std::string_view delimiters = body.substr(pos);
            if (delimiters.empty()) delimiters = ".";
            std::string value = TransformValue(MacroValue(q, letter), delimiters, keep, reverse);
            if (letter >= 'A' && letter <= 'Z') {
                std::string escaped;
                for (char v : value) {
                    if (v == ' ') {
                        escaped += '+';
                    } else if (IsUnreserved(v)) {
                        escaped += v;
                    } else {
                        // The cast through unsigned char matters for bytes above 127, which would
                        // otherwise be sign-extended and print as eight digits where char is
                        // signed.
                        escaped += FormatString("%%%-2.2x", static_cast<unsigned>(static_cast<unsigned char>(v)));
                    }
                }
                value = escaped;
                ReportF(q, "URL encoded to %s.\r\n", value.c_str());
            }
            out += value;
        } else {
            // A percent sign before any other character stands for itself.
            out += '%';
        }
        // Cutting after each macro keeps repeated macros from growing the text without bound; it
        // can exceed the limit by one value at most before it is cut.
        if (out.size() > kSpfMaxExpansion) out.resize(kSpfMaxExpansion);
    }
    // Plain characters skip the check in the loop, so the limit is applied once more at the end.
    if (out.size() > kSpfMaxExpansion) out.resize(kSpfMaxExpansion);
    return 1;
}

// Returns 1 with the record in recordText, or 0 with the reason in errorText. It follows aliases
// itself instead of using Lookup, because it must also check which name each TXT answer belongs
// to, and it has its own configured wait.
int FetchSpfRecord(SpfQuery& q, std::string_view domainIn) {
    std::string domain(WithoutTrailingDot(domainIn));
    const int configured = Globals().spfRecordWait;
    for (int round = 0; round < kMaxCnameRounds; ++round) {
        std::unique_ptr<DnsQuery> d(new (std::nothrow) DnsQuery());
        if (!d) {
            q.errorText = "NULL starting dns()";
            return 0;
        }
        const int wait = LookupWait(q, configured);
        bool replied = false;
        // With no time left nothing is sent; replied stays false, and the function ends below as
        // if no record existed.
        if (wait > 0) {
            if (!d->StartQuery(q.dnsServer.view(), domain, "TXT")) {
                q.errorText = d->errorText.view();
                return 0;
            }
            replied = d->WaitForReply(wait) != 0;
        }
        if (replied && d->rcode != 0) {
            q.errorText.format("Sorry, the DNS server (%s) did not respond with an answer (rcode=%d).",
                               q.dnsServer.c_str(), d->rcode);
            return 0;
        }
        if (!replied || !d->answered) {
            // When the name has no TXT answer, the reply may start with the zone's SOA record,
            // whose last number is reported as the negative TTL.
            if (replied && d->recordCount > 0 && d->records[0].type == kDnsTypeSoa) {
                q.errorText.format("SPF not supported (the %s TXT record does not exist, negative TTL=%d).",
                                   domain.c_str(), static_cast<int>(d->records[0].values[4]));
            } else {
                q.errorText.format("SPF not supported (the %s TXT record does not exist).", domain.c_str());
            }
            return 0;
        }
        std::string cname;
        for (int i = 0; i < AnswerCount(*d); ++i)
            if (d->records[i].type == kDnsTypeCname) cname = d->records[i].text2.str();
        std::vector<TxtAnswer> answers = TxtAnswers(*d);
        if (!cname.empty()) {
            domain = std::string(WithoutTrailingDot(cname));
            bool targetAnswered = false;
            // The domain has no trailing dot, so comparing only the beginning also accepts an
            // owner name that still has one.
            for (const TxtAnswer& a : answers) targetAnswered = targetAnswered || StartsWithNoCase(a.owner, domain);
            // The server may have given the target's records with the alias.
            if (!targetAnswered) continue;
        }
        int found = 0;
        std::string record;
        for (const TxtAnswer& a : answers) {
            if (!StartsWithNoCase(a.owner, domain) || !IsSpfRecord(a.text)) continue;
            // All records are counted but only the first is kept. One record is usable only when
            // it is the only one; more than one is an error, not a choice.
            if (++found == 1) record = a.text;
        }
        if (found == 1) {
            q.recordText = record;
            return 1;
        }
        if (found == 0) {
            const DnsRecord& r0 = d->records[0];
            q.errorText.format("SPF not supported: %s [j=%d an=%d type=%s rr=%s dom=%s n1=%s]", domain.c_str(),
                               d->recordCount, d->anCount, r0.typeName.c_str(), r0.text1.c_str(), d->queryName.c_str(),
                               r0.ownerName.c_str());
        } else {
            q.errorText = "Multiple SPF records returned; handling as UNKNOWN per 2.1";
        }
        return 0;
    }
    // Reached only when every round gave just another alias, as with aliases that point at each
    // other.
    q.errorText.format("SPF not supported (the %s TXT record does not exist).", domain.c_str());
    return 0;
}

// Validates in both directions: the address's PTR names are looked up, and a name counts only when
// one of its A records gives the address back. It returns 1 when such a name lies in target, 0
// when none does, and -1 without a query object.
int CheckPtr(SpfQuery& q, std::string_view target) {
    const bool first = EqualsNoCase(target, q.firstDomain.view());
    // Once a name is stored, asking about the sender's own domain again needs no more DNS work.
    if (!q.validatedName.empty() && first) return q.ptrValidated;
    const std::uint32_t v = q.ipValue;
    const std::string name = FormatString("%d.%d.%d.%d.in-addr.arpa", static_cast<int>(v & 0xFF),
                                          static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF),
                                          static_cast<int>(v >> 24));
    std::unique_ptr<DnsQuery> d;
    const int r = Lookup(q, name, "PTR", Globals().spfWait, d);
    if (r == kLookupNoObject) return -1;
    if (r != kLookupDone) return 0;
    int looked = 0;
    for (int i = 0; i < AnswerCount(*d) && looked < kMaxNamesPerTerm; ++i) {
        if (d->records[i].type != kDnsTypePtr) continue;
        ++looked;
        std::string host = d->records[i].text1.str();
        std::unique_ptr<DnsQuery> a;
        const int ar = Lookup(q, host, "A", Globals().spfWait, a);
        if (ar == kLookupNoObject) return -1;
        if (ar != kLookupDone) continue;
        for (int j = 0; j < AnswerCount(*a); ++j) {
            if (a->records[j].type != kDnsTypeA || a->records[j].text2.view() != q.ipText.view()) continue;
            if (!host.empty() && host.back() == '.') host.pop_back();
            // Stored before the domain is compared, so the p macro can give a validated name that
            // lies outside the target. The trailing dot was removed just above.
            if (q.validatedName.empty() && first) q.validatedName = host;
            if (InDomain(host, target)) {
                q.ptrValidated = 1;
                return 1;
            }
        }
    }
    return 0;
}

// Runs once for the sender's domain and again for each include and redirect. The depth goes up
// with each call and is not lowered on return, so it limits the number of evaluations in all, not
// just how deep they nest.
int EvaluateSpf(SpfQuery& q) {
    q.depth += 1;
    if (q.depth == 1) {
        q.errorText.clear();
        // A deadline that is already set is kept. The budget is in seconds and widened before the
        // multiplication, so 20 becomes 20000 ms without overflow in int.
        if (q.deadline == 0) q.deadline = TickMs() + static_cast<std::int64_t>(Globals().spfBudget) * 1000;
        // Also fills ipValue, which the address comparisons and CheckPtr depend on.
        if (!ParseDottedQuad(q.ipText.view(), q.ipValue)) {
            Report(q, "Error: IP address is not valid.  Returning ERROR.\r\n");
            return kSpfError;
        }
        if (!CompleteSender(q)) return kSpfUnknown;
    }
    if (q.depth > kMaxDepth) {
        Report(q, "Error: Recursion limit reached.\r\n");
        q.errorText = "Recursion limit reached";
        return kSpfUnknown;
    }
    // Comes after the sender was completed, so a sender without a usable domain gives UNKNOWN even
    // from localhost.
    if (q.ipText.view() == "127.0.0.1") {
        Report(q, "RFC Rule: If the E-mail comes from localhost, it automatically passes.\r\n");
        return kSpfPass;
    }
    const std::string lookup = q.lookupDomain.str();
    if (!FetchSpfRecord(q, lookup)) {
        ReportF(q, "Error: I could not get the SPF string [%s].\r\n", q.errorText.c_str());
        return kSpfUnknown;
    }
    // Nested evaluations reuse recordText.
    const std::string record = q.recordText.str();
    return EvaluateSpfRecord(q, record);
}

// The first term that matches sets the result to its qualifier. The walk still goes on to the end,
// because an exp= modifier may follow; other terms are then only reported, not evaluated. ZERO
// means that nothing has decided yet.
int EvaluateSpfRecord(SpfQuery& q, std::string_view record) {
    ReportF(q, "Processing SPF string: %.*s.\r\n", static_cast<int>(record.size()), record.data());
    const std::size_t blank = record.find(' ');
    if (blank == std::string_view::npos) {
        Report(q, "Error: No space in SPF string.  Returning UNKNOWN.\r\n");
        return kSpfUnknown;
    }

    int result = kSpfZero;
    std::string_view rest = record.substr(blank + 1);
    while (!rest.empty()) {
        const std::size_t end = rest.find(' ');
        std::string_view term = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Several blanks in a row give empty terms; skipping them also keeps term[0] below valid.
        if (term.empty()) continue;

        // A term without a sign passes when it matches. "-all" becomes the name "all" with FAIL as
        // its qualifier.
        int qualifier = kSpfPass;
        if (term[0] == '+' || term[0] == '-' || term[0] == '?') {
            qualifier = term[0] == '+' ? kSpfPass : term[0] == '-' ? kSpfFail : kSpfUnknown;
            term.remove_prefix(1);
        }
        // The name ends at the first of these: "a:example.com/24" and "a/24" are both "a", and
        // only a '=' there makes the term a modifier.
        const std::size_t nameEnd = term.find_first_of(":/=");
        const std::string_view name = term.substr(0, nameEnd);
        const bool modifier = nameEnd != std::string_view::npos && term[nameEnd] == '=';
        const std::string_view modifierValue = modifier ? term.substr(nameEnd + 1) : std::string_view();

        // Used when the term names no domain: a bare "mx" asks about the record's own domain.
        std::string target = q.currentDomain.str();
        int prefix = 32;
        bool badCidr = false;
        if (!modifier) {
            std::string_view termArgument;
            if (nameEnd != std::string_view::npos && term[nameEnd] == ':') termArgument = term.substr(nameEnd + 1);
            else if (nameEnd != std::string_view::npos) termArgument = term.substr(nameEnd);  // "a/24"
            std::string_view domainSpec;
            // "a:example.com/24" gives the domain "example.com" and length 24; "a/24" gives an
            // empty domain and 24.
            badCidr = !SplitCidr(termArgument, domainSpec, prefix);
            // Without a colon only a length may follow the name ("a/24").
            if (nameEnd != std::string_view::npos && term[nameEnd] == '/' && !domainSpec.empty()) badCidr = true;
            if (nameEnd != std::string_view::npos && term[nameEnd] == ':') {
                if (!ExpandSpfMacros(q, domainSpec, target)) {
                    Report(q, "ERROR processing target macro.\r\n");
                    // Set only while undecided, so an error in a later term does not replace a
                    // result already found.
                    if (result == kSpfZero) result = kSpfError;
                    continue;
                }
            }
        }
        const std::string termText(term);
        ReportF(q, "Testing '%s' on IP=%s, target domain %s, CIDR %d, default=%s.  ", termText.c_str(),
                q.ipText.c_str(), target.c_str(), prefix, SpfResultName(qualifier));

        // Handled ahead of the check for a decided result, because the explanation may stand after
        // the term that matched.
        if (modifier && EqualsNoCase(name, "exp")) {
            if (!GatherExplanation(q, modifierValue)) {
                Report(q, "New DNS Create Failed\r\n");
                if (result == kSpfZero) result = kSpfError;
                continue;
            }
            Report(q, "No match.\r\n");
            continue;
        }
        if (result != kSpfZero) continue;

        int match = 0;  // 1 match, 0 none, -1 no query object
        if (modifier) {
            if (EqualsNoCase(name, "redirect")) {
                std::string domain;
                if (!ExpandSpfMacros(q, modifierValue, domain)) {
                    Report(q, "ERROR processing redirect macro.\r\n");
                    result = kSpfError;
                    continue;
                }
                ReportF(q, "redirect: expands to %s.\r\n", domain.c_str());
                if (!CountDnsTerm(q)) {
                    result = kSpfUnknown;
                    continue;
                }
                // These are not put back: the new evaluation's result is returned directly, so no
                // term of this record runs after it. An include around it restores its own copies.
                q.lookupDomain = domain;
                q.currentDomain = domain;
                return EvaluateSpf(q);
            }
            // A modifier without meaning here.
        } else if (badCidr && !EqualsNoCase(name, "ip6")) {
            Report(q, "ERROR: Bogus CIDR length.\r\n");
            result = kSpfError;
            continue;
        } else if (EqualsNoCase(name, "all") && nameEnd == std::string_view::npos) {
            match = 1;
        } else if (EqualsNoCase(name, "ip4")) {
            std::uint32_t address = 0;
            const std::size_t slash = target.find('/');
            // An IPv6 length has no place on an IPv4 network.
            if (slash != std::string::npos || term.find("//") != std::string_view::npos ||
                !ParseDottedQuad(std::string_view(target).substr(0, slash), address)) {
                Report(q, "ERROR: Bogus IP in ip4 mechanism.\r\n");
                result = kSpfError;
                continue;
            }
            match = AddressMatches(q, address, prefix) ? 1 : 0;
        } else if (EqualsNoCase(name, "ip6")) {
            Report(q, "NOTE: The platform this runs on does not support IPv6.  Ignoring.\r\n");
        } else if (EqualsNoCase(name, "a") || EqualsNoCase(name, "mx") || EqualsNoCase(name, "ptr") ||
                   EqualsNoCase(name, "exists") || EqualsNoCase(name, "include")) {
            const bool include = EqualsNoCase(name, "include");
            // An include without a domain would name its own record again; it is no match and
            // costs no DNS term.
            if (include && (nameEnd == std::string_view::npos || term[nameEnd] != ':')) {
                Report(q, "No match.\r\n");
                continue;
            }
            if (!CountDnsTerm(q)) {
                result = kSpfUnknown;
                continue;
            }
            if (EqualsNoCase(name, "a")) {
                match = MatchAddress(q, target, prefix);
            } else if (EqualsNoCase(name, "mx")) {
                match = MatchMx(q, target, prefix);
                if (match == -2) {
                    Report(q, "ERROR: Bogus IP in MX.\r\n");
                    result = kSpfError;
                    continue;
                }
                if (match == -3) {
                    Report(q, "Error: MX lookup limit reached.\r\n");
                    q.errorText = "MX lookup limit reached";
                    result = kSpfUnknown;
                    continue;
                }
            } else if (EqualsNoCase(name, "ptr")) {
                match = CheckPtr(q, target);
            } else if (EqualsNoCase(name, "exists")) {
                ReportF(q, "\r\nexists: macro expands to %s.  ", target.c_str());
                match = MatchExists(q, target);
            } else {
                ReportF(q, "\r\ninclude: including SPF at %s.\r\n", target.c_str());
                // The nested evaluation overwrites both domains, and the terms that follow need
                // this record's own ones again.
                const FixedText<kSpfTextWidth> savedLookup = q.lookupDomain;
                const FixedText<kSpfTextWidth> savedCurrent = q.currentDomain;
                q.lookupDomain = target;
                q.currentDomain = target;
                // Tells the nested evaluation to return ZERO when nothing matched, which counts as
                // no match here instead of ending this record with UNKNOWN.
                ++q.nesting;
                const int nested = EvaluateSpf(q);
                --q.nesting;
                q.lookupDomain = savedLookup;
                q.currentDomain = savedCurrent;
                q.explanation.clear();
                if (nested == kSpfUnknown || nested == kSpfError) {
                    result = nested;
                    continue;
                }
                // Only a PASS of the included record is a match, and then this term's own
                // qualifier decides: "?include:" with a passing record gives UNKNOWN. A nested
                // FAIL is just no match.
                match = nested == kSpfPass ? 1 : 0;
            }
        } else {
            ReportF(q, "ERROR: unrecognized mechanism '%s'.  Returning UNKNOWN per section 3.6.\r\n", termText.c_str());
            result = kSpfUnknown;
            continue;
        }
        // Collects the -1 of all the lookups above: no query object could be made, so the address
        // was not tested and the result is ERROR.
        if (match < 0) {
            Report(q, "New DNS Create Failed\r\n");
            result = kSpfError;
            continue;
        }
        if (match) {
            Report(q, "MATCH!\r\n");
            result = qualifier;
        } else {
            Report(q, "No match.\r\n");
        }
    }
    // Only the outermost evaluation turns "nothing matched" into UNKNOWN: an
    // include: whose record matched nothing is no match.
    return result == kSpfZero && q.nesting == 0 ? kSpfUnknown : result;
}

// A result below zero means not evaluated yet, so the first SPF test of a message does the DNS
// work and the others reuse it. The net timer runs around that work alone.
void RunSpfTest(MessageContext& ctx, int testIndex) {
    TestDefinition& t = ctx.tests[static_cast<std::size_t>(testIndex)];
    SpfQuery& q = ctx.spfQuery;
    if (ctx.spfResult < 0) {
        StartSpfQuery(q, ctx.helo.view(), ctx.remoteIp.view(), ctx.sender.view(), JunkDnsServer());
        StartNetTimer(ctx);
        ctx.spfResult = EvaluateSpf(q);
        StopNetTimer(ctx);
    }
    const std::string_view wanted = t.parameter.view();
    // Stays -1 for any other parameter, and such a test does not fire. No parameter stands for
    // ERROR, so that result triggers none of these tests.
    int expected = -1;
    if (EqualsNoCase(wanted, "pass")) expected = kSpfPass;
    else if (EqualsNoCase(wanted, "fail")) expected = kSpfFail;
    else if (EqualsNoCase(wanted, "unknown")) expected = kSpfUnknown;
    if (expected < 0 || ctx.spfResult != expected) return;
    t.triggered = 1;
    t.resultText.format("SPF returned %s for this E-mail.", SpfResultName(expected));
    LOG_JUNK(ctx, 100, "%s", t.resultText.c_str());
    LOG_JUNK(ctx, 100, "SPF details follow");
    // The report is one text with CR LF between steps; it is logged line by line without the empty
    // ones, and only for a test that fired.
    std::string_view report = q.report.view();
    while (!report.empty()) {
        const std::size_t end = report.find("\r\n");
        const std::string line(report.substr(0, end));
        report = end == std::string_view::npos ? std::string_view() : report.substr(end + 2);
        if (!line.empty()) LOG_JUNK(ctx, 100, "%s", line.c_str());
    }
    LOG_JUNK(ctx, 100, "SPF errstr: %s.", q.errorText.c_str());
}
