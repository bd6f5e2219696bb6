// The heuristic classifier.
//
// Where the factors come from. They are not trained on a corpus here. Each
// row carries an estimate of how many of 1000 spam and of 1000 legitimate
// messages of current mail show the feature, set by hand from well-known,
// long-documented signs: the phrases and header habits of bulk, phishing,
// advance-fee and pharmacy spam (the signs public rule sets such as
// SpamAssassin's score), and the marks of person-to-person mail (replies,
// quoted text, threading headers, mail-client names, everyday business
// words). The factors follow from the counts with add-one smoothing:
// present = (spam + 1) / (ham + 1), absent = (1001 - spam) / (1001 - ham).
// Counts are kept modest so that no single feature decides a message; a site
// with its own corpus should re-estimate them.
//
// The patterns are kept scrambled in the program so that the binary does not
// carry a list of spam phrases (which would make it trip other filters).
#include "junkmail/heuristics.h"

#include <cmath>
#include <memory>
#include <string>

#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/text.h"

namespace {

// Feature kinds.
constexpr int kWhole = 1;          // the whole text contains the pattern
constexpr int kWholeNot = 20;      // the whole text does not contain it
constexpr int kSubject = 2;        // the Subject value contains it
constexpr int kSubjectStart = 100; // the Subject value, from its second character, begins with it
constexpr int kTo = 3;             // the To value contains it
constexpr int kBody = 4;           // the body contains it
constexpr int kBodyNot = 21;       // the body does not contain it
constexpr int kBcc = 5;            // the Bcc value contains it
constexpr int kReceivedMark = 6;   // "IP" or "COUNTRY" in the Received text
constexpr int kDateMark = 10;      // "NULL", "NOAZ", "YEAR", "AMPM" of the Date value
constexpr int kReplyToBare = 11;   // a Reply-To without "<"
constexpr int kToMark = 12;        // "NULL", "NO<", "NO'" of the To value
constexpr int kFromMark = 13;      // "SPACES" of the From value
constexpr int kNoMessageId = 14;   // no Message-Id, or one without an at sign
constexpr int kEstMark = 15;       // "EST": "0600 (EST)" in the Received text
constexpr int kZoneMismatch = 16;  // Date and Received zones more than 3 hours apart

// Every ASCII character scrambles to a byte with its top bit set, never to 0.
constexpr int kScramble = 0xA5;

struct Row {
    int kind;
    const char* pattern;
    int spam;
    int ham;
};


struct ScrambledRow {
    int kind;
    char pattern[64];
    int spam;
    int ham;
};

struct ScrambledTable {
    ScrambledRow rows[kHeuristicRows - 1];
};

consteval ScrambledTable Scramble() {
    // Rows 1 to 140; row 0 is added in front. The plain patterns exist only
    // while the program is compiled.
    constexpr Row kRows[] = {
        // Person-to-person marks (ham).
        {kSubjectStart, "RE:", 40, 380},
        {kSubjectStart, "FWD:", 10, 60},
        {kSubjectStart, "FW:", 8, 50},
        {kWhole, "IN-REPLY-TO:", 30, 420},
        {kWhole, "REFERENCES:", 35, 430},
        {kWhole, "THREAD-INDEX:", 15, 180},
        {kBody, "WROTE:", 15, 330},
        {kBody, "ORIGINAL MESSAGE", 10, 120},
        {kBody, "\r\n> ", 20, 260},
        {kBody, "REGARDS", 90, 300},
        {kBody, "THANKS", 150, 450},
        {kBody, "MEETING", 40, 160},
        {kBody, "TOMORROW", 40, 150},
        {kBody, "ATTACHED", 80, 220},
        {kBody, "LET ME KNOW", 50, 250},
        {kBody, "PROJECT", 60, 200},
        {kBody, "SENT FROM MY IPHONE", 5, 40},
        {kWhole, "THUNDERBIRD", 5, 60},
        {kWhole, "X-MAILER: MICROSOFT OUTLOOK", 20, 80},
        {kWhole, "ORGANIZATION:", 40, 120},
        {kWhole, "X-MS-EXCHANGE", 60, 250},
        {kWhole, "DKIM-SIGNATURE:", 500, 700},
        {kWhole, "LIST-ID:", 30, 120},
        // Header habits of bulk and forged mail.
        {kWhole, "X-MAILER: PHPMAILER", 40, 5},
        {kWhole, "X-PRIORITY: 1", 40, 8},
        {kWhole, "X-MSMAIL-PRIORITY: HIGH", 25, 5},
        {kWhole, "LIST-UNSUBSCRIBE:", 450, 250},
        {kWhole, "CONTENT-TYPE: TEXT/HTML", 700, 400},
        {kWhole, "CONTENT-TRANSFER-ENCODING: BASE64", 350, 150},
        {kWholeNot, "MIME-VERSION:", 40, 10},
        {kWholeNot, "CONTENT-TYPE: TEXT/PLAIN", 450, 250},
        {kWhole, "CHARSET=\"WINDOWS-1251\"", 40, 5},
        {kWhole, "CHARSET=\"GB2312\"", 30, 3},
        {kWhole, "<IMG", 450, 200},
        {kWhole, "<TABLE", 450, 220},
        {kWhole, "DISPLAY:NONE", 80, 15},
        {kWhole, "FONT-SIZE:0", 30, 2},
        {kWhole, "&NBSP;&NBSP;&NBSP;", 60, 30},
        {kWhole, "<FORM", 25, 3},
        {kWhole, "<SCRIPT", 15, 3},
        {kWhole, ".ZIP\"", 40, 15},
        {kWhole, ".HTML\"", 40, 5},
        // Subject words.
        {kSubject, "FREE", 120, 20},
        {kSubject, "!!", 60, 5},
        {kSubject, "$", 50, 8},
        {kSubject, "%", 80, 20},
        {kSubject, "URGENT", 40, 8},
        {kSubject, "WINNER", 10, 1},
        {kSubject, "OFFER", 60, 10},
        {kSubject, "DEAL", 40, 10},
        {kSubject, "SALE", 50, 10},
        {kSubject, "DISCOUNT", 40, 5},
        {kSubject, "LOAN", 20, 2},
        {kSubject, "CREDIT", 25, 5},
        {kSubject, "DEBT", 15, 2},
        {kSubject, "CASH", 25, 3},
        {kSubject, "ACCOUNT", 60, 25},
        {kSubject, "VERIFY", 30, 5},
        {kSubject, "SUSPEND", 20, 2},
        {kSubject, "PASSWORD", 25, 8},
        {kSubject, "INVOICE", 40, 20},
        {kSubject, "PAYMENT", 45, 20},
        {kSubject, "DELIVERY", 35, 10},
        {kSubject, "PACKAGE", 25, 8},
        {kSubject, "PRIZE", 10, 1},
        {kSubject, "CONGRAT", 15, 3},
        {kSubject, "BITCOIN", 15, 1},
        {kSubject, "YOUR ", 200, 60},
        {kSubject, "?", 120, 80},
        {kSubject, "MEETING", 5, 40},
        {kSubject, "QUESTION", 15, 30},
        {kSubject, "UPDATE", 40, 40},
        // Recipients.
        {kTo, "UNDISCLOSED", 40, 5},
        {kTo, "RECIPIENTS", 45, 10},
        {kBcc, "@", 20, 3},
        // Phrases of spam, phishing and fraud.
        {kBody, "CLICK HERE", 200, 20},
        {kBody, "CLICK BELOW", 60, 3},
        {kBody, "LIMITED TIME", 80, 5},
        {kBody, "ACT NOW", 40, 2},
        {kBody, "100% FREE", 30, 1},
        {kBody, "RISK-FREE", 30, 2},
        {kBody, "NO OBLIGATION", 30, 2},
        {kBody, "GUARANTEE", 80, 15},
        {kBody, "CONGRATULATIONS", 50, 8},
        {kBody, "YOU HAVE BEEN SELECTED", 20, 1},
        {kBody, "CLAIM YOUR", 30, 2},
        {kBody, "DEAR CUSTOMER", 50, 3},
        {kBody, "DEAR FRIEND", 20, 1},
        {kBody, "DEAR SIR", 30, 5},
        {kBody, "KINDLY", 50, 10},
        {kBody, "VERIFY YOUR ACCOUNT", 40, 2},
        {kBody, "CONFIRM YOUR ACCOUNT", 25, 3},
        {kBody, "ACCOUNT HAS BEEN SUSPENDED", 15, 1},
        {kBody, "UNUSUAL ACTIVITY", 20, 3},
        {kBody, "PASSWORD EXPIRE", 15, 2},
        {kBody, "MAILBOX IS FULL", 10, 1},
        {kBody, "WIRE TRANSFER", 20, 3},
        {kBody, "BENEFICIARY", 20, 2},
        {kBody, "INHERITANCE", 10, 1},
        {kBody, "NEXT OF KIN", 8, 1},
        {kBody, "MILLION", 60, 10},
        {kBody, "LOTTERY", 10, 1},
        {kBody, "BITCOIN", 40, 3},
        {kBody, "CRYPTO", 40, 5},
        {kBody, "INVESTMENT", 50, 10},
        {kBody, "PHARMACY", 20, 1},
        {kBody, "VIAGRA", 15, 1},
        {kBody, "WEIGHT LOSS", 20, 1},
        {kBody, "WORK FROM HOME", 20, 2},
        {kBody, "EXTRA INCOME", 15, 1},
        {kBody, "CASINO", 15, 1},
        {kBody, "SINGLES", 15, 2},
        {kBody, "GIFT CARD", 30, 4},
        {kBody, "TRACKING NUMBER", 25, 10},
        {kBody, "SEO", 60, 10},
        {kBody, "BACKLINK", 20, 1},
        {kBody, "WHATSAPP", 40, 8},
        {kBody, "TELEGRAM", 20, 3},
        {kBody, "BIT.LY/", 40, 5},
        {kBody, "HTTP://", 450, 250},
        {kBody, "UNSUBSCRIBE", 500, 250},
        {kBody, "REMOVE YOU", 30, 3},
        {kBody, "OPT OUT", 40, 5},
        {kBody, "THIS IS NOT SPAM", 10, 1},
        {kBody, "YOU ARE RECEIVING THIS", 80, 40},
        {kBodyNot, " THE ", 250, 150},
        // Marks of the headers themselves.
        {kReceivedMark, "IP", 120, 60},
        {kReceivedMark, "COUNTRY", 300, 200},
        {kDateMark, "NULL", 30, 5},
        {kDateMark, "NOAZ", 60, 30},
        {kDateMark, "YEAR", 5, 1},
        {kDateMark, "AMPM", 10, 5},
        {kReplyToBare, "", 120, 40},
        {kToMark, "NULL", 60, 10},
        {kToMark, "NO<", 400, 300},
        {kToMark, "NO'", 600, 450},
        {kFromMark, "SPACES", 150, 100},
        {kNoMessageId, "", 30, 5},
        {kEstMark, "EST", 2, 1},
        {kZoneMismatch, "", 150, 60},
    };
    static_assert(sizeof(kRows) / sizeof(kRows[0]) == kHeuristicRows - 1, "the table has 141 rows");
    ScrambledTable t{};
    for (int i = 0; i < kHeuristicRows - 1; ++i) {
        t.rows[i].kind = kRows[i].kind;
        t.rows[i].spam = kRows[i].spam;
        t.rows[i].ham = kRows[i].ham;
        for (int j = 0; j < 63 && kRows[i].pattern[j]; ++j)
            t.rows[i].pattern[j] = static_cast<char>(kRows[i].pattern[j] ^ kScramble);
    }
    return t;
}

// Only the scrambled form is kept in the program.
constexpr ScrambledTable kScrambled = Scramble();

struct Table {
    HeuristicFeature rows[kHeuristicRows];
    Table() {
        for (int i = 1; i < kHeuristicRows; ++i) {
            const ScrambledRow& s = kScrambled.rows[i - 1];
            HeuristicFeature& f = rows[i];
            f.featureKind = s.kind;
            for (int j = 0; j < 63 && s.pattern[j]; ++j) f.pattern[j] = static_cast<char>(s.pattern[j] ^ kScramble);
            f.spamCount = s.spam;
            f.hamCount = s.ham;
            f.presentFactor = static_cast<float>(s.spam + 1) / static_cast<float>(s.ham + 1);
            f.absentFactor = static_cast<float>(1001 - s.spam) / static_cast<float>(1001 - s.ham);
        }
    }
};

// The copy and the positions of one scoring.
struct MessageFeatures {
    std::string text;  // upper case
    std::string_view subject, from, replyTo, to, bcc, date, messageId, xMailer, contentType;
    bool hasSubject = false, hasReplyTo = false, hasTo = false, hasBcc = false, hasDate = false, hasMessageId = false;
    std::string received;
    std::string_view body;
};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool Contains(std::string_view s, std::string_view p) { return !p.empty() && s.find(p) != std::string_view::npos; }

void Parse(MessageFeatures& m) {
    const std::string_view text = m.text;
    struct Header {
        const char* name;
        std::string_view* value;
        bool* seen;
    };
    bool xMailerSeen = false, contentTypeSeen = false, fromSeen = false;
    const Header headers[] = {
        {"SUBJECT:", &m.subject, &m.hasSubject},    {"FROM:", &m.from, &fromSeen},
        {"REPLY-TO:", &m.replyTo, &m.hasReplyTo},   {"TO:", &m.to, &m.hasTo},
        {"BCC:", &m.bcc, &m.hasBcc},                {"DATE:", &m.date, &m.hasDate},
        {"MESSAGE-ID:", &m.messageId, &m.hasMessageId}, {"X-MAILER:", &m.xMailer, &xMailerSeen},
        {"CONTENT-TYPE:", &m.contentType, &contentTypeSeen},
    };
    std::size_t pos = 0;
    m.body = std::string_view();
    while (pos < text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        if (line.empty()) {
            // The first empty line ends the headers; the body starts after its line end.
            const std::size_t start = pos + 2 < text.size() ? pos + 2 : text.size();
            m.body = text.substr(start);
            return;
        }
        for (const Header& h : headers) {
            if (!*h.seen && StartsWith(line, h.name)) {
                *h.value = line.substr(std::string_view(h.name).size());
                *h.seen = true;
            }
        }
        if (StartsWith(line, "RECEIVED:")) m.received.append(line.substr(9));
        // A line ends at CR LF, CR or LF.
        pos = end;
        if (pos < text.size() && text[pos] == '\r') ++pos;
        if (pos < text.size() && text[pos] == '\n') ++pos;
    }
}

// The hour offset of a zone read four characters after the last colon.
int ZoneHours(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 4 >= text.size()) return 0;
    const std::string_view z = text.substr(colon + 4);
    struct Named {
        const char* name;
        int hours;
    } names[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    for (const Named& n : names)
        if (StartsWith(z, n.name)) return n.hours;
    if (z.size() >= 3 && (z[0] == '+' || z[0] == '-') && z[1] >= '0' && z[1] <= '9' && z[2] >= '0' && z[2] <= '9') {
        const int h = (z[1] - '0') * 10 + (z[2] - '0');
        return z[0] == '+' ? h : -h;
    }
    return 0;
}

bool Present(const MessageFeatures& m, const HeuristicFeature& f) {
    const std::string_view p = f.pattern;
    const std::string_view text = m.text;
    switch (f.featureKind) {
        case kWhole:
            return Contains(text, p);
        case kWholeNot:
            return !Contains(text, p);
        case kSubject:
            return Contains(m.subject, p);
        case kSubjectStart:
            return m.subject.size() > 1 && StartsWithNoCase(m.subject.substr(1), p);
        case kTo:
            return Contains(m.to, p);
        case kBody:
            return Contains(m.body, p);
        case kBodyNot:
            return !Contains(m.body, p);
        case kBcc:
            return Contains(m.bcc, p);
        case kReceivedMark:
            if (p == "IP") {
                static const char* const kNets[] = {"[61.",  "[62.",  "[193.", "[194.", "[195.", "[200.", "[201.",
                                                    "[202.", "[203.", "[210.", "[211.", "[212.", "[213.", "[217."};
                for (const char* n : kNets)
                    if (Contains(m.received, n)) return true;
                return false;
            }
            if (p == "COUNTRY") {
                const std::string& r = m.received;
                for (std::size_t i = 0; i + 3 < r.size(); ++i) {
                    if (r[i] == '.' && r[i + 1] >= 'A' && r[i + 1] <= 'Z' && r[i + 2] >= 'A' && r[i + 2] <= 'Z' &&
                        r[i + 3] == ' ')
                        return true;
                }
            }
            return false;
        case kDateMark:
            if (p == "NULL") return !m.hasDate;
            if (!m.hasDate) return false;
            if (p == "NOAZ") {
                std::string_view d = m.date;
                if (!d.empty() && d[0] == ' ') d.remove_prefix(1);
                return d.empty() || d[0] < 'A' || d[0] > 'Z';
            }
            if (p == "YEAR") return Contains(m.date, " 00 ") || Contains(m.date, " 199");
            if (p == "AMPM") return Contains(m.date, "AM") || Contains(m.date, "PM");
            return false;
        case kReplyToBare:
            return m.hasReplyTo && m.replyTo.find('<') == std::string_view::npos;
        case kToMark:
            if (p == "NULL") return !m.hasTo || m.to.size() <= 2;
            if (p == "NO<") return m.to.find('<') == std::string_view::npos;
            if (p == "NO'") return m.to.find_first_of("'\"") == std::string_view::npos;
            return false;
        case kFromMark: {
            if (m.from.size() <= 3) return true;
            const std::size_t blank = m.from.find(' ', 3);
            return blank == std::string_view::npos || m.from.size() - blank - 1 <= 1;
        }
        case kNoMessageId:
            return !m.hasMessageId || m.messageId.find('@') == std::string_view::npos;
        case kEstMark:
            return Contains(m.received, "0600 (EST)");
        case kZoneMismatch: {
            const int a = ZoneHours(m.date), b = ZoneHours(m.received);
            if (a == 0 || b == 0) return false;
            return a - b > 3 || b - a > 3;
        }
        default:
            return false;
    }
}

}  // namespace

const HeuristicFeature* HeuristicTable() {
    static const Table table;
    return table.rows;
}

float ScoreMessageWith(std::string_view collectedText, const HeuristicFeature* rows, std::size_t rowCount) {
    if (rowCount < 2) return 0.5f;
    auto m = std::make_unique<MessageFeatures>();
    m->text = ToUpper(collectedText.substr(0, kCollectedTextWidth - 1));
    Parse(*m);
    // The product of the factors is summed as logarithms: a product of 140
    // factors could leave the float range, and inf/inf would be no number.
    double logOdds = 0.0;
    for (std::size_t i = 1; i < rowCount; ++i) {
        const float factor = Present(*m, rows[i]) ? rows[i].presentFactor : rows[i].absentFactor;
        if (factor > 0.0f) logOdds += std::log(static_cast<double>(factor));
        else logOdds -= 700.0;  // a zero factor
    }
    if (logOdds > 700.0) logOdds = 700.0;
    if (logOdds < -700.0) logOdds = -700.0;
    // x / (x + 1) with x = exp(logOdds).
    return static_cast<float>(1.0 / (1.0 + std::exp(-logOdds)));
}

float ScoreMessage(std::string_view collectedText) {
    return ScoreMessageWith(collectedText, HeuristicTable(), kHeuristicRows);
}

bool InHeuristicBand(int level, float p) {
    switch (level) {
        case 1: return p < 0.0001f;
        case 2: return 0.0001f <= p && p < 0.005f;
        case 3: return 0.005f <= p && p < 0.05f;
        case 4: return 0.05f <= p && p < 0.2f;
        case 5: return 0.2f <= p && p < 0.5f;
        case 6: return 0.5f <= p && p < 0.8f;
        case 7: return 0.8f <= p && p < 0.95f;
        case 8: return 0.95f <= p && p < 0.995f;
        case 9: return 0.995f <= p && p < 0.9999f;
        case 10: return p >= 0.9999f;
        default: return false;
    }
}

void RunHeuristicsTest(MessageContext& ctx, int testIndex) {
    TestDefinition& t = ctx.tests[static_cast<std::size_t>(testIndex)];
    // A probability of exactly 0 is computed again, as it always was.
    if (ctx.heuristicProbability <= 0.0f) ctx.heuristicProbability = ScoreMessage(ctx.collectedText.view());
    const float p = ctx.heuristicProbability;
    int level = ParseInt(t.parameter.view());
    if (level == 0) level = 9;
    LOG_JUNK(ctx, 100, "TEST: %d  heur=%f t[]domain=%s", level, static_cast<double>(p), t.parameter.c_str());
    if (!InHeuristicBand(level, p)) return;
    t.triggered = 1;
    t.resultText.format("Heuristic spam detection level %d [%f]", level, static_cast<double>(p));
}
