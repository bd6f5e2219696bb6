// global.CFG: settings, test definitions and default action lines.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "actions/action_codes.h"
#include "junkmail/junkmail.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "platform/settings_store.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

// Inside, a hop setting is one more than in the file; the largest number is
// kept as it is instead of wrapping round to a negative hop.
int HopIndex(int hop) { return hop < INT_MAX ? hop + 1 : hop; }

constexpr std::string_view kWhitelistKinds[] = {"from", "ip",      "anywhere", "to",   "todomain", "habeas",
                                       "revdns", "helo", "subject",  "auth", "local"};

// Action words that mark a line as an action for a test not (yet) defined.
constexpr std::string_view kUndefinedActionWords[] = {
    "ignore", "log",     "beep",  "copyfile", "copyto",  "warn",  "footer",
    "header", "subject", "attach", "mailbox", "alert",   "routeto", "hold",
    "bounceonlyifyoumust", "delete_recipient", "delete"};

// The precision of a "%.*s" format must be an int, and the views printed this way are slices of a
// line that need not end in a NUL.
int SV(std::string_view s) { return static_cast<int>(s.size()); }

bool IsOn(std::string_view word) { return EqualsNoCase(word, "ON"); }

// The rest of the line after the first `skip` words (the line is
// normalised, so words are separated by single blanks).
std::string_view RestAfterWords(std::string_view line, int skip) {
    // With skip 2, "WHITELIST from a b" gives "a b". A line with no text after the skipped words
    // gives an empty view, which callers treat as a missing value.
    std::size_t pos = 0;
    for (int i = 0; i < skip; ++i) {
        std::size_t blank = line.find(' ', pos);
        if (blank == std::string_view::npos) return {};
        pos = blank + 1;
    }
    return line.substr(pos);
}

// Printable characters and blanks from the start of s, at most limit.
std::string_view PrintablePrefix(std::string_view s, std::size_t limit) {
    // The first byte outside blank to '~' ends the text and is not skipped over: a tab or a
    // non-ASCII byte drops everything after it.
    std::size_t n = 0;
    while (n < s.size() && n < limit) {
        unsigned char c = static_cast<unsigned char>(s[n]);
        if (c < ' ' || c > '~') break;
        ++n;
    }
    return s.substr(0, n);
}

// The text between the first and the last double quote, or nothing.
bool QuotedText(std::string_view line, std::string_view& inner, std::string_view& after) {
    std::size_t first = line.find('"');
    if (first == std::string_view::npos) return false;
    std::size_t last = line.rfind('"');
    // Quotes in between stay part of the inner text. With a single quote on the line, first equals
    // last: inner is empty, after is what follows that quote, and the result is still true.
    inner = last > first ? line.substr(first + 1, last - first - 1) : std::string_view();
    after = line.substr(last + 1);
    return true;
}

// Tables released by finished messages, every slot fresh again and their
// memory kept: a message would otherwise allocate, and fault in, about 1.4 MB
// for its first 500 slots. Never more tables are kept than were in use at once.
struct SpareTables {
    std::vector<TestDefinition> tests;
    std::vector<int> globalActionCode;
    std::vector<ActionParamText> globalActionParam;
    std::vector<int> testActionCode;
    std::vector<ActionParamText> testActionParam;
};
// Bounds what an idle process holds on to: 64 sets at about 1.4 MB each are roughly 90 MB, more if
// messages had grown their tables past 500 slots.
constexpr std::size_t kMaxSpareTables = 64;
struct SparePool {
    std::mutex lock;
    std::vector<SpareTables> tables;
};
// Never destroyed: a worker may still give its tables back while the
// process ends.
SparePool& Spares() {
    // The initialisation of a function-local static is thread-safe, so workers may make the first
    // call at the same time.
    static SparePool* pool = new SparePool;
    return *pool;
}

// Exchanges the buffers without copying a slot. The same call serves both directions: taking a set
// out of the pool and handing one back to it. All five vectors must move together because they
// share one index.
void SwapTables(MessageContext& ctx, SpareTables& t) {
    ctx.tests.swap(t.tests);
    ctx.globalActionCode.swap(t.globalActionCode);
    ctx.globalActionParam.swap(t.globalActionParam);
    ctx.testActionCode.swap(t.testActionCode);
    ctx.testActionParam.swap(t.testActionParam);
}

// Gives the message a spare set of (empty) tables when it has none.
void TakeSpareTables(MessageContext& ctx) {
    // Capacity, not size, tells whether the message already owns memory; without this test a
    // growing message would swap its filled tables for a spare set and lose its tests.
    if (ctx.tests.capacity() != 0) return;
    SparePool& pool = Spares();
    std::lock_guard<std::mutex> lock(pool.lock);
    if (pool.tables.empty()) return;
    SwapTables(ctx, pool.tables.back());
    pool.tables.pop_back();
}

// All five vectors get the same length, so an index below testSlots is valid in each. Growing may
// move the storage: references into the tables must not be used after this call.
void GrowTables(MessageContext& ctx, int slots) {
    TakeSpareTables(ctx);
    // New slots are fresh (default test, IGNORE, empty parameter), whether
    // they are made now or kept from an earlier message; a kept table larger
    // than the slots asked for is cut down to them.
    ctx.tests.resize(static_cast<std::size_t>(slots));
    // The fill value reaches only slots that resize appends. Existing slots keep their actions
    // when a message grows its tables, and slots from the pool must already hold kActionIgnore.
    ctx.globalActionCode.resize(static_cast<std::size_t>(slots), kActionIgnore);
    ctx.globalActionParam.resize(static_cast<std::size_t>(slots));
    ctx.testActionCode.resize(static_cast<std::size_t>(slots), kActionIgnore);
    ctx.testActionParam.resize(static_cast<std::size_t>(slots));
    ctx.testSlots = slots;
}

// LOGFILE's value as a path: below the program's folder unless it is
// absolute, "####" (or "########") replaced by the date.
std::string JunkLogPathOf(std::string_view value) {
    std::string path(value);
    if (path.find(':') == std::string::npos && (path.empty() || path[0] != kPathSeparator)) {
        path = JoinPath(Globals().installDir.view(), path);
    }
    std::size_t hashes = path.find("####");
    if (hashes != std::string::npos) {
        LocalTime t = GetLocalTime();
        std::size_t end = hashes + 4;
        int extra = 0;
        while (end < path.size() && path[end] == '#' && extra < 4) {
            ++end;
            ++extra;
        }
        std::string date = extra ? FormatString("%-2.2d%-2.2d%-2.2d", t.month, t.day, t.year)
                                 : FormatString("%-2.2d%-2.2d", t.month, t.day);
        path.replace(hashes, end - hashes, date);
    }
    return path;
}

void SetJunkLogPath(const std::string& path) {
    GlobalLockHolder lock;
    Globals().junkLogPath = path;
}

void SetLogFile(MessageContext& ctx, std::string_view value) {
    const std::string path = JunkLogPathOf(value);
    SetJunkLogPath(path);
    LOG_JUNK(ctx, 100, "Setting Junkmail log file to %s.", path.c_str());
    PrintDiagnostic("           Log File: %s - Path is %s.\n\n", path.c_str(),
                    IsLogFolderValid(path) ? "Valid" : "** Invalid **");
}

// LOGLEVEL's word as a level; an unknown word is the high level.
int JunkLogLevelOf(std::string_view value) {
    const int level = LogLevelOfWord(value);
    return level >= 0 ? level : 50;
}

void SetLogLevel(MessageContext& ctx, std::string_view value) {
    // A negative result means the word is not a known level; the message then falls back to level
    // 50 instead of keeping its earlier one.
    const int level = LogLevelOfWord(value);
    if (level >= 0) {
        ctx.junkLogLevel = level;
        const std::string word = ToUpper(value);
        LOG_JUNK(ctx, 20, "Log Level set to %s", word.c_str());
        return;
    }
    ctx.junkLogLevel = 50;
    LOG_JUNK(ctx, 20, "Warning: Log Level in CFG file invalid; setting to high level.");
}

void AddWhitelist(MessageContext& ctx, std::string_view line, std::string_view kindWord) {
    int kind = 0;
    for (int i = 0; i < 11; ++i) {
        if (EqualsNoCase(kindWord, kWhitelistKinds[i])) kind = i + 1;
    }
    if (!kind) {
        LOG_JUNK(ctx, 20, "Invalid WHITELIST type: %.*s", SV(kindWord), kindWord.data());
        return;
    }
    if (ctx.whitelistCount >= kMaxWhitelists) {
        // The list keeps its first entries; later ones are dropped.
        LOG_JUNK(ctx, 20, kWhitelistsFullLog);
        return;
    }
    WhitelistEntry& e = ctx.whitelists[ctx.whitelistCount++];
    e = WhitelistEntry{};
    e.kind = kind;
    e.kindWord = kindWord;
    e.value = PrintablePrefix(RestAfterWords(line, 2), 64);
    LOG_JUNK(ctx, 100, "CFG: Whitelisting %s %s.", e.kindWord.c_str(), e.value.c_str());
    if (ctx.whitelistCount == kMaxWhitelists) {
        LOG_JUNK(ctx, 20, kWhitelistsFullLog);
    }
}

void AddExtraHeader(MessageContext& ctx, FixedText<kHeaderLinesWidth>& block, std::string_view line, const char* keyword) {
    std::string_view text = SkipBlanks(RestAfterWords(line, 1));
    if (text.find(':') == std::string_view::npos) {
        LOG_JUNK(ctx, 20, "Invalid %s: %.*s", keyword, SV(text), text.data());
        return;
    }
    if (block.size() + text.size() + 2 > block.capacity()) {
        LOG_JUNK(ctx, 20, kHeaderBlockFullLog, keyword, SV(text), text.data());
        return;
    }
    block.append(text);
    block.append("\r\n");
}

// Handles the line when its first word is a setting keyword; false otherwise.
bool ApplySetting(MessageContext& ctx, std::string_view line, const std::string_view* w, std::size_t n) {
    const std::string_view key = w[0];
    const bool two = n == 2;
    const std::string_view value = n > 1 ? w[1] : std::string_view();
    JunkGlobals& g = Globals();
    auto flagOn = [&](int& flag, const char* text) {
        if (two && IsOn(value)) {
            flag = 1;
            if (text) LOG_JUNK(ctx, 100, "%s", text);
        }
    };
    auto globalOn = [&](int& flag, const char* text) {
        if (two && IsOn(value)) {
            flag = 1;
            if (text) LOG_JUNK(ctx, 100, "%s", text);
        }
    };

    if (EqualsNoCase(key, "LOGFILE")) {
        if (two) SetLogFile(ctx, value);
    } else if (EqualsNoCase(key, "LOGLEVEL")) {
        if (two) SetLogLevel(ctx, value);
    } else if (EqualsNoCase(key, "HOP")) {
        if (two) {
            int hop = ParseInt(value);
            ctx.hopLow = ctx.hopHigh = HopIndex(hop);
            LOG_JUNK(ctx, 100, "CFG: Set hop to %d.", hop);
        }
    } else if (EqualsNoCase(key, "HOPHIGH")) {
        if (two) {
            int hop = ParseInt(value);
            ctx.hopHigh = HopIndex(hop);
            LOG_JUNK(ctx, 100, "CFG: Set hophigh to %d", hop);
        }
    } else if (EqualsNoCase(key, "COPYFILEACTIONWITHHEADERS")) {
        if (n >= 2 && IsOn(value)) {
            ctx.copyFileWithHeaders = 1;
            LOG_JUNK(ctx, 100, "COPYFILEACTIONWITHHEADERS turned ON");
        }
    } else if (EqualsNoCase(key, "DNS")) {
        if (two) {
            ctx.junkFlags.dnsServer = value;
            LOG_JUNK(ctx, 100, "DNS: Set DNS server to %.120s", std::string(value).c_str());
        }
    } else if (EqualsNoCase(key, "ACTIONSONCOPYALL")) {
        flagOn(ctx.actionsOnCopyAll, "ACTIONSONCOPYALL: Set to ON");
    } else if (EqualsNoCase(key, "STOPPROCESSINGONFIRSTDELETE")) {
        flagOn(ctx.stopOnFirstDelete, "STOPPROCESSINGONFIRSTDELETE: Set to ON");
    } else if (EqualsNoCase(key, "NOACTIONSONCOPYALLWHENWHITELISTED")) {
        flagOn(ctx.noActionsOnCopyAllWhenWhitelisted, "NOACTIONSONCOPYALLWHENWHITELISTED: Set to ON");
    } else if (EqualsNoCase(key, "LOG_OK")) {
        if (two && EqualsNoCase(value, "NONE")) {
            ctx.logJunkOn = 0;
            LOG_JUNK(ctx, 100, "CFG: Setting LOG_OK level to %.*s", SV(value), value.data());
        }
    } else if (EqualsNoCase(key, "IPBYPASS")) {
        if (n >= 2) {
            if (ctx.ipBypassCount >= kMaxIpBypass) {
                LOG_JUNK(ctx, 100, kIpBypassFullLog);
            } else {
                FixedText<kIpRangeWidth>& entry = ctx.ipBypass[ctx.ipBypassCount++];
                entry = value;
                LOG_JUNK(ctx, 100, "CFG: Bypassing IP %s.", entry.c_str());
            }
        }
    } else if (EqualsNoCase(key, "MINWEIGHTZERO")) {
        globalOn(ctx.junkFlags.minWeightZero, "CFG: Setting MINWEIGHTZERO to ON");
    } else if (EqualsNoCase(key, "OUTBOUNDSCANNINGSPAM") || EqualsNoCase(key, "INBOUNDSCANNINGSPAM")) {
        const bool out = EqualsNoCase(key, "OUTBOUNDSCANNINGSPAM");
        const int bit = out ? kScanOutgoing : kScanIncoming;
        if (two && IsOn(value)) {
            ctx.scanFlags |= bit;
            LOG_JUNK(ctx, 100, "CFG: Setting %s to ON", out ? "OUTBOUNDSCANNINGSPAM" : "INBOUNDSCANNINGSPAM");
        } else if (two && EqualsNoCase(value, "OFF")) {
            ctx.scanFlags &= ~bit;
            LOG_JUNK(ctx, 100, "CFG: Setting %s to OFF", out ? "OUTBOUNDSCANNINGSPAM" : "INBOUNDSCANNINGSPAM");
        }
    } else if (EqualsNoCase(key, "WHITELIST")) {
        if (n >= 2) AddWhitelist(ctx, line, value);
    } else if (EqualsNoCase(key, "XSENDER")) {
        if (two && IsOn(value)) {
            ctx.xHeaderFlags |= kXSender;
            LOG_JUNK(ctx, 100, "CFG: Setting XSENDER to ON");
        }
    } else if (EqualsNoCase(key, "XSPOOLNAME")) {
        if (two && IsOn(value)) {
            ctx.xHeaderFlags |= kXSpoolName;
            LOG_JUNK(ctx, 100, "CFG: Setting XSPOOLNAME to ON");
        }
    } else if (EqualsNoCase(key, "XWHITELIST")) {
        if (two && IsOn(value)) {
            ctx.xHeaderFlags |= kXWhitelist;
            LOG_JUNK(ctx, 100, "CFG: Setting XWHITELIST to ON");
        }
    } else if (EqualsNoCase(key, "XINHEADER")) {
        AddExtraHeader(ctx, ctx.xInHeader, line, "XINHEADER");
    } else if (EqualsNoCase(key, "XOUTHEADER")) {
        AddExtraHeader(ctx, ctx.xOutHeader, line, "XOUTHEADER");
    } else if (EqualsNoCase(key, "SMDOMAINFWD")) {
        if (two && EqualsNoCase(value, "INCOMING")) ctx.smDomainFwdIncoming = 1;
    } else if (StartsWithNoCase(key, "SWITCHRECIP")) {
        flagOn(ctx.switchRecip, nullptr);
    } else if (EqualsNoCase(key, "AUTOWHITELIST")) {
        flagOn(ctx.autoWhitelist, "Setting AUTOWHITELIST to ON");
    } else if (EqualsNoCase(key, "DAISYCHAIN")) {
        if (two) {
            {
                GlobalLockHolder lock;
                g.daisyChain = value;
            }
            LOG_JUNK(ctx, 100, "Setting daisychain to %.*s.", SV(value), value.data());
        }
    } else if (EqualsNoCase(key, "LOOSENSPAMHEADERS")) {
        globalOn(ctx.junkFlags.loosenSpamHeaders, nullptr);
    } else if (EqualsNoCase(key, "DECODE")) {
        if (two && EqualsNoCase(value, "OFF")) ctx.junkFlags.decodeSubjects = 0;
    } else if (EqualsNoCase(key, "SPAMID")) {
        flagOn(ctx.spamId, nullptr);
    } else if (EqualsNoCase(key, "DOSENDERACTIONS")) {
        globalOn(ctx.junkFlags.doSenderActions, "DOSENDERACTIONS ON");
    } else if (EqualsNoCase(key, "PREWHITELIST")) {
        globalOn(ctx.junkFlags.preWhitelist, nullptr);
    } else if (EqualsNoCase(key, "HIDETESTS")) {
        if (n >= 2) ctx.hideTests = SkipBlanks(RestAfterWords(line, 1));
    } else if (EqualsNoCase(key, "DOMAINWHITELISTS")) {
        globalOn(ctx.junkFlags.domainWhitelists, nullptr);
    } else if (EqualsNoCase(key, "EVENTLOG")) {
        if (two && IsOn(value)) {
            Globals().eventLogOn = 1;
            // The source key goes where the event log looks for sources, beside
            // the service's own; a key elsewhere would never be read.
            constexpr std::string_view kJunkEventKey =
                "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\BrellumJunkMail";
            SettingsStore store;
            if (!store.KeyExists(kJunkEventKey)) store.CreateKey(kJunkEventKey);
            if (!ctx.eventText) ctx.eventText = std::make_unique<FixedText<kEventTextWidth>>();
        }
    } else {
        return false;
    }
    return true;
}

void SetDefaultAction(MessageContext& ctx, int index, std::string_view line, const std::string_view* w,
                      std::size_t n) {
    const std::string_view word = n > 1 ? w[1] : std::string_view();
    const bool known = LookUpActionWord(word) >= 0;
    int code = ParseActionWord(ctx, word);
    if (!known) LOG_JUNK(ctx, 20, "%.*s", SV(line), line.data());
    ActionParamText& param = ctx.globalActionParam[static_cast<std::size_t>(index)];
    const std::string_view rest = RestAfterWords(line, 2);
    auto restUpTo = [&](std::size_t limit) { return PrintablePrefix(rest, limit); };

    switch (code) {
        case kActionBeep:
            param = n > 2 ? w[2] : std::string_view();
            break;
        case kActionPopup:
            param.clear();
            break;
        case kActionCopyTo:
        case kActionMailbox:
        case kActionRouteTo:
            if (!restUpTo(kDefaultAddressParamLimit).empty()) param = restUpTo(kDefaultAddressParamLimit);
            break;
        case kActionWarn:
            param = restUpTo(kDefaultTextParamLimit).empty() ? std::string_view("X-RBL-Warning: %TESTNAME%: %WARNING%")
                                                              : restUpTo(kDefaultTextParamLimit);
            break;
        case kActionFooter:
        case kActionHeader:
            param = restUpTo(kDefaultTextParamLimit).empty()
                        ? std::string_view("[X-RBL-Warning: %TESTNAME%: %WARNING%]")
                        : restUpTo(kDefaultTextParamLimit);
            break;
        case kActionSubject:
            param = restUpTo(kDefaultSubjectParamLimit).empty() ? std::string_view("SPAM: ") : restUpTo(kDefaultSubjectParamLimit);
            break;
        case kActionCopyFile:
            param = restUpTo(kDefaultTextParamLimit);
            if (!param.empty() && param.back() != kPathSeparator) param.append(kPathSeparator);
            break;
        case kActionHold:
            param = ExpandDate(restUpTo(kDefaultHoldParamLimit));
            break;
        case kActionDeleteRecipient:
            code = kActionIgnore;
            LOG_JUNK(ctx, 100,
                     "ERROR ** DELETE_RECIPIENT action for test [%s] in global.CFG is not allowed. This is per "
                     "user/domain setting. The action is set to IGNORE ",
                     ctx.tests[static_cast<std::size_t>(index)].name.c_str());
            break;
        default:
            break;
    }
    ctx.globalActionCode[static_cast<std::size_t>(index)] = code;
}

void DefineTest(MessageContext& ctx, std::string_view line, const std::string_view* w, std::size_t n) {
    if (ctx.testSlots == 0) GrowTables(ctx, kTestTableStep);
    if (ctx.testCount >= kTestCountSanityLimit) {
        // A longer file keeps its first tests: one more would be taken for a
        // corrupted table, and the message would lose every test it has.
        if (!ctx.testsFullLogged) LOG_JUNK(ctx, 20, kTestsFullLog, kTestCountSanityLimit);
        ctx.testsFullLogged = true;
        return;
    }
    TestDefinition& t = ctx.tests[static_cast<std::size_t>(ctx.testCount)];
    t = TestDefinition{};
    if (w[0].size() > t.name.capacity()) {
        LOG_JUNK(ctx, 20, kTestNameCutLog, SV(w[0]), w[0].data(),
                 static_cast<int>(t.name.capacity()));
    }
    t.name = w[0];
    t.testType = n > 1 ? w[1] : std::string_view();
    const std::string_view type = t.testType.view();
    std::string_view inner, after;

    if (EqualsNoCase(type, "external") || EqualsNoCase(type, "externalplus")) {
        t.secondParameter = n > 2 ? w[2] : std::string_view();
        if (QuotedText(line, inner, after)) {
            t.parameter = inner.substr(0, inner.size() > kTestCommandLimit ? kTestCommandCut : inner.size());
            std::string_view nums[2];
            std::size_t k = SplitWords(TrimBlanks(after), nums, 2);
            t.weight = k > 0 ? ParseInt(nums[0]) : 0;
            t.antiWeight = k > 1 ? ParseInt(nums[1]) : 0;
            LOG_JUNK(ctx, 100, "External test weighting set to %d (antiweight %d)", t.weight, t.antiWeight);
        }
    } else if (EqualsNoCase(type, "bitmask")) {
        if (QuotedText(line, inner, after)) t.parameter = inner.substr(0, inner.size() > kTestCommandLimit ? kTestCommandCut : inner.size());
        LOG_JUNK(ctx, 100, "Bitmask command line is %s", t.parameter.c_str());
        t.secondParameter = n > 2 ? w[2] : std::string_view();
        if (n > 4) t.weight = ParseInt(w[4]);
        if (n > 5) t.antiWeight = ParseInt(w[5]);
        if (n > 2 && ParseInt(w[2]) != 0) {
            LOG_JUNK(ctx, 100, "Bitmask test %s weighting set to %d (antiweight %d)", t.name.c_str(), t.weight,
                     t.antiWeight);
        } else {
            LOG_JUNK(ctx, 100, "Bitmask master test %s defined", t.name.c_str());
        }
    } else if (EqualsNoCase(type, "NOHIT")) {
        t.parameter = n > 2 ? w[2] : std::string_view();
        t.secondParameter = n > 3 ? w[3] : std::string_view();
    } else {
        if (n > 2) t.parameter = w[2].substr(0, kTestWordParamLimit);
        t.secondParameter = n > 3 ? w[3] : std::string_view();
        t.weight = n > 4 ? ParseInt(w[4]) : 0;
        t.antiWeight = n > 5 ? ParseInt(w[5]) : 0;
    }
    const std::size_t i = static_cast<std::size_t>(ctx.testCount);
    ctx.globalActionCode[i] = kActionIgnore;
    ctx.globalActionParam[i].clear();
    ctx.testActionCode[i] = kActionIgnore;
    ctx.testActionParam[i].clear();
    ++ctx.testCount;
    if (ctx.testCount >= ctx.testSlots) {
        const int old = ctx.testSlots;
        GrowTables(ctx, old + kTestTableStep);
        LOG_JUNK(ctx, 100, "Maximum number of tests (%d) reached; reallocating to %d", old, ctx.testSlots);
    }
}

void ResetConfiguration(MessageContext& ctx) {
    // Must come first, while testCount still tells how many slots have to be cleared. The
    // process-wide switches in junkFlags are not touched here; LoadJunkMailConfiguration resets
    // them once the file is open.
    ReleaseJunkMailTables(ctx);
    // 1 inside is hop 0 in the file, see HopIndex.
    ctx.hopLow = ctx.hopHigh = 1;
    ctx.whitelistCount = 0;
    ctx.ipBypassCount = 0;
    ctx.xInHeader.clear();
    ctx.xOutHeader.clear();
    ctx.hideTests.clear();
    ctx.scanFlags = kScanOutgoing | kScanIncoming;
    ctx.xHeaderFlags = 0;
    ctx.copyFileWithHeaders = ctx.actionsOnCopyAll = ctx.stopOnFirstDelete = 0;
    ctx.noActionsOnCopyAllWhenWhitelisted = ctx.switchRecip = ctx.smDomainFwdIncoming = 0;
    ctx.autoWhitelist = ctx.spamId = 0;
}

}  // namespace

void ReleaseJunkMailTables(MessageContext& ctx) {
    if (ctx.tests.capacity() != 0) {
        // Only the slots a message used are made fresh again (the slot after
        // the last test too); the others never left their fresh state.
        const std::size_t used = std::min(ctx.tests.size(), static_cast<std::size_t>(ctx.testCount) + 1);
        for (std::size_t k = 0; k < used; ++k) {
            ctx.tests[k] = TestDefinition{};
            ctx.globalActionCode[k] = kActionIgnore;
            ctx.globalActionParam[k].clear();
            ctx.testActionCode[k] = kActionIgnore;
            ctx.testActionParam[k].clear();
        }
        SpareTables t;
        SwapTables(ctx, t);
        SparePool& pool = Spares();
        std::lock_guard<std::mutex> lock(pool.lock);
        if (pool.tables.size() < kMaxSpareTables) pool.tables.push_back(std::move(t));
    }
    ctx.testCount = 0;
    ctx.testSlots = 0;
    ctx.testsFullLogged = false;
}

// Compares without regard to case and returns the first match in file order, or -1 when no defined
// test has the name.
int FindTestByName(const MessageContext& ctx, std::string_view name) {
    for (int i = 0; i < ctx.testCount; ++i) {
        if (EqualsNoCase(ctx.tests[static_cast<std::size_t>(i)].name.view(), name)) return i;
    }
    return -1;
}

// Returns a copy made under the lock, because another worker may be replacing the text at the same
// moment.
std::string JunkDnsServer() {
    GlobalLockHolder lock;
    return Globals().junkDnsServer.str();
}

void ParseJunkMailLine(MessageContext& ctx, std::string_view line) {
    std::string_view w[6];
    std::size_t n = SplitWords(line, w, 6);
    if (n == 0) return;
    if (ctx.testSlots == 0) GrowTables(ctx, kTestTableStep);
    if (ApplySetting(ctx, line, w, n)) return;
    int index = FindTestByName(ctx, w[0]);
    if (index >= 0) {
        SetDefaultAction(ctx, index, line, w, n);
        return;
    }
    if (n > 1) {
        for (std::string_view a : kUndefinedActionWords) {
            if (EqualsNoCase(w[1], a)) return;
        }
    }
    DefineTest(ctx, line, w, n);
}

int LoadJunkMailConfiguration(MessageContext& ctx) {
    FixedText<kJunkDnsServerWidth> mailServerDns;
    {
        GlobalLockHolder lock;
        mailServerDns = Globals().dnsServer.view();
    }
    ResetConfiguration(ctx);
    std::string path = JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), "global.CFG");
    File file;
    if (!file.Open(path, FileMode::ReadSettings)) {
        ctx.enabledFilters &= ~kFilterJunkMail;
        {
            GlobalLockHolder lock;
            Globals().junkDnsServer = mailServerDns.view();
        }
        PrintDiagnostic("JunkMail:  Not installed (no %s file).\n\n", path.c_str());
        return 0;
    }
    PrintDiagnostic("JunkMail:  Config file found (%s).\n", path.c_str());
    GrowTables(ctx, kTestTableStep);
    ctx.junkFlags = JunkProcessFlags();
    // Published with the other switches once the whole file is read: another
    // worker's lookups never see the mail server's server in between.
    ctx.junkFlags.dnsServer = mailServerDns.view();
    LineReader reader(&file);
    FixedText<kConfigLineLimit + 1> line;
    while (reader.ReadLine(line)) {
        NormalizeConfigLine(line.data());
        line.sync();
        if (line.empty()) continue;
        ParseJunkMailLine(ctx, line.view());
    }
    PublishJunkProcessFlags(ctx.junkFlags);
    return 1;
}

int ReadJunkMailLogSettings(MessageContext& ctx) {
    File file;
    if (!file.Open(JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), "global.CFG"),
                   FileMode::ReadSettings))
        return 0;
    LineReader reader(&file);
    FixedText<kConfigLineLimit + 1> line;
    while (reader.ReadLine(line)) {
        NormalizeConfigLine(line.data());
        line.sync();
        std::string_view w[3];
        // As the full read takes them: a keyword and exactly one value.
        if (SplitWords(line.view(), w, 3) != 2) continue;
        if (EqualsNoCase(w[0], "LOGFILE")) SetJunkLogPath(JunkLogPathOf(w[1]));
        else if (EqualsNoCase(w[0], "LOGLEVEL")) ctx.junkLogLevel = JunkLogLevelOf(w[1]);
    }
    return 1;
}

// The numbers are atomics and are stored one by one without the lock; only the DNS server text
// needs it. An empty server name leaves the published one unchanged.
void PublishJunkProcessFlags(const JunkProcessFlags& f) {
    JunkGlobals& g = Globals();
    g.minWeightZero = f.minWeightZero;
    g.loosenSpamHeaders = f.loosenSpamHeaders;
    g.decodeSubjects = f.decodeSubjects;
    g.doSenderActions = f.doSenderActions;
    g.preWhitelist = f.preWhitelist;
    g.domainWhitelists = f.domainWhitelists;
    if (!f.dnsServer.empty()) {
        GlobalLockHolder lock;
        g.junkDnsServer = f.dnsServer.view();
    }
}

// Puts the built-in values back into the lookup waits, the budgets and the run time of external
// programs. The switches, the DNS server and regexCacheOn keep their values.
void ResetJunkMailLookupSettings() {
    JunkGlobals& g = Globals();
    g.blocklistWait = kBlocklistWaitSeconds;
    g.blocklistTextWait = kBlocklistTextWaitSeconds;
    g.dnsblBudget = kDnsblBudgetSeconds;
    g.builtinWait = kBuiltinWaitSeconds;
    g.builtinTextWait = kBuiltinTextWaitSeconds;
    g.reverseWait = kReverseWaitSeconds;
    g.reverseRetryWait = kReverseRetryWaitSeconds;
    g.mxWait = kMxWaitSeconds;
    g.mxTextWait = kMxTextWaitSeconds;
    g.spfWait = kSpfWaitSeconds;
    g.spfRecordWait = kSpfRecordWaitSeconds;
    g.spfBudget = kSpfBudgetSeconds;
    g.externalTimeout = kExternalProgramSeconds;
}
