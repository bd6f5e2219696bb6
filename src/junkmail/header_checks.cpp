// Header, date and MX checks: the marks that broken clients and bulk-mail
// software leave in headers, and whether a domain can receive mail.
#include <memory>
#include <new>
#include <string>

#include "dns/dns_client.h"
#include "junkmail/junkmail.h"
#include "junkmail/test_families.h"
#include "platform/clock.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/text.h"
#include "text/limits.h"

namespace {


// Compares against ASCII digits directly, so the locale plays no part and negative char values,
// which the C library's isdigit must not be given, are harmless.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// CR and LF count as white space here, so a folded header value reads as one line. Input that is
// all white space yields an empty view.
std::string_view SkipWs(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (IsBlank(s[i]) || s[i] == '\r' || s[i] == '\n')) ++i;
    return s.substr(i);
}

// The next run of non-blank characters.
std::string_view Token(std::string_view& s) {
    // Moves the caller's view past the token but leaves the delimiter for the next call to skip.
    // At the end of the text the token is empty, which callers treat as a missing field.
    s = SkipWs(s);
    std::size_t i = 0;
    while (i < s.size() && !IsBlank(s[i]) && s[i] != '\r' && s[i] != '\n') ++i;
    std::string_view t = s.substr(0, i);
    s.remove_prefix(i);
    return t;
}

// An optionally signed decimal number, at most 9 digits.
bool Number(std::string_view& s, long& out) {
    // On failure the caller's view has lost its leading white space and nothing else, and out is
    // untouched.
    s = SkipWs(s);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::size_t start = i;
    // Stopping at nine digits keeps the value within a 32-bit long. "12345678901" gives 123456789,
    // and the last two digits are still consumed so that they cannot be taken for the next field.
    long v = 0;
    while (i < s.size() && IsDigit(s[i]) && i - start < 9) v = v * 10 + (s[i++] - '0');
    // A lone sign with no digit after it is not a number.
    if (i == start) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;  // further digits are read and dropped
    out = negative ? -v : v;
    s.remove_prefix(i);
    return true;
}

// Reduces " Tue, 5 Mar 2024 10:20:30 +0100 (CET)" to " 5 Mar 2024 10:20:30 +0100 ". The comment
// has to go first, because a colon inside it would mislead the search for the last colon in
// ZoneText. Blanks left at either end are skipped by the later readers.
std::string_view DateValueText(std::string_view value) {
    std::size_t paren = value.find('(');
    if (paren != std::string_view::npos) value = value.substr(0, paren);
    value = SkipWs(value);
    static const char* const kDays[] = {"Mon,", "Tue,", "Wed,", "Thu,", "Fri,", "Sat,", "Sun,"};
    for (const char* d : kDays) {
        if (StartsWithNoCase(value, d)) {
            // Each entry is three letters and a comma, hence four characters.
            value.remove_prefix(4);
            break;
        }
    }
    return value;
}

// A named zone and its offset in minutes east of UTC, so the American zones are negative.
struct ZoneName {
    const char* name;
    int minutes;
};
// ZoneOffset matches these as prefixes and takes the first hit, so "UT" also covers "UTC". A new
// name that begins with an existing one must be placed before it.
constexpr ZoneName kZones[] = {{"UT", 0},       {"GMT", 0},      {"EST", -5 * 60}, {"EDT", -4 * 60},
                               {"CST", -6 * 60}, {"CDT", -5 * 60}, {"MST", -7 * 60}, {"MDT", -6 * 60},
                               {"PST", -8 * 60}, {"PDT", -7 * 60}};

// The zone text of a date: four characters after the last colon, one more
// past a double quote.
std::string_view ZoneText(std::string_view date) {
    std::size_t colon = date.rfind(':');
    if (colon == std::string_view::npos) return {};
    // Relies on two digits and one blank after the last colon. In "10:20:30 +0100" the fourth
    // character after that colon is the "+", and "10:20 +0100" works the same way because the
    // minutes then follow the last colon.
    std::size_t at = colon + 4;
    if (at < date.size() && date[at] == '"') ++at;
    if (at >= date.size()) return {};
    return date.substr(at);
}

// Looks at the first five characters only, so text may follow the zone. The first hour digit must
// be 0 or 1, which limits the hours to 19.
bool NumericZone(std::string_view z) {
    return z.size() >= 5 && (z[0] == '+' || z[0] == '-') && (z[1] == '0' || z[1] == '1') && IsDigit(z[2]) &&
           IsDigit(z[3]) && IsDigit(z[4]);
}

// Minutes east of UTC; false for an unknown zone.
bool ZoneOffset(std::string_view z, int& minutes) {
    // "-0530" gives hh = 5 and mm = 30, so minutes becomes -330. When the result is false, minutes
    // keeps the value the caller gave it.
    if (NumericZone(z)) {
        int hh = (z[1] - '0') * 10 + (z[2] - '0');
        int mm = (z[3] - '0') * 10 + (z[4] - '0');
        if (mm > 59) return false;
        minutes = (hh * 60 + mm) * (z[0] == '-' ? -1 : 1);
        return true;
    }
    for (const ZoneName& n : kZones) {
        // A prefix match, since the text from ZoneText may run on past the zone. Callers that need
        // an exact word must check its length themselves, as DateToUtc does.
        if (StartsWithNoCase(z, n.name)) {
            minutes = n.minutes;
            return true;
        }
    }
    return false;
}

// Returns 1 to 12, or 0 for an unknown month. Only the first three letters count, so "March" is
// accepted as 3.
int MonthNumber(std::string_view m) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (m.size() < 3) return 0;
    for (int i = 0; i < 12; ++i) {
        if (EqualsNoCase(m.substr(0, 3), kMonths[i])) return i + 1;
    }
    return 0;
}

bool LeapYear(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be 1 to 12, because it indexes the table unchecked.
int DaysInMonth(long year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(long y, int m, int d) {
    // Counts years from March, so January and February belong to the year before and the leap day
    // falls at the end of the year, where it shifts no other month.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe between 0 and 399.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    // Days before the month in a year starting in March, plus the day. For 1 January the month
    // index is 10, giving (1530 + 2) / 5 = 306.
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 runs as year 1969: era 4, yoe 369, doe 135080. 4 * 146097 + 135080 is 719468, so
    // the result is 0.
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

bool HasBulkMailer(std::string_view header) {
    static const char* const kMailers[] = {"DiffondiCool", "FlashSend", "Prospect Mailer", "MailWorkz"};
    for (const char* m : kMailers) {
        if (ContainsText(header, m)) return true;
    }
    return false;
}

// A run of five blanks, then after further blanks at most 8 characters up to
// the end, the first not CR or LF.
bool SubjectTailRule(std::string_view header) {
    // Only the first run of five blanks is tried. "Subject: Sale     x7k2" leaves the tail "x7k2",
    // four characters, and matches; a subject that merely ends in blanks leaves an empty tail and
    // does not.
    std::size_t run = header.find("     ");
    if (run == std::string_view::npos) return false;
    std::size_t i = run + 5;
    while (i < header.size() && header[i] == ' ') ++i;
    std::string_view tail = header.substr(i);
    return !tail.empty() && tail.size() <= 8 && tail[0] != '\r' && tail[0] != '\n';
}

// The civil date of a day count from 1970-01-01.
void CivilFromDays(std::int64_t z, long& y, int& m, int& d) {
    // The inverse of DaysFromCivil: the shift moves day 0 to 1 March of year 0, the start of a
    // 400-year era.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = static_cast<long>(z - era * 146097);
    // Takes out the leap days gathered so far before dividing by 365. For day 0 of 1970, doe is
    // 135080 and (135080 - 92 + 3 - 0) / 365 gives 369.
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index with March as 0; 10 and 11 are January and February, which is why the year goes
    // up by one for them below.
    const long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<long>(yoe + era * 400) + (m <= 2);
}

// Writes to the log only and leaves the header flags alone. It parses with the strict DateToUtc,
// so a date that DateFindings accepts can still be logged as an error here.
void LogDateConversion(MessageContext& ctx, std::string_view value) {
    std::int64_t utc = 0;
    std::string error;
    if (!DateToUtc(value, utc, &error)) {
        LOG_JUNK(ctx, 100, "Time error 1: %d", error.empty() ? 0 : 1);
        LOG_JUNK(ctx, 100, "TIME ERROR2");
        return;
    }
    // Positive when the message was dated in the past, negative when its date lies ahead of this
    // machine's clock.
    const int delta = static_cast<int>((NowSeconds() - utc) / 60);
    std::string_view zone = ZoneText(DateValueText(value));
    int offset = 0;
    // The result is ignored because offset starts at 0, which then stands for a zone not
    // recognised at this position. This has to come before Token, which consumes the zone text.
    ZoneOffset(zone, offset);
    const std::string zoneWord(Token(zone));
    for (int pass = 0; pass < 2; ++pass) {
        // The sent time in its own zone, then in UTC.
        const std::int64_t t = pass == 0 ? utc + static_cast<std::int64_t>(offset) * 60 : utc;
        // Rounds down for times before 1970, so that secs stays within 0 to 86399. For t = -1,
        // days is -1 and secs is 86399, or 23:59:59.
        const std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
        const int secs = static_cast<int>(t - days * 86400);
        long y = 0;
        int m = 0, d = 0;
        CivilFromDays(days, y, m, d);
        LOG_JUNK(ctx, 100, pass == 0 ? "Time sent: %ld %d %d %d:%d:%d %s (zone was %s; offset=%d). Delta=%d minutes."
                                     : "Time2: %ld %d %d %d:%d:%d %s (zone was %s; offset=%d). Delta=%d minutes.",
                 y, m, d, secs / 3600, secs / 60 % 60, secs % 60, pass == 0 ? zoneWord.c_str() : "UTC",
                 zoneWord.c_str(), offset, delta);
    }
}

// Does no range check. Callers must know that the index is at least 0 and below testCount.
TestDefinition& TestAt(MessageContext& ctx, int i) { return ctx.tests[static_cast<std::size_t>(i)]; }

void Fire(MessageContext& ctx, int testIndex, std::string_view name) {
    // An index outside the table means that no test is attached, and the call does nothing.
    if (testIndex < 0 || testIndex >= ctx.testCount) return;
    TestDefinition& t = TestAt(ctx, testIndex);
    t.triggered = 1;
    t.parameter = name;
}

void DnsReport(MessageContext& ctx, const DnsQuery& q) {
    LOG_JUNK(ctx, 100, "DNS Report: %s [ex=%d rcode=%d ancnt=%d suc=%d].", q.errorText.c_str(), q.answered, q.rcode,
             q.anCount, q.done);
}

}  // namespace

// Returns the code of the first rule that matches, or 0, so the order of the checks decides which
// finding is reported. The search for "@" starts at "<" and the search for ">" starts at "@", so
// marks elsewhere in the line do not count.
std::uint32_t MessageIdFindings(std::string_view header) {
    std::string_view h = header.substr(0, header.size() < kMessageIdCheckLimit ? header.size() : kMessageIdCheckLimit);
    if (FindText(h, ".ccom>") != std::string_view::npos) return 0x80040000u;
    std::size_t lt = h.find('<');
    if (lt == std::string_view::npos) return 0x80008000u;
    std::size_t at = h.find('@', lt);
    if (at == std::string_view::npos) return 0x80010000u;
    std::size_t gt = h.find('>', at);
    // Because h is cut at the limit, an identifier whose ">" lies beyond it is also reported here.
    if (gt == std::string_view::npos) return 0x80008000u;
    std::string_view id = h.substr(lt, gt - lt + 1);  // "<" ... ">"
    if (id.find("@>") != std::string_view::npos) return 0x80020000u;
    if (id.find(".>") != std::string_view::npos) return 0x80040000u;
    std::string_view domain = h.substr(at, gt - at);  // "@" up to ">"
    if ((IsDigit(h[gt - 1]) && domain.find('.') != std::string_view::npos) || h.substr(at).starts_with("@. >"))
        return 0x80040000u;
    // A quoted local part may hold the characters tested below, so a double quote ends the checks.
    // It is looked for in the whole header, not just in the limited part.
    if (header.find('"') != std::string_view::npos) return 0;
    std::string_view inner = id.substr(1, id.size() - 2);
    if (inner.find_first_of("(),;:\\") != std::string_view::npos) return 0x80080000u;
    // A blank anywhere before the identifier's last character.
    if (inner.find(' ') != std::string_view::npos) return 0x80080000u;
    return 0;
}

// A looser reading than DateToUtc: the month may be any word, and the first problem found is the
// one returned.
std::uint32_t DateFindings(std::string_view value, int currentYear) {
    std::string_view date = DateValueText(value);
    std::string_view s = date;
    long day = 0;
    bool parsed = Number(s, day);
    std::string_view month = parsed ? Token(s) : std::string_view();
    std::string_view year = parsed ? Token(s) : std::string_view();
    // The year needs at least four characters, so a two-digit year is a finding here although
    // DateToUtc can convert it.
    if (!parsed || month.empty() || year.size() < 4) return 0x80100000u;
    if (date.find(':') == std::string_view::npos) return 0x80100000u;
    std::string_view zone = ZoneText(date);
    int offset = 0;
    if (zone.empty() || !ZoneOffset(zone, offset)) return 0x80400000u;
    const long y = ParseInt(year);
    // Next year is still accepted: with a current year of 2024, 2025 passes and 2026 does not.
    if (y < 1900 || y > currentYear + 1) return 0x40000800u;
    return 0;
}

// Returns 1 and sets utc, or returns 0 and leaves utc unchanged. The error text is written only on
// failure and may be null if the caller does not want it.
int DateToUtc(std::string_view value, std::int64_t& utc, std::string* error) {
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return 0;
    };
    std::string_view date = DateValueText(value);
    std::string_view s = date;
    long day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!Number(s, day)) return fail("day");
    int month = MonthNumber(Token(s));
    if (!month) return fail("month");
    std::string_view yearText = Token(s);
    std::string_view yt = yearText;
    // The whole word must be the number, so "2024x" fails.
    if (!Number(yt, year) || !yt.empty() || year < 0) return fail("year");
    // Goes by the characters written, not by the value: "24" becomes 2024, "50" becomes 1950, and
    // the three characters "105" become 2005. "0024" stays the year 24.
    if (yearText.size() == 2) year += year < 50 ? 2000 : 1900;  // two-digit years
    else if (yearText.size() == 3) year += 1900;
    std::string_view timeText = Token(s);
    std::string_view tt = timeText;
    if (!Number(tt, hour) || tt.empty() || tt[0] != ':') return fail("time");
    tt.remove_prefix(1);
    if (!Number(tt, minute)) return fail("time");
    // Seconds are optional and stay 0 when absent. Anything left over after them, such as a
    // fraction, is rejected below.
    if (!tt.empty() && tt[0] == ':') {
        tt.remove_prefix(1);
        if (!Number(tt, second)) return fail("time");
    }
    if (!tt.empty()) return fail("time");
    std::string_view zoneText = Token(s);
    int offset = 0;
    // ZoneOffset accepts prefixes, so the length test is what turns away a word like "ESTX", which
    // would otherwise pass as EST.
    if (!ZoneOffset(zoneText, offset) || (zoneText.size() > 3 && !NumericZone(zoneText) && !EqualsNoCase(zoneText, "UTC")))
        return fail("zone");
    // Comes after the year has been widened, because 29 February depends on the full year: with
    // "00" it is valid, since 2000 is a leap year.
    if (day < 1 || day > DaysInMonth(year, month)) return fail("day of month");
    // A leap second (60) is allowed; hour 24 is not.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return fail("time of day");
    // The offset is east of UTC and is therefore subtracted: 10:00 +0100 is 09:00 UTC.
    utc = DaysFromCivil(year, month, static_cast<int>(day)) * 86400 + hour * 3600 + minute * 60 + second -
          static_cast<std::int64_t>(offset) * 60;
    return 1;
}

// Called for one header at a time; the bits add up in ctx.headerFlags. Bits 0x2, 0x4, 0x8 and 0x10
// record that Date, To, From and Cc or Bcc were seen, and FinishHeaderFlags depends on them.
void CheckHeaderFlags(MessageContext& ctx, std::string_view header) {
    std::uint32_t& flags = ctx.headerFlags;
    // No return is needed afterwards: each name tested below ends in a colon, so a line without
    // one matches none of them.
    if (header.find(':') == std::string_view::npos) {
        flags |= 0x80000040u;
        LOG_JUNK(ctx, 100, "BOGUS HEADER: %.60s.", std::string(header.substr(0, 60)).c_str());
    }
    if (StartsWithNoCase(header, "Message-ID:")) {
        flags |= MessageIdFindings(header);
    } else if (StartsWithNoCase(header, "Date:")) {
        flags |= 0x2u;
        std::string_view value = header.substr(5);
        flags |= DateFindings(value, GetLocalTime().year);
        LogDateConversion(ctx, value);
    } else if (StartsWithNoCase(header, "To:")) {
        flags |= 0x4u;
        if (header.substr(3).starts_with(" @")) {
            flags |= 0x80800000u;
        } else if (header.size() > 3 && !IsBlank(header[3])) {
            // The value starts right after the colon, as in "To:bob". A bare "To:" is excluded by
            // the size test.
            flags |= 0x40000400u;
        }
    } else if (StartsWithNoCase(header, "Bcc:") || StartsWithNoCase(header, "Cc:")) {
        flags |= 0x10u;
    } else if (StartsWithNoCase(header, "X-Mailer:")) {
        if (HasBulkMailer(header)) flags |= 0x40002000u;
    } else if (StartsWithNoCase(header, "Subject:")) {
        if (SubjectTailRule(header)) flags |= 0x40004000u;
    } else if (StartsWithNoCase(header, "From:")) {
        flags |= 0x8u;
        std::size_t lt = header.find('<');
        // The first "<" must have a space before it: "From: Bob <b@x>" passes, while "From:
        // Bob<b@x>" and "From:<b@x>" are marked.
        if (lt != std::string_view::npos && lt > 0 && header[lt - 1] != ' ') flags |= 0x40001000u;
    }
}

// Must run after the message's headers have gone through CheckHeaderFlags, since a header counts
// as missing when its seen bit is not set.
void FinishHeaderFlags(MessageContext& ctx, std::string_view lastHeader) {
    std::uint32_t& flags = ctx.headerFlags;
    // Unlike the header names in CheckHeaderFlags, this prefix is compared with its exact case,
    // and only on the header passed in as the last one.
    if (!Globals().loosenSpamHeaders && lastHeader.starts_with("Message-Id: <200") &&
        lastHeader.find(".SM") != std::string_view::npos)
        flags |= 0x40000200u;
    if (!(flags & 0x2u)) flags |= 0x80200000u;
    // Either a To or a Cc/Bcc header is enough; only a message with neither is marked.
    if (!(flags & (0x4u | 0x10u))) flags |= 0x84000000u;
    if (!(flags & 0x8u)) flags |= 0x88000000u;
    if (EqualsNoCase(ctx.helo.view(), "$domain")) flags |= 0x80000020u;
}

// Returns 0 when a rule fired or a query object could not be allocated, otherwise 1. A timeout, or
// a server failure for a dotted name, still gives 1, so DNS trouble alone does not condemn a
// domain.
int CheckDomainMail(MessageContext& ctx, std::string_view name, int testIndex) {
    const std::string server = JunkDnsServer();
    const std::string host(name);
    // Null when the index names no test. The type is then empty, the "envfrom" rules are skipped,
    // and the caller learns the outcome from the return value alone.
    const TestDefinition* test = testIndex >= 0 && testIndex < ctx.testCount ? &TestAt(ctx, testIndex) : nullptr;
    const std::string_view type = test ? test->testType.view() : std::string_view();
    const std::string testName = test ? std::string(test->name.view()) : std::string();
    LOG_JUNK(ctx, 100, "Looking up MX/A record for %s at %s.", host.c_str(), server.c_str());
    LOG_JUNK(ctx, 100, "Looking for Mx Record");
    std::unique_ptr<DnsQuery> mx(new (std::nothrow) DnsQuery);
    if (!mx) {
        LOG_JUNK(ctx, 10, "New DNS Create FAILED");
        return 0;
    }
    // Each way out from here on has to stop the timer, including the early return when the second
    // query cannot be allocated.
    StartNetTimer(ctx);
    if (mx->StartQuery(server, host, "MX")) mx->WaitForReply(Globals().mxWait.load());
    DnsReport(ctx, *mx);
    bool fired = false;

    std::unique_ptr<DnsQuery> address;
    // Kept separately because q may refer to the A query later on, while the "no records" rule
    // also needs to know that the MX reply arrived.
    const bool mxCame = mx->done != 0;
    // A domain without MX records can still receive mail at its own address, so an A lookup
    // follows. It is skipped after a server failure (rcode 2), and for "envfromstrict", which
    // insists on an MX record.
    if (mx->done && !mx->answered && mx->rcode != 2 && !EqualsNoCase(type, "envfromstrict")) {
        LOG_JUNK(ctx, 100, "Looking for A Record");
        address.reset(new (std::nothrow) DnsQuery);
        if (!address) {
            StopNetTimer(ctx);
            LOG_JUNK(ctx, 10, "New DNS Create FAILED");
            return 0;
        }
        if (address->StartQuery(server, host, "A")) address->WaitForReply(Globals().mxTextWait.load());
        LOG_JUNK(ctx, 100, "Msg failed MX; testing A (%s %s) [%d %d %d %s]", testName.c_str(), host.c_str(),
                 address->answered, address->done, address->rcode, address->errorText.c_str());
    }
    StopNetTimer(ctx);
    // From here on the last query made decides; the MX result is used only if no A lookup took
    // place.
    const DnsQuery& q = address ? *address : *mx;

    bool usable = q.answered != 0;
    // Records are stored with the answers first, so records[anCount] is the first one of the
    // authority section. The counts come from the reply and can exceed what was stored, hence the
    // test against recordCount.
    if (usable && q.nsCount > 0 && q.anCount < q.recordCount) {
        // A wildcard answer under a top-level domain carries that domain's
        // (or the root's) name server in its authority section.
        std::string_view owner = q.records[q.anCount].ownerName.view();
        // No dot at all is treated as the root, and a dot only at the end, as in "com.", as a
        // top-level domain. "example.com." has an earlier dot and leaves the answer usable.
        std::size_t dot = owner.find('.');
        if (dot == std::string_view::npos) {
            LOG_JUNK(ctx, 100, "Found root NS record in A record lookup -> VERISCAM");
            usable = false;
        } else if (dot + 1 == owner.size()) {
            LOG_JUNK(ctx, 100, "Found TLD NS record in A record lookup -> VERISCAM");
            usable = false;
        }
    }
    if (mxCame && q.rcode != 2 && !usable) {
        // A timed-out A lookup is only logged, since silence does not prove that the records are
        // missing.
        if (q.timedOut) {
            LOG_JUNK(ctx, 100, "MAILFROM timeout for %s.", host.c_str());
        } else if (q.done) {
            if (test) {
                Fire(ctx, testIndex, host);
                TestAt(ctx, testIndex)
                    .resultText.format("Domain %s has no MX or A records [%d%d%d%d].", host.c_str(), q.answered, q.rcode,
                                       q.anCount, q.done);
            }
            fired = true;
            LOG_JUNK(ctx, 100, "There were no MX/A records.");
            DnsReport(ctx, q);
        }
    }
    if (q.done && q.rcode == 2) {
        // For a dotted name the fault may lie with the DNS server, so it is only logged. A name
        // without a dot fires the test.
        if (host.find('.') != std::string::npos) {
            LOG_JUNK(ctx, 20, "WARNING: DNS server %s returned a SERVER FAILURE error for MX or A for %s.",
                     server.c_str(), host.c_str());
        } else {
            if (test) {
                Fire(ctx, testIndex, host);
                TestAt(ctx, testIndex)
                    .resultText.format("Domain %s returns a server failure for MX or A records.", host.c_str());
            }
            fired = true;
            LOG_JUNK(ctx, 100, "Server Failure on hostname.");
        }
    }
    if (!q.done) {
        LOG_JUNK(ctx, 100, "NOTE: Did not succeed in getting MX or A records for %s from %s.", host.c_str(),
                 server.c_str());
        LOG_JUNK(ctx, 100, "DNS Report: %s.", q.errorText.c_str());
    }
    if (usable && StartsWithNoCase(type, "envfrom")) {
        // The lower of the announced and the stored count, so that a shortened reply is not read
        // past its end.
        const int answers = q.anCount < q.recordCount ? q.anCount : q.recordCount;
        const int additionalFrom = q.anCount + q.nsCount;
        for (int i = 0; i < q.recordCount; ++i) {
            // With 2 answers, 1 authority record and 5 stored, indexes 0, 1, 3 and 4 are examined
            // and 2 is skipped. The additional section matters because it can carry the addresses
            // of the mail hosts.
            if (i >= answers && i < additionalFrom) continue;  // authority section
            const DnsRecord& r = q.records[i];
            if (r.type == kDnsTypeA) {
                ctx.mxAddressesSeen = 1;
                // The addresses are compared as text. The loop goes on after a rule has fired, so
                // a later record can still set this mark.
                if (!ctx.remoteIp.empty() && r.text2.view() == ctx.remoteIp.view()) ctx.remoteInMx = 1;
                if (r.text2.view() == "127.0.0.1" || EqualsNoCase(r.ownerName.view(), "localhost")) {
                    Fire(ctx, testIndex, host);
                    if (test)
                        TestAt(ctx, testIndex)
                            .resultText.format("Domain %s has bogus MX or A record of 127.0.0.1.", host.c_str());
                    fired = true;
                    LOG_JUNK(ctx, 100, "There was an MX/A record, but it was 127.0.0.1.");
                }
            } else if (r.type == kDnsTypeMx && EqualsNoCase(r.text1.view(), "localhost")) {
                Fire(ctx, testIndex, host);
                if (test)
                    TestAt(ctx, testIndex).resultText.format("Domain %s has bogus MX record of localhost.", host.c_str());
                fired = true;
                LOG_JUNK(ctx, 100, "There was an MX/A record, but it was localhost.");
            }
        }
    }
    LOG_JUNK(ctx, 100, "Done with MX or A record");
    return fired ? 0 : 1;
}

// Returns 1 for a valid or skipped name and 0 for a bad one. A name that reaches CheckDomainMail
// may also have its test fired there.
int CheckHeloValid(MessageContext& ctx, std::string_view helo, int testIndex) {
    LOG_JUNK(ctx, 100, "Starting HELO validity check");
    // A sender without "@", which includes an empty one, is skipped like a whitelisted or local
    // one.
    if (ctx.whitelisted || ctx.sender.view().find('@') == std::string_view::npos ||
        (ctx.directionFlags & kDirLocalSender)) {
        LOG_JUNK(ctx, 100, "HELO test: skipping due to whitelisted or local user");
        return 1;
    }
    if (!helo.empty() && helo[0] == '[') {
        LOG_JUNK(ctx, 100, "HELO: address literal");
        return helo.find_first_of(".:") != std::string_view::npos ? 1 : 0;
    }
    if (CheckDomainMail(ctx, helo, testIndex)) {
        LOG_JUNK(ctx, 100, "HELO: GOOD");
        return 1;
    }
    LOG_JUNK(ctx, 100, "HELO: BOGUS");
    return 0;
}
