// The Received-header walk: hop counting, the remote host, IP bypass and the
// ipfile tests.
#include <cstring>
#include <string>

#include "junkmail/junkmail.h"
#include "junkmail/test_families.h"
#include "mailserver/mailserver.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

// The Postini service adds its own Received line in which the client's
// address is the first "([...]" text.
constexpr std::string_view kPostiniDomain = "postini.com";


// The "%.*s" precision argument must be an int, so view lengths are narrowed here before they
// reach the log calls.
int SV(std::string_view s) { return static_cast<int>(s.size()); }

// Compares ASCII codes directly, so bytes above 127 in a header are simply not digits; the C
// library isdigit has undefined behaviour for negative char values.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads up to four dot-separated decimal numbers from the start of s.
// Returns how many were read; stops at the first character that does not fit.
int ReadOctets(std::string_view s, long long out[4], std::size_t* used = nullptr) {
    std::size_t i = 0;
    int count = 0;
    while (count < 4) {
        // From the second number on a dot must come first, so "1 2" yields one number.
        if (count > 0) {
            if (i >= s.size() || s[i] != '.') break;
            ++i;
        }
        std::size_t start = i;
        // The ten-digit cap keeps v within long long. An eleventh digit is left unread and, being
        // no dot, ends the scan: "12345678901.2" yields the single number 1234567890.
        long long v = 0;
        while (i < s.size() && IsDigit(s[i]) && i - start < 10) v = v * 10 + (s[i++] - '0');
        if (i == start) {
            // For "1.2." the count is 2 and used is 3, so the caller finds the unmatched dot at
            // that position.
            if (count > 0) --i;  // give the dot back
            break;
        }
        // Values are not range-checked here, and entries past the returned count are left
        // untouched, so callers test both.
        out[count++] = v;
    }
    if (used) *used = i;
    return count;
}

// Four numbers 0..255 at the start of s; the length of the dotted text.
bool LeadingIpv4(std::string_view s, std::size_t& length) {
    long long o[4];
    if (ReadOctets(s, o, &length) != 4) return false;
    for (long long v : o) {
        if (v > 255) return false;
    }
    return true;
}

// The dotted text at the start of s, cut at its first character that is
// neither a digit nor a dot, at most 15 characters.
std::string DottedPrefix(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && (IsDigit(s[n]) || s[n] == '.')) ++n;
    return std::string(s.substr(0, n < 15 ? n : 15));
}

bool IsLocalHopAddress(std::string_view ip) {
    if (ip == "0.0.0.0" || ip.starts_with("127.") || ip.starts_with("10.") || ip.starts_with("192.168."))
        return true;
    if (ip.starts_with("172.")) {
        long long o[4];
        if (ReadOctets(ip, o) >= 2 && o[1] >= 16 && o[1] <= 31) return true;
    }
    return false;
}

// Declared ahead because Ip4rFollows needs it, while its definition has to follow ParseCidr, which
// lies outside this unnamed namespace.
bool InIpBypass(const MessageContext& ctx, std::uint32_t address);

// Whether the walk below will run the ip4r tests for the current hop: the
// same conditions, checked without their log lines.
bool Ip4rFollows(const MessageContext& ctx) {
    if (ctx.hopIpText.size() < 7 || ctx.hopIpText == "0.0.0.0") return false;
    if (ctx.hopCounter < ctx.hopLow || ctx.hopCounter > ctx.hopHigh) return false;
    std::uint32_t address = 0;
    ParseIpv4(ctx.hopIpText.view(), address);
    return !InIpBypass(ctx, address) && !IsLocalHopAddress(ctx.hopIpText.view()) &&
           ctx.hopIpText != ctx.lastTestedIp.view();
}

}  // namespace

std::uint32_t PrefixMask(int prefix) {
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 must not reach the shift. Prefix 24
    // shifts by 8 and gives 0xFFFFFF00.
    if (prefix <= 0 || prefix >= 32) return 0xFFFFFFFFu;
    return 0xFFFFFFFFu << (32 - prefix);
}

int ParseCidr(std::string_view text, std::uint32_t& network, std::uint32_t& mask, int& prefix) {
    long long o[4];
    std::size_t used = 0;
    if (ReadOctets(text, o, &used) != 4 || used >= text.size() || text[used] != '/') return 0;
    std::uint32_t v = 0;
    for (long long x : o) {
        if (x > 255) return 0;
        v = (v << 8) | static_cast<std::uint32_t>(x);
    }
    std::size_t i = used + 1;
    // The sign is read so that "/-4" comes back as -1 and can be reported, instead of passing for
    // text that is no range.
    bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    std::size_t start = i;
    long long p = 0;
    while (i < text.size() && IsDigit(text[i]) && i - start < 10) p = p * 10 + (text[i++] - '0');
    if (i == start) return 0;
    if (negative) p = -p;
    prefix = static_cast<int>(p);
    // The test uses the wide p, not the narrowed prefix: 4294967320 would typically shrink to 24
    // as an int and look valid.
    if (p < 0 || p > 32) return -1;
    network = v;
    mask = PrefixMask(prefix);
    return 1;
}

namespace {

// The IPBYPASS rule of the Received walk, without its log lines.
bool InIpBypass(const MessageContext& ctx, std::uint32_t address) {
    // Compares the hop's text first, because ParseCidr returns 0 for an entry without a slash and
    // a plain address would otherwise not match. Both the hop's text and its numeric address are
    // used, so address must be the value of hopIpText. The loop in WalkReceivedHeader applies the
    // same rule and has to change with it.
    for (int i = 0; i < ctx.ipBypassCount; ++i) {
        const FixedText<kIpRangeWidth>& entry = ctx.ipBypass[i];
        if (EqualsNoCase(entry.view(), ctx.hopIpText.view())) return true;
        std::uint32_t network = 0, mask = 0;
        int prefix = 0;
        if (ParseCidr(entry.view(), network, mask, prefix) > 0 && (address & mask) == (network & mask)) return true;
    }
    return false;
}

}  // namespace

// Assembles header lines (continuations joined) the same way for every pass.
class HeaderAssembler {
public:
    // Feeds one line without its line end; false once the header section has
    // ended (the last header has then been handed on).
    template <typename Fn>
    bool Feed(std::string_view line, Fn&& onHeader) {
        // A line of a single character ends the section too, even a lone blank.
        if (line.size() < 2) {
            if (!current_.empty()) onHeader(std::string_view(current_));
            current_.clear();
            return false;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            // The leading blank or tab is kept, so the joined words stay apart. A continuation
            // that would pass the limit is dropped whole, but the header stays open and a later,
            // shorter one may still be added.
            if (current_.size() + line.size() <= kReceivedAssembledLimit) current_.append(line);
            return true;
        }
        // A header is handed on only when the next line shows that it does not continue. The view
        // points into current_ and is valid only during the call.
        if (current_.size() > 1) onHeader(std::string_view(current_));
        current_.assign(line);
        return true;
    }
    // The end of the file before an empty line: the open header is handed on.
    template <typename Fn>
    void Finish(Fn&& onHeader) {
        if (current_.size() > 1) onHeader(std::string_view(current_));
        current_.clear();
    }

private:
    // The header still open, either empty or at least two characters long, since Feed takes in no
    // shorter line.
    std::string current_;
};

std::string_view CutLineEnds(std::string_view line) {
    // Removes at most one "\r\n" pair, so "abc\r\r\n" keeps its first "\r".
    for (int i = 0; i < 2 && !line.empty() && (line.back() == '\n' || line.back() == '\r'); ++i)
        line.remove_suffix(1);
    return line;
}

int ReadHeaderLines(MessageContext& ctx, std::string_view dataPath,
                    const std::function<void(std::string_view header)>& onHeader) {
    File file;
    if (!file.Open(dataPath, FileMode::Read)) {
        LOG_JUNK(ctx, 10, "Error: Failed; could not open %.*s", SV(dataPath), dataPath.data());
        return 0;
    }
    LineReader reader(&file);
    HeaderAssembler assembler;
    std::string buf(kReceivedLineLimit + 1, '\0');
    for (;;) {
        std::size_t n = reader.ReadLine(buf.data(), buf.size());
        // An over-long line is kept up to the limit; its rest is no line of
        // its own (a leftover line end would end the header section early).
        if (n + 1 == buf.size() && buf[n - 1] != '\n') reader.SkipRestOfLine();
        // An empty line still carries its line end and has n of at least 1, so 0 means that
        // nothing more can be read. The open header is then handed on by Finish; otherwise Feed
        // has done it before returning false.
        if (n == 0) {
            assembler.Finish(onHeader);
            break;
        }
        if (!assembler.Feed(CutLineEnds(std::string_view(buf.data(), n)), onHeader)) break;
    }
    return 1;
}

// Tries square brackets first, then parentheses, then the text after "from ". Once a '[' is chosen
// it alone decides: a missing ']' or an unsuitable length gives an empty result without trying the
// other forms.
std::string ExtractReceivedIp(MessageContext& ctx, std::string_view header) {
    LOG_JUNK(ctx, 100, "LOOKING FOR IP: %.*s", SV(header), header.data());
    std::size_t bracket = std::string_view::npos;
    if (Globals().postiniFix && ContainsText(header, kPostiniDomain)) {
        std::size_t p = header.find("([");
        if (p != std::string_view::npos) bracket = p + 1;
    } else {
        bracket = header.rfind('[');
    }
    if (bracket != std::string_view::npos) {
        std::size_t close = header.find(']', bracket + 1);
        if (close == std::string_view::npos) {
            std::string_view from = header.substr(bracket);
            LOG_JUNK(ctx, 50, "Bogus Received: header with unbalanced brackets %-20.20s", std::string(from).c_str());
            return {};
        }
        std::size_t len = close - bracket - 1;
        // Only the length is checked, so "[unknown]" returns "unknown". WalkReceivedHeader checks
        // the numbers afterwards.
        if (len >= 1 && len <= 17) {
            std::string ip(header.substr(bracket + 1, len));
            LOG_JUNK(ctx, 100, "Setting [IPTEXT] to %s", ip.c_str());
            return ip;
        }
        std::string_view from = header.substr(bracket);
        LOG_JUNK(ctx, 50, "WARNING: Problem with IPTEXT: %x %x %.40s %.40s", static_cast<unsigned>(bracket),
                 static_cast<unsigned>(close), std::string(header.substr(0, 40)).c_str(),
                 std::string(from.substr(0, 40)).c_str());
        return {};
    }
    for (std::size_t open = header.find('('); open != std::string_view::npos; open = header.find('(', open + 1)) {
        std::size_t close = header.find(')', open + 1);
        if (close == std::string_view::npos) {
            LOG_JUNK(ctx, 50, "No ending parenthesis; skipping IP %-20.20s.",
                     std::string(header.substr(open, 20)).c_str());
            return {};
        }
        std::string_view inner = header.substr(open + 1, close - open - 1);
        if (inner.size() > kReceivedParenLimit) inner = inner.substr(0, kReceivedParenLimit);
        std::size_t len = 0;
        if (LeadingIpv4(inner, len)) {
            std::string ip = DottedPrefix(inner);
            LOG_JUNK(ctx, 100, "Setting IPTEXT2 to %s", ip.c_str());
            return ip;
        }
    }
    LOG_JUNK(ctx, 100, "No [IP] or (IP); trying plain 'from ip'");
    std::size_t from = FindText(header, "from ");
    if (from != std::string_view::npos) {
        // Skips the five characters of "from ". Only the first occurrence is tried.
        std::string_view after = header.substr(from + 5);
        std::size_t len = 0;
        if (LeadingIpv4(after, len)) {
            std::string ip = DottedPrefix(after);
            LOG_JUNK(ctx, 100, "Setting IPTEXT3 to %s", ip.c_str());
            return ip;
        }
    }
    LOG_JUNK(ctx, 100, "No IP in Received: header!");
    return {};
}

void WalkReceivedHeader(MessageContext& ctx, std::string_view header) {
    if (!StartsWithNoCase(header, "Received:")) return;
    ctx.hopIpText = ExtractReceivedIp(ctx, header);
    LOG_JUNK(ctx, 100, "iptext now=%s", ctx.hopIpText.c_str());
    // Runs before the address is checked and before any early return, so the country step gets
    // every Received header with the raw extracted text.
    ctx.headerFlags |= CountryStep(ctx, header, ctx.hopIpText.view());

    // Such a line returns before the count is raised and so uses up no hop number.
    if (header.find("from SMTP32-FWD") != std::string_view::npos && header.find('[') == std::string_view::npos) {
        LOG_JUNK(ctx, 100, "Hop %d: Bypassing SMTP32-FWD.", ctx.hopCounter);
        return;
    }
    LOG_JUNK(ctx, 100, "Handling Received: header");
    ctx.hopCounter += 1;
    long long o[4] = {0, 0, 0, 0};
    int read = ReadOctets(ctx.hopIpText.view(), o);
    bool valid = read == 4 && o[0] >= 1 && o[0] <= 255;
    for (int i = 1; i < 4; ++i) valid = valid && o[i] <= 255;
    LOG_JUNK(ctx, 100, "Got IP %lld.%lld.%lld.%lld", o[0], o[1], o[2], o[3]);
    if (!valid) {
        ctx.hopIpText = "0.0.0.0";
        for (long long& v : o) v = 0;
    }
    // Must be filled before ResolveRemoteHost, which may already send the ip4r questions for this
    // hop.
    for (int i = 0; i < 4; ++i) ctx.hopOctets[i] = static_cast<int>(o[i]);

    // Comes before the missing-address and bypass checks, so a header that is then skipped has
    // still set helo and the remote host. The next header reaches hopLow again and resolves anew.
    if (ctx.hopCounter == ctx.hopLow) {
        std::size_t from = header.find("from ");
        if (from != std::string_view::npos) {
            std::string_view word = header.substr(from + 5);
            std::size_t blank = word.find(' ');
            if (blank != std::string_view::npos) word = word.substr(0, blank);
            ctx.helo = word.substr(0, 63);
        }
        ResolveRemoteHost(ctx, ctx.hopIpText.view(), Ip4rFollows(ctx));
    }
    if (ctx.hopIpText.size() < 7 || ctx.hopIpText == "0.0.0.0") {
        ctx.hopCounter -= 1;
        LOG_JUNK(ctx, 100, "No IP found; skipping this line");
        return;
    }
    // The count is kept here: hops below hopLow must be counted for the walk to reach the range.
    // The log lines show the hop number from zero, hence the minus one.
    if (ctx.hopCounter < ctx.hopLow || ctx.hopCounter > ctx.hopHigh) {
        LOG_JUNK(ctx, 100, "Skipping received line (hop %d)", ctx.hopCounter - 1);
        return;
    }
    std::uint32_t address = 0;
    ParseIpv4(ctx.hopIpText.view(), address);
    for (int i = 0; i < ctx.ipBypassCount; ++i) {
        const FixedText<kIpRangeWidth>& entry = ctx.ipBypass[i];
        if (EqualsNoCase(entry.view(), ctx.hopIpText.view())) {
            LOG_JUNK(ctx, 100, "Hop %d: Bypassing IP address %s.", ctx.hopCounter - 1, ctx.hopIpText.c_str());
            // Gives the hop number back, so a bypassed relay does not use up the hopLow..hopHigh
            // range.
            ctx.hopCounter -= 1;
            return;
        }
        std::uint32_t network = 0, mask = 0;
        int prefix = 0;
        int r = ParseCidr(entry.view(), network, mask, prefix);
        if (r < 0) {
            // A bad range only earns a warning; the entries after it are still compared.
            LOG_JUNK(ctx, 20, "Warning: Bogus CIDR range in IPBYPASS: %s", entry.c_str());
        } else if (r > 0 && (address & mask) == (network & mask)) {
            LOG_JUNK(ctx, 100, "Hop %d: Bypassing IP address %s. Match CIDR %s", ctx.hopCounter - 1,
                     ctx.hopIpText.c_str(), entry.c_str());
            ctx.hopCounter -= 1;
            return;
        }
    }
    LOG_JUNK(ctx, 100, "Hop %d: Checking IP Address %s.", ctx.hopCounter - 1, ctx.hopIpText.c_str());
    // Runs ahead of the local-address check, so private addresses can still match an ipfile; only
    // the blocklist tests are skipped for them.
    RunIpFileTests(ctx);
    if (IsLocalHopAddress(ctx.hopIpText.view())) {
        LOG_JUNK(ctx, 100, "Hop %d: Bypassing ip4r test for local IP Address %s.", ctx.hopCounter - 1,
                 ctx.hopIpText.c_str());
        return;
    }
    // Remembers just one address, so a repeat is skipped only when no other address was tested in
    // between: A, A asks once, while A, B, A asks about A twice.
    if (ctx.hopIpText == ctx.lastTestedIp.view()) return;
    ctx.lastTestedIp = ctx.hopIpText.view();
    RunIp4rTests(ctx);
}

void RunIpFileTests(MessageContext& ctx) {
    std::uint32_t address = 0;
    if (ctx.hopIpText.size() < 7 || !ParseIpv4(ctx.hopIpText.view(), address) || address == 0) {
        LOG_JUNK(ctx, 20, "Bogus IP: %s", ctx.hopIpText.c_str());
        return;
    }
    LOG_JUNK(ctx, 100, "iptext=%s myip1=%x i=%d", ctx.hopIpText.c_str(), address, 4);
    const std::string_view ip = ctx.hopIpText.view();
    // Each ipfile is opened and read again for every hop tested. A file that cannot be opened
    // skips that test only.
    for (int t = 0; t < ctx.testCount; ++t) {
        TestDefinition& test = ctx.tests[static_cast<std::size_t>(t)];
        if (!EqualsNoCase(test.testType.view(), "ipfile")) continue;
        File file;
        if (!file.Open(test.parameter.view(), FileMode::ReadSettings)) {
            LOG_JUNK(ctx, 20, "Could not load ipfile %s.", test.parameter.c_str());
            continue;
        }
        LOG_JUNK(ctx, 100, "Load ipfile %s.", test.parameter.c_str());
        LineReader reader(&file);
        char buf[kConfigLineLimit + 1];
        for (std::size_t n; (n = reader.ReadLine(buf, sizeof buf)) > 0;) {
            std::string_view line = TrimLineEnd(std::string_view(buf, n));
            if (line.starts_with(ip) && (line.size() == ip.size() || !IsDigit(line[ip.size()]))) {
                LOG_JUNK(ctx, 100, "ipfile exact/partial match");
                test.triggered = 1;
                std::string_view rest = line.size() > ip.size() + 1 ? SkipBlanks(line.substr(ip.size() + 1))
                                                                    : std::string_view();
                test.resultText = rest.size() < 3 ? line : rest;
                // Reading goes on after a match, so when several lines match, the last one
                // supplies resultText.
                continue;
            }
            std::uint32_t network = 0, mask = 0;
            int prefix = 0;
            int r = ParseCidr(line, network, mask, prefix);
            if (r < 0) {
                LOG_JUNK(ctx, 20, "Warning: Bogus CIDR range in ipfile %s: %.40s", test.parameter.c_str(),
                         std::string(line.substr(0, 40)).c_str());
                continue;
            }
            if (r == 0 || (address & mask) != (network & mask)) continue;
            test.triggered = 1;
            // ParseCidr does not report where the prefix ended, so the sign and digits are stepped
            // over again to find the remark. The slash is certain to be there, as ParseCidr
            // returned 1.
            std::size_t slash = line.find('/');
            std::size_t pos = slash + 1;
            if (pos < line.size() && line[pos] == '-') ++pos;
            while (pos < line.size() && IsDigit(line[pos])) ++pos;
            std::string_view rest = SkipBlanks(line.substr(pos));
            std::string range = FormatString("%u.%u.%u.%u/%d", network >> 24, (network >> 16) & 255,
                                             (network >> 8) & 255, network & 255, prefix);
            if (rest.size() < 3) {
                test.resultText = range;
            } else {
                test.resultText = rest;
            }
            LOG_JUNK(ctx, 100, "Match IP = %s", range.c_str());
        }
    }
}

int ReceivedLineCheck(MessageContext& ctx) {
    LOG_JUNK(ctx, 100, "Received line check for IPBYPASS");
    // The walk must start from zero, as each Received header adds to this count.
    ctx.hopCounter = 0;
    // Set before the file is read, so CheckOneHeader will not walk the headers again even if the
    // file could not be opened.
    ctx.receivedWalkDone = 1;
    std::string last;
    int ok = ReadHeaderLines(ctx, ctx.dataPath.view(), [&](std::string_view header) {
        // Copied because the view ends with the callback, while the text is logged after reading
        // is over.
        last.assign(header);
        WalkReceivedHeader(ctx, header);
    });
    if (ok) LOG_JUNK(ctx, 100, "Last line of headers checking for Received: %s", last.c_str());
    LOG_JUNK(ctx, 100, "Return from ReceivedLineCheck");
    return ok;
}

// Header flags are checked for each header in either case. A second walk would carry on from the
// first one's hopCounter, which is not reset here, and give the hops wrong numbers.
void CheckOneHeader(MessageContext& ctx, std::string_view header) {
    CheckHeaderFlags(ctx, header);
    // The Received walk runs in this pass unless the IP-bypass pre-pass has
    // already made it.
    if (!ctx.receivedWalkDone) WalkReceivedHeader(ctx, header);
}
