// Filter files: operator-written rules over parts of the message, with the
// decoded subject and the decoded and tag-free body copies they also see.
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(BRELLUM_HAVE_PCRE2)
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

#include "junkmail/junkmail.h"
#include "junkmail/regex_literals.h"
#include "junkmail/test_families.h"
#include "mailserver/mailserver.h"
#include "platform/file.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

constexpr std::string_view kNeverPattern = "THIS_STRING_SHOULD_NEVER_BE_IN_AN_EMAIL_OR_IT_WILL_BE_MARKED_AS_SPAM";
constexpr int kDefaultMax = 99999999;
constexpr int kDefaultMin = -99999999;

// The length as an int, the type that the "%.*s" precision in the log calls has to have; the views
// are not null-terminated.
int SV(std::string_view s) { return static_cast<int>(s.size()); }

// Gives -1 for a character outside the alphabet, which Feed skips. '=' would be -1 too, but Feed
// handles it before asking.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Gives -1 for anything but a hex digit, so DecodeSubject can test both digits before it decodes a
// pair.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// base64 across several calls (one body line at a time).
struct Base64Decoder {
    // The bits received but not yet written out. Between characters held is 0, 2, 4 or 6, so acc
    // never has a complete byte waiting.
    std::uint32_t acc = 0;
    int held = 0;
    // Appends to out and stops once out as a whole has limit bytes, counting what was there before
    // the call. State stays in the struct, so a group of four characters may be split between two
    // calls.
    void Feed(std::string_view in, std::string& out, std::size_t limit) {
        for (char c : in) {
            if (out.size() >= limit) return;
            if (c == '=') {
                // Padding ends a group: the leftover bits are dropped, so encoded text that
                // follows starts on a fresh byte.
                acc = 0;
                held = 0;
                continue;
            }
            int v = Base64Value(c);
            if (v < 0) continue;
            // For "TW": 'T' is 19 and leaves 6 bits held. 'W' is 22, acc becomes 19 * 64 + 22 =
            // 1238 with 12 bits, 1238 >> 4 = 77 is written as 'M', and the low 4 bits (6) wait for
            // the next character.
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
            held += 6;
            if (held >= 8) {
                held -= 8;
                out.push_back(static_cast<char>((acc >> held) & 0xFF));
                acc &= (1u << held) - 1;
            }
        }
    }
};

// Tables keyed by a text, looked up by a view of one.
struct PatternHash {
    using is_transparent = void;
    // Together with is_transparent and std::equal_to<> this lets find() take a string_view, so a
    // lookup does not build a std::string. Stored keys hash the same way because they convert to a
    // view.
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Where the pieces of the tag-free body copy start (offsets in the filter
// text), kept for the index of a text that holds both the copy and what it
// was copied from. Valid while `generation` is the index generation and the
// filter text has `size` characters.
struct TagFreePieces {
    unsigned generation = 0;
    std::size_t size = 0;
    std::size_t source = 0, copy = 0;  // where what was copied starts, and the copy
    std::vector<std::uint32_t> starts;
};
thread_local TagFreePieces tagFreePieces;

enum class Location : unsigned char {
    Subject, Helo, Body, Anywhere, Headers, MailFrom, RemoteIp, RevDns, Country, Countries, AllRecips,
    TestsFailed, Unknown
};

#if defined(BRELLUM_HAVE_PCRE2)
// A compiled expression and the index questions for the texts every match
// of it contains.
struct CompiledRule {
    pcre2_code* code = nullptr;
    IndexProbe probe;
    // Where a match can start, for an expression the library finds no
    // first character for (its own search then tries every place).
    StartWindow window;
    // With a window: the expression compiled to match only where a search
    // begins, tried at each place a start text starts.
    pcre2_code* anchored = nullptr;
    CompiledRule() = default;
    CompiledRule(const CompiledRule&) = delete;
    CompiledRule& operator=(const CompiledRule&) = delete;
    ~CompiledRule() {
        if (code) pcre2_code_free(code);
        if (anchored) pcre2_code_free(anchored);
    }
};
using CodePtr = std::shared_ptr<CompiledRule>;

// Compiled expressions by pattern text: the compiled form depends on the
// text alone, so an edited filter file takes effect with the next message.
// Every rule of every message looks its expression up here, from all workers
// at once: a hashed table, read under a shared lock.
using CodeTable = std::unordered_map<std::string, CodePtr, PatternHash, std::equal_to<>>;
struct RegexCache {
    std::shared_mutex lock;
    CodeTable codes;
    // Raised whenever the table is emptied (under the lock).
    std::atomic<unsigned> generation{1};
};
// A function-local static is built on first use, and the language makes that safe when several
// workers arrive together.
RegexCache& Cache() {
    static RegexCache cache;
    return cache;
}

// Each worker thread keeps the expressions it looked up in the shared table:
// taking the shared lock for every rule of every message made all workers
// write the lock's cache line in turn. A table emptied since clears the
// thread's copy at its next lookup.
struct ThreadCodes {
    unsigned generation = 0;
    CodeTable codes;
};
thread_local ThreadCodes threadCodes;

void EmptySharedCodes() {
    Cache().codes.clear();
    Cache().generation.fetch_add(1);
}

// Limits and result storage for matching. A match writes its offsets into data, so two threads
// must not share one object. Either pointer may be null after a failed allocation; MatchRegex
// tests both before use.
struct MatchContext {
    pcre2_match_context* context = nullptr;
    pcre2_match_data* data = nullptr;
    MatchContext() {
        context = pcre2_match_context_create(nullptr);
        if (context) {
            pcre2_set_match_limit(context, kRegexMatchLimit);
            pcre2_set_depth_limit(context, kRegexDepthLimit);
        }
        // The 30 output integers of the rule language: ten pairs.
        data = pcre2_match_data_create(10, nullptr);
    }
    ~MatchContext() {
        if (data) pcre2_match_data_free(data);
        if (context) pcre2_match_context_free(context);
    }
};
// One object per thread, created at its first match and reused. The next match on the same thread
// overwrites the offsets, so they have to be read before then.
MatchContext& ThreadMatch() {
    thread_local MatchContext m;
    return m;
}

// Trigram indexes of the long texts the rules of one message run on (the
// body, the whole text, the headers), built on first use. A new filter run
// starts a new generation, so an index never outlives its message's text.
constexpr std::size_t kIndexMinSize = 512;
struct IndexSlot {
    const char* data = nullptr;
    std::size_t size = 0;
    unsigned generation = 0;
    TrigramIndex index;
};
constexpr int kIndexSlots = 3;
thread_local IndexSlot indexSlots[kIndexSlots];
thread_local unsigned indexGeneration = 1;
thread_local unsigned indexNext = 0;

const TrigramIndex* IndexFor(const MessageContext& ctx, std::string_view text);

// The SUBJECT text of a file run is short but asked by many rules: it has
// an index of its own, made anew for each run's text.
thread_local IndexSlot subjectSlot;
thread_local unsigned subjectGeneration = 1;
const TrigramIndex* IndexFor(const MessageContext& ctx, Location where, std::string_view text) {
    if (where != Location::Subject) return IndexFor(ctx, text);
    IndexSlot& s = subjectSlot;
    if (s.generation != subjectGeneration || s.data != text.data() || s.size != text.size()) {
        s.index.Build(text);
        s.data = text.data();
        s.size = text.size();
        s.generation = subjectGeneration;
    }
    return &s.index;
}

CodePtr Compile(MessageContext& ctx, std::string_view pattern) {
    const bool useCache = Globals().regexCacheOn.load() != 0;
    if (useCache) {
        const unsigned generation = Cache().generation.load();
        if (threadCodes.generation != generation) {
            threadCodes.codes.clear();
            threadCodes.generation = generation;
        }
        auto mine = threadCodes.codes.find(pattern);
        if (mine != threadCodes.codes.end()) return mine->second;
        std::shared_lock<std::shared_mutex> hold(Cache().lock);
        auto it = Cache().codes.find(pattern);
        if (it != Cache().codes.end()) {
            if (threadCodes.codes.size() >= kRegexCacheEntries) threadCodes.codes.clear();
            threadCodes.codes.emplace(std::string(pattern), it->second);
            return it->second;
        }
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error,
                                     &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        if (pcre2_get_error_message(error, message, sizeof message) < 0) message[0] = 0;
        LOG_JUNK(ctx, 40, "PCRE compile failed. Pattern: %.*s Offset: %d Error: %s", SV(pattern), pattern.data(),
                 static_cast<int>(offset), reinterpret_cast<const char*>(message));
        return nullptr;
    }
    CodePtr shared = std::make_shared<CompiledRule>();
    std::uint32_t firstType = 0;
    if (pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &firstType) == 0 && firstType == 0) {
        // Without a first character the library tries every place of the
        // text; with the places its start texts allow worked out here, it
        // is given just that window, and finds the same first match.
        std::vector<Factor> starts = StartLiterals(pattern);
        pcre2_code* limited = starts.empty() ? nullptr
                                             : pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                                             PCRE2_USE_OFFSET_LIMIT, &error, &offset, nullptr);
        if (limited) {
            pcre2_code_free(code);
            code = limited;
            shared->window = StartWindow(std::move(starts));
            shared->anchored = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                             PCRE2_ANCHORED, &error, &offset, nullptr);
            if (shared->anchored) pcre2_jit_compile(shared->anchored, PCRE2_JIT_COMPLETE);
        }
    }
    // Machine code for the match where the library has it: several times
    // faster on the long message texts, same results (a failed JIT compile
    // leaves the interpreter in use).
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    shared->code = code;
    shared->probe = IndexProbe(RequiredLiterals(pattern));
    if (useCache) {
        std::unique_lock<std::shared_mutex> hold(Cache().lock);
        if (Cache().codes.size() >= kRegexCacheEntries) EmptySharedCodes();
        Cache().codes.emplace(std::string(pattern), shared);
    }
    return shared;
}
#endif

#if defined(BRELLUM_HAVE_PCRE2)
// Places an expression with a window is tried at one by one before one
// search takes the rest.
constexpr int kAnchoredTries = 32;

// 1: a hit, with the matched part; 0: no hit.
int MatchRegex(MessageContext& ctx, const CompiledRule& code, std::string_view pattern, Location where,
               std::string_view text, int lineNo, std::string_view& matched) {
    MatchContext& m = ThreadMatch();
    if (!m.data || !m.context) return 0;
    // A text that lacks what every match needs cannot match.
    if (!code.probe.Empty()) {
        const TrigramIndex* index = IndexFor(ctx, where, text);
        if (index && !index->MayMatchProbe(code.probe)) return 0;
    }
    // The JIT's own small stack runs out before the interpreter's limits do:
    // the interpreter decides, under the usual match and depth limits.
    auto run = [&](const pcre2_code* c, std::size_t from) {
        int r = pcre2_match(c, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, m.data, m.context);
        if (r == PCRE2_ERROR_JIT_STACKLIMIT)
            r = pcre2_match(c, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, PCRE2_NO_JIT, m.data,
                            m.context);
        return r;
    };
    // No match starts before the first place a start text is or after the
    // last; none at all when there is no such place.
    std::size_t first = 0, last = PCRE2_UNSET;
    int rc = PCRE2_ERROR_NOMATCH;
    bool searched = false;
    if (!code.window.Empty()) {
        if (!code.window.FindFrom(text, 0, first)) return 0;
        // A search tries every place in turn, each under its own match
        // limits, and stops at the first that matches or fails otherwise:
        // tried at the places a start text starts, in order, the
        // expression gives the same result without the places between.
        // Where those places come thick, one search takes the rest.
        if (code.anchored) {
            pcre2_set_offset_limit(m.context, PCRE2_UNSET);
            for (int tries = 0; tries < kAnchoredTries; ++tries) {
                rc = run(code.anchored, first);
                if (rc != PCRE2_ERROR_NOMATCH) break;
                if (!code.window.FindFrom(text, first + 1, first)) {
                    searched = true;
                    break;
                }
            }
            searched = searched || rc != PCRE2_ERROR_NOMATCH;
        }
        if (!searched) last = code.window.LastFrom(text, first);
    }
    if (!searched) {
        pcre2_set_offset_limit(m.context, last);
        rc = run(code.code, first);
    }
    if (rc == PCRE2_ERROR_NOMATCH) return 0;
    if (rc < 0) {
        LOG_JUNK(ctx, 40, kRegexErrorLog, rc, lineNo, SV(pattern), pattern.data());
        return 0;
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.data);
    std::size_t start = ov[0], end = ov[1];
    if (start > text.size() || end > text.size() || end < start) start = end = 0;
    matched = text.substr(start, end - start);
    return 1;
}
#endif

// The message as received. The length is clamped to the buffer size, so the view stays inside
// headerBuf even when headerLength is larger.
std::string_view HeaderBufView(const MessageContext& ctx) {
    std::size_t n = ctx.headerLength < kHeaderBufSize ? ctx.headerLength : kHeaderBufSize;
    return std::string_view(ctx.headerBuf, n);
}

bool IsWordSpace(char c) { return c == ' ' || c == '\t'; }

// Splits off the next blank-separated field.
std::string_view NextField(std::string_view& rest) {
    // Leading blanks are skipped, then the field runs to the next blank or tab. rest is left at
    // that blank, and a line with nothing more gives an empty field.
    std::size_t i = 0;
    while (i < rest.size() && IsWordSpace(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !IsWordSpace(rest[i])) ++i;
    std::string_view field = rest.substr(start, i - start);
    rest.remove_prefix(i);
    return field;
}

struct FileState {
    int sum = 0;
    int maxWeight = kDefaultMax;
    int minWeight = kDefaultMin;
    int minWeightToFail = kDefaultMin;
    bool stopAtFirstHit = false;
    std::string lastCountryLog;
    std::string lastCountriesLog;
    // The SUBJECT text, made once a file run: nothing a rule does changes it.
    bool subjectReady = false;
    std::string subject;
};

enum class Command : unsigned char { None, End, StopAll, Whitelist };
enum class Setting : unsigned char { None, MaxWeight, MinWeight, MinWeightToFail, SkipIfWeight, StopAtFirstHit };
enum class MatchType : unsigned char {
    Pcre, Cidr, Contains, NotContains, StartsWith, EndsWith, NotEndsWith, Is, NotIs, IsBlank, Unknown
};

// A piece of a line: where it starts and how long it is.
struct Span {
    std::uint16_t at = 0, size = 0;
    std::string_view In(const char* line) const { return std::string_view(line + at, size); }
};

// What one line of a filter file says, worked out from its text alone and
// kept per worker thread: a line read again with the same text is not
// parsed again, and its expression is not looked up again.
struct RuleLine {
    std::string raw;  // the line as read, line end included
    bool skip = true;
    Span line, location, matchType, pattern;
    bool neverPattern = false;  // no pattern field: the never-matching one
    Setting setting = Setting::None;
    Command command = Command::None;
    Location where = Location::Unknown;
    MatchType type = MatchType::Unknown;
    int number = 0;  // the second field as a number
#if defined(BRELLUM_HAVE_PCRE2)
    CodePtr code;  // compiled on first use; never a failed compile
    // With a kept code: the first of its index questions, here beside the
    // line, so most rules are ruled out without reading the code's memory.
    static constexpr std::size_t kQuickRoom = 8;
    std::uint8_t quickCount = 0;
    std::uint32_t quick[kQuickRoom] = {};
#endif
};

Span SpanOf(std::string_view part, const char* base) {
    return {static_cast<std::uint16_t>(part.data() - base), static_cast<std::uint16_t>(part.size())};
}

// The value a keyword stands for in a table of keywords, compared without
// regard to case; `none` for a word not in it.
template <typename T, std::size_t N>
T KeywordValue(const std::pair<std::string_view, T> (&words)[N], std::string_view w, T none) {
    for (const auto& [word, value] : words)
        if (EqualsNoCase(w, word)) return value;
    return none;
}

constexpr std::pair<std::string_view, Setting> kSettings[] = {
    {"MAXWEIGHT", Setting::MaxWeight},       {"MINWEIGHT", Setting::MinWeight},
    {"MINWEIGHTTOFAIL", Setting::MinWeightToFail}, {"SKIPIFWEIGHT", Setting::SkipIfWeight},
    {"STOPATFIRSTHIT", Setting::StopAtFirstHit},
};
constexpr std::pair<std::string_view, Command> kCommands[] = {
    {"END", Command::End}, {"STOPALLTESTS", Command::StopAll}, {"WHITELIST", Command::Whitelist}};
constexpr std::pair<std::string_view, Location> kLocations[] = {
    {"SUBJECT", Location::Subject},     {"HELO", Location::Helo},           {"BODY", Location::Body},
    {"ANYWHERE", Location::Anywhere},   {"HEADERS", Location::Headers},     {"MAILFROM", Location::MailFrom},
    {"REMOTEIP", Location::RemoteIp},   {"REVDNS", Location::RevDns},       {"COUNTRY", Location::Country},
    {"COUNTRIES", Location::Countries}, {"ALLRECIPS", Location::AllRecips}, {"TESTSFAILED", Location::TestsFailed},
};
constexpr std::pair<std::string_view, MatchType> kMatchTypes[] = {
    {"PCRE", MatchType::Pcre},           {"CIDR", MatchType::Cidr},
    {"CONTAINS", MatchType::Contains},   {"NOTCONTAINS", MatchType::NotContains},
    {"STARTSWITH", MatchType::StartsWith}, {"ENDSWITH", MatchType::EndsWith},
    {"NOTENDSWITH", MatchType::NotEndsWith}, {"IS", MatchType::Is},
    {"NOTIS", MatchType::NotIs},         {"ISBLANK", MatchType::IsBlank},
};

void ParseRuleLine(std::string_view raw, RuleLine& r) {
    r = RuleLine();
    r.raw.assign(raw);
    const char* base = r.raw.data();
    std::string_view line = TrimLineEnd(std::string_view(r.raw));
    if (line.size() <= 6 || line[0] == '#') return;
    r.skip = false;
    std::string_view rest = line;
    r.line = SpanOf(line, base);
    const std::string_view location = NextField(rest);
    const std::string_view second = NextField(rest);
    const std::string_view matchType = NextField(rest);
    const std::string_view pattern = SkipBlanks(rest);
    r.location = SpanOf(location, base);
    r.matchType = SpanOf(matchType, base);
    r.pattern = SpanOf(pattern, base);
    r.neverPattern = pattern.empty();
    r.number = ParseInt(second);
    r.setting = KeywordValue(kSettings, location, Setting::None);
    if (r.setting == Setting::None) r.command = KeywordValue(kCommands, second, Command::None);
    r.where = KeywordValue(kLocations, location, Location::Unknown);
    r.type = KeywordValue(kMatchTypes, matchType, MatchType::Unknown);
}

// The parsed lines of each filter file a thread has read, by path. A line
// counts only while its text is the same as the one read now, so an edited
// file takes effect with the next message as before.
struct FileLines {
    std::vector<RuleLine> lines;
    // The version of the file (a text kept in memory by the settings reads)
    // whose lines were all read into `lines`, and how many there were: the
    // same version read again needs no line read or compared.
    std::shared_ptr<const std::string> text;
    bool complete = false;
    std::size_t count = 0;
#if defined(BRELLUM_HAVE_PCRE2)
    unsigned generation = 0;  // of the shared expression table the codes came from
#endif
};
constexpr std::size_t kKeptFilterFiles = 64;
thread_local std::unordered_map<std::string, FileLines, PatternHash, std::equal_to<>> threadFileLines;
#if defined(BRELLUM_HAVE_PCRE2)
// How many expressions the lines of this thread keep: at most as many as
// the expression tables hold, so a huge filter file keeps no more of them
// alive than before.
thread_local std::size_t threadLineCodes = 0;
void DropLineCode(RuleLine& r) {
    if (!r.code) return;
    r.code.reset();
    --threadLineCodes;
}
#endif

FileLines& LinesOf(std::string_view path) {
    auto it = threadFileLines.find(path);
    if (it != threadFileLines.end()) return it->second;
    if (threadFileLines.size() >= kKeptFilterFiles) {
        threadFileLines.clear();
#if defined(BRELLUM_HAVE_PCRE2)
        threadLineCodes = 0;
#endif
    }
    return threadFileLines.emplace(std::string(path), FileLines()).first->second;
}

// Adds up the tests triggered so far. The running filter counts with its starting weight if one of
// its earlier rules has hit; the sum it has gathered is not in there yet.
int FiredWeightSoFar(const MessageContext& ctx) {
    int sum = 0;
    for (int i = 0; i < ctx.testCount; ++i) {
        const TestDefinition& t = ctx.tests[static_cast<std::size_t>(i)];
        if (t.triggered) sum += t.weight;
    }
    return sum;
}

std::string AllRecipsText(const MessageContext& ctx) {
    std::string out;
    for (int i = 0; i < ctx.recipCount && i < kMaxRecips; ++i) {
        const RecipientEntry& r = ctx.recips[i];
        for (std::string_view a : {r.address.view(), r.resolvedAddress.view()}) {
            std::string piece(1, '<');
            piece.append(a).append(">, ");
            if (out.size() + piece.size() >= kFilterRecipsLimit) break;
            out += piece;
        }
    }
    if (out.size() >= 2) out.resize(out.size() - 2);
    return out;
}

// Each name is followed by a blank, also the last, so two failed tests give "A B ". IS and
// ENDSWITH rules compare with that trailing blank in place. The current filter's name appears too
// once one of its rules has hit.
std::string TestsFailedText(const MessageContext& ctx) {
    std::string out;
    for (int i = 0; i < ctx.testCount; ++i) {
        const TestDefinition& t = ctx.tests[static_cast<std::size_t>(i)];
        if (t.triggered) {
            out += t.name.view();
            out += ' ';
        }
    }
    return out;
}

std::string CountriesText(const MessageContext& ctx) {
    std::string out;
    for (const CountryRecord& r : ctx.countryHops) {
        // A hop whose country has no name is listed by its code.
        out += r.countryName.empty() ? std::string_view(r.code) : r.countryName.view();
        out += ' ';
    }
    return out;
}

// The text a location keyword names; false for an unknown keyword.
bool LocationText(MessageContext& ctx, const TestDefinition& t, Location where, std::string_view location,
                  std::string_view line, FileState& st, std::string& owned, std::string_view& text) {
    const std::string_view message = MessageText(ctx);
    const std::size_t body = MessageBodyStart(ctx);
    switch (where) {
        case Location::Subject:
            if (!st.subjectReady) {
                st.subjectReady = true;
#if defined(BRELLUM_HAVE_PCRE2)
                ++subjectGeneration;
#endif
                st.subject = ctx.subject.view();
                if (ctx.filterPrepared && ctx.decodedSubject.view() != ctx.subject.view()) {
                    st.subject += "  ";
                    st.subject += ctx.decodedSubject.view();
                }
            }
            text = st.subject;
            break;
        case Location::Helo: text = ctx.helo.view(); break;
        case Location::Body: text = message.substr(body < message.size() ? body : message.size()); break;
        case Location::Anywhere: text = message; break;
        case Location::Headers: text = message.substr(0, body < message.size() ? body : message.size()); break;
        case Location::MailFrom: text = ctx.sender.view(); break;
        case Location::RemoteIp: text = ctx.remoteIp.view(); break;
        case Location::RevDns: text = ctx.reverseDns.view(); break;
        case Location::Country: {
            CountryRecord r = LookupCountry(ctx, ctx.remoteIp.view());
            ctx.remoteCountry = r;
            owned = r.countryName.view();
            std::string logged = FormatString("%s|%s|%s|%d", r.countryName.c_str(), ctx.remoteIp.c_str(),
                                              r.networkText.c_str(), r.prefixLength);
            if (logged != st.lastCountryLog) {
                st.lastCountryLog = logged;
                LOG_JUNK(ctx, 40, "Checking country %s [%s %s/%d].", r.countryName.c_str(), ctx.remoteIp.c_str(),
                         r.networkText.c_str(), r.prefixLength);
            }
            text = owned;
            break;
        }
        case Location::Countries:
            owned = CountriesText(ctx);
            if (owned != st.lastCountriesLog) {
                st.lastCountriesLog = owned;
                LOG_JUNK(ctx, 40, "Checking countries:  %s.", owned.c_str());
            }
            text = owned;
            break;
        case Location::AllRecips:
            owned = AllRecipsText(ctx);
            text = owned;
            break;
        case Location::TestsFailed:
            owned = TestsFailedText(ctx);
            LOG_JUNK(ctx, 40, "Checking TESTSFAILED:  %.500s.", owned.c_str());
            text = owned;
            break;
        case Location::Unknown:
            LOG_JUNK(ctx, 40, "WARNING: Unknown filter type %.500s. [%.*s] [%s]", std::string(location).c_str(),
                     SV(line), line.data(), t.parameter.c_str());
            text = {};
            return false;
    }
    return true;
}

bool EndsWithText(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && EndsWithNoCase(text, suffix);
}

#if defined(BRELLUM_HAVE_PCRE2)
// The compiled expression of a PCRE rule line: the one kept with the line,
// else from the tables (kept with the line when the tables are in use);
// `hold` owns one that is not kept. A kept one is used through a plain
// pointer: every worker counting its uses on the shared count of one
// object made their cores pass its cache line back and forth.
const CompiledRule* CodeOf(MessageContext& ctx, RuleLine& r, std::string_view pattern, bool useCache,
                           CodePtr& hold) {
    if (useCache && r.code) return r.code.get();
    hold = Compile(ctx, pattern);
    if (useCache && hold && threadLineCodes < kRegexCacheEntries) {
        r.code = hold;
        r.quickCount = static_cast<std::uint8_t>(hold->probe.FirstQuads(r.quick, RuleLine::kQuickRoom));
        ++threadLineCodes;
    }
    return hold.get();
}
#endif

// One rule line; true on a hit.
bool MatchRule(MessageContext& ctx, TestDefinition& t, RuleLine& r, std::string_view location,
               std::string_view pattern, std::string_view text, int lineNo, int weight, bool useCache) {
    if (r.type == MatchType::Pcre) {
#if defined(BRELLUM_HAVE_PCRE2)
        if (useCache && r.code && r.quickCount > 0) {
            const TrigramIndex* index = IndexFor(ctx, r.where, text);
            if (index && !index->MayHoldOne(r.quick, r.quickCount)) return false;
        }
        CodePtr hold;
        const CompiledRule* code = CodeOf(ctx, r, pattern, useCache, hold);
        std::string_view matched;
        if (!code || !MatchRegex(ctx, *code, pattern, r.where, text, lineNo, matched)) return false;
        std::string inner = FormatString("Triggered %s PCRE filter %s: %.*s", std::string(location).c_str(),
                                         t.name.c_str(), SV(matched), matched.data());
        LOG_JUNK(ctx, 40, " %s [weight -> %d] ", inner.c_str(), weight);
        return true;
#else
        (void)useCache;
        LOG_JUNK(ctx, 40, kRegexErrorLog, -1, lineNo, SV(pattern), pattern.data());
        return false;
#endif
    }
    if (r.type == MatchType::Cidr) {
        std::uint32_t network = 0, mask = 0, address = 0;
        int prefix = 0;
        if (ParseCidr(pattern, network, mask, prefix) != 1) return false;
        if (!ParseIpv4(text, address)) return false;
        if ((address & mask) != (network & mask)) return false;
        std::size_t at = FindText(text, pattern);
        std::string from = at == std::string_view::npos ? std::string("(null)") : std::string(text.substr(at));
        LOG_JUNK(ctx, 40, "Triggered %s CIDR filter %s on %s [weight->%d; %.30s].", std::string(location).c_str(),
                 t.name.c_str(), std::string(pattern).c_str(), weight, from.c_str());
        return true;
    }
    bool hit = false;
    const char* word = nullptr;
    switch (r.type) {
        case MatchType::Contains: hit = ContainsText(text, pattern), word = "CONTAINS"; break;
        case MatchType::NotContains: hit = !ContainsText(text, pattern), word = "NOTCONTAINS"; break;
        case MatchType::StartsWith: hit = StartsWithNoCase(text, pattern), word = "STARTSWITH"; break;
        case MatchType::EndsWith: hit = EndsWithText(text, pattern), word = "ENDSWITH"; break;
        case MatchType::NotEndsWith: hit = !EndsWithText(text, pattern), word = "!ENDSWITH"; break;
        case MatchType::Is: hit = EqualsNoCase(text, pattern), word = "IS"; break;
        case MatchType::NotIs: hit = !EqualsNoCase(text, pattern), word = "NOTIS"; break;
        case MatchType::IsBlank:
            if (!text.empty()) return false;
            LOG_JUNK(ctx, 40, "Triggered %s ISBLANK filter %s [weight->%d].", std::string(location).c_str(),
                     t.name.c_str(), weight);
            return true;
        default: return false;
    }
    if (hit) {
        LOG_JUNK(ctx, 40, "Triggered %s %s filter %s on %s [weight->%d].", std::string(location).c_str(), word,
                 t.name.c_str(), std::string(pattern).c_str(), weight);
    }
    return hit;
}

void RunOneFilterFile(MessageContext& ctx, int index) {
    TestDefinition& t = ctx.tests[static_cast<std::size_t>(index)];
    LOG_JUNK(ctx, 40, "Doing filter file %s.", t.parameter.c_str());
    File file;
    if (!file.Open(t.parameter.view(), FileMode::ReadSettings)) {
        LOG_JUNK(ctx, 20, "Could not load filter file %s.", t.parameter.c_str());
        return;
    }
    FileLines& kept = LinesOf(t.parameter.view());
#if defined(BRELLUM_HAVE_PCRE2)
    const bool useCache = Globals().regexCacheOn.load() != 0;
    // A shared table emptied since lets go of the codes kept with the lines.
    const unsigned generation = Cache().generation.load();
    if (kept.generation != generation) {
        for (RuleLine& r : kept.lines) DropLineCode(r);
        kept.generation = generation;
    }
#else
    const bool useCache = false;
#endif
    // The version read last time, read to its end: its lines are the kept ones.
    const std::shared_ptr<const std::string>& version = file.SettingsText();
    const bool known = version && kept.complete && kept.text == version && kept.count <= kept.lines.size();
    if (!known) {
        kept.text = version;
        kept.complete = false;
    }
    LineReader reader(&file);
    FileState st;
    char read[kConfigLineLimit + 1];
    int lineNo = 0;
    bool atEnd = false;
    for (;;) {
        const char* buf = read;
        RuleLine* entry = nullptr;
        if (known) {
            if (static_cast<std::size_t>(lineNo) == kept.count) break;
            entry = &kept.lines[static_cast<std::size_t>(lineNo)];
            buf = entry->raw.data();
            ++lineNo;
        } else {
            const std::size_t n = reader.ReadLine(read, sizeof read);
            if (n == 0) {
                atEnd = true;
                break;
            }
            ++lineNo;
            const std::string_view raw(read, n);
            const std::size_t at = static_cast<std::size_t>(lineNo - 1);
            if (at >= kept.lines.size()) kept.lines.emplace_back();
            entry = &kept.lines[at];
            if (entry->raw != raw) {
#if defined(BRELLUM_HAVE_PCRE2)
                DropLineCode(*entry);
#endif
                ParseRuleLine(raw, *entry);
            }
        }
        RuleLine& r = *entry;
        if (r.skip) continue;

        const std::string_view line = r.line.In(buf);
        const std::string_view location = r.location.In(buf);
        const std::string_view matchType = r.matchType.In(buf);
        const std::string_view pattern = r.neverPattern ? kNeverPattern : r.pattern.In(buf);

        const Command command = r.setting == Setting::None ? r.command : Command::None;
        int weight = 0;
        bool skipRest = false;
        switch (r.setting) {
            case Setting::MaxWeight:
                st.maxWeight = r.number;
                LOG_JUNK(ctx, 40, "Filter: Set max weight to %d.", st.maxWeight);
                break;
            case Setting::MinWeight:
                st.minWeight = r.number;
                LOG_JUNK(ctx, 40, "Filter: Set min weight to %d.", st.minWeight);
                break;
            case Setting::MinWeightToFail:
                st.minWeightToFail = r.number;
                LOG_JUNK(ctx, 40, "Filter: Set min weight to fail to %d.", st.minWeightToFail);
                break;
            case Setting::SkipIfWeight: {
                const int limit = r.number;
                const int current = FiredWeightSoFar(ctx);
                if (current >= limit) {
                    LOG_JUNK(ctx, 40, "Filter %s: Skipping E-mail with a current weight of %d (>=%d)",
                             t.name.c_str(), current, limit);
                    skipRest = true;
                    break;
                }
                LOG_JUNK(ctx, 40, "Filter %s: Not skipping E-mail due to current weight of %d.", t.name.c_str(),
                         current);
                break;
            }
            case Setting::StopAtFirstHit:
                st.stopAtFirstHit = true;
                LOG_JUNK(ctx, 40, "Filter: Will stop at first hit.");
                break;
            case Setting::None:
                if (command == Command::None) weight = r.number;
                break;
        }
        if (skipRest) break;

        bool hit = false;
        if (r.setting == Setting::None) {
            std::string owned;
            std::string_view text;
            LocationText(ctx, t, r.where, location, line, st, owned, text);
            hit = MatchRule(ctx, t, r, location, pattern, text, lineNo, weight, useCache);
            if (hit) {
                t.resultText.format("Message failed %s test (line %d, weight %d)", t.name.c_str(), lineNo,
                                    AddSaturated(AddSaturated(t.weight, weight), st.sum));
                t.triggered = 1;
                st.sum = AddSaturated(st.sum, weight);
                LOG_JUNK(ctx, 40, "%.*s", SV(line), line.data());
            }
        }

        if (hit && command == Command::End) {
            LOG_JUNK(ctx, 40, "Filter: END command conditions met; ending this filter.");
            t.triggered = 0;
            break;
        }
        if (hit && command == Command::StopAll) {
            LOG_JUNK(ctx, 40,
                     "Filter: STOPALLTESTS command conditions met; ending this filter and stopping further testing.");
            t.triggered = 0;
            ctx.filterStopAll = 1;
            break;
        }
        if (hit && command == Command::Whitelist) {
            LOG_JUNK(ctx, 40, "Filter: WHITELIST command conditions met; ending this filter.");
            t.triggered = 0;
            ctx.whitelisted = 1;
            ctx.whitelistReason.format("Filter %s matched WHITELIST entry on line %d (%s %s %.10s)", t.name.c_str(),
                                       lineNo, std::string(location).c_str(), std::string(matchType).c_str(),
                                       std::string(pattern).c_str());
            break;
        }
        if (st.sum >= st.maxWeight) {
            LOG_JUNK(ctx, 40, "Filter: Maximum weight of %d reached (with %d); ending this filter.", st.maxWeight,
                     st.sum);
            t.resultText.appendFormat(" (weight capped at %d)", st.maxWeight);
            st.sum = st.maxWeight;
            break;
        }
        if (st.sum <= st.minWeight) {
            LOG_JUNK(ctx, 40, "Filter: Minimum weight of %d reached (with %d); ending this filter.", st.minWeight,
                     st.sum);
            t.resultText.appendFormat(" (weight capped at %d)", st.minWeight);
            st.sum = st.minWeight;
            break;
        }
        if (t.triggered && st.stopAtFirstHit) {
            LOG_JUNK(ctx, 40, "Filter: Test was triggered, and STOPATFIRSTHIT found; ending.");
            break;
        }
    }
    if (atEnd && version) {
        kept.complete = true;
        kept.count = static_cast<std::size_t>(lineNo);
    }
    if (st.sum < st.minWeightToFail) {
        LOG_JUNK(ctx, 40, "MINWEIGHTTOFAIL not reached (%d vs %d); not failing %s test.", st.sum, st.minWeightToFail,
                 t.name.c_str());
        t.triggered = 0;
    } else {
        t.weight = AddSaturated(t.weight, st.sum);
    }
    file.Close();
}

void PrepareFilterText(MessageContext& ctx) {
    if (ctx.filterPrepared) return;
    const std::string_view text = HeaderBufView(ctx);
    // Room for the text and both copies, so neither is ever cut by the buffer.
    ctx.filterText.reserve(text.size() + 1 + kFilterDecodedRoom + kFilterTagFreeRoom);
    ctx.filterText.assign(text.data(), text.size());
    ctx.filterPrepared = 1;
}

// The line ends (CR or LF) of one text, asked for from left to right: one
// memchr pass over the text for each of the two characters, instead of a
// test of every character for both.
class LineEnds {
public:
    explicit LineEnds(std::string_view text) : text_(text), cr_(text.find('\r')), lf_(text.find('\n')) {}
    // The first CR or LF at or after `from`, npos when there is none; `from`
    // never decreases from one call to the next.
    std::size_t From(std::size_t from) {
        Advance('\r', cr_, from);
        Advance('\n', lf_, from);
        return cr_ < lf_ ? cr_ : lf_;
    }

private:
    void Advance(char c, std::size_t& next, std::size_t from) {
        if (next != std::string_view::npos && next < from) next = text_.find(c, from);
    }
    std::string_view text_;
    std::size_t cr_, lf_;  // the next of each at or after the last `from`
};

// Where the first '<', LF or CR of text[from, end) is; `end` when there is
// none. Eight characters at a time: a byte of the word that equals one of
// the three becomes zero in its XOR with that character, and the lowest
// zero byte of a word is found exactly by the borrow test (a false mark
// only ever lies above a true one).
std::size_t NextTagOrLineEnd(const char* text, std::size_t from, std::size_t end) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
    auto zeroBytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    std::size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= end; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, text + i, 8);
            const std::uint64_t marks =
                zeroBytes(w ^ (kOnes * '<')) | zeroBytes(w ^ (kOnes * '\n')) | zeroBytes(w ^ (kOnes * '\r'));
            if (marks) return i + static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        }
    }
    while (i < end && text[i] != '<' && text[i] != '\n' && text[i] != '\r') ++i;
    return i;
}

// The filter text from `from` on, to be read while up to `room` more
// characters are appended to it: in place when that room is already
// reserved (so no reallocation can move it), else from `copy`.
std::string_view StableText(std::string& text, std::size_t from, std::size_t room, std::string& copy) {
    std::string_view view = std::string_view(text).substr(from < text.size() ? from : text.size());
    if (text.capacity() - text.size() >= room) return view;
    copy.assign(view);
    return copy;
}

}  // namespace

void DecodeBase64Into(std::string_view in, std::string& out, std::size_t limit) {
    // A fresh decoder for each call, so leftover bits of one encoded word cannot run into the
    // next.
    Base64Decoder d;
    d.Feed(in, out, limit);
}

void ClearFilterRegexCache() {
#if defined(BRELLUM_HAVE_PCRE2)
    std::unique_lock<std::shared_mutex> hold(Cache().lock);
    EmptySharedCodes();
#endif
}

std::string_view MessageText(const MessageContext& ctx) {
    if (ctx.filterPrepared) return ctx.filterText;
    return HeaderBufView(ctx);
}

#if defined(BRELLUM_HAVE_PCRE2)
namespace {
const TrigramIndex* IndexFor(const MessageContext& ctx, std::string_view text) {
    const std::string_view message = MessageText(ctx);
    const auto at = reinterpret_cast<std::uintptr_t>(text.data());
    const auto begin = reinterpret_cast<std::uintptr_t>(message.data());
    if (text.size() < kIndexMinSize || at < begin || at + text.size() > begin + message.size()) return nullptr;
    for (IndexSlot& s : indexSlots)
        if (s.generation == indexGeneration && s.data == text.data() && s.size == text.size()) return &s.index;
    IndexSlot& s = indexSlots[indexNext++ % kIndexSlots];
    // A text that holds the tag-free copy and all it was copied from (the
    // body, the whole text) reads only where the copy's pieces meet.
    const TagFreePieces& pieces = tagFreePieces;
    const std::size_t offset = static_cast<std::size_t>(at - begin);
    if (pieces.generation == indexGeneration && pieces.size == message.size() && offset <= pieces.source &&
        offset + text.size() == message.size() && pieces.copy <= message.size()) {
        const std::size_t from = pieces.copy - offset;
        // Offsets in the text: the starts are kept as offsets in the filter
        // text, so they are moved by the text's own offset as they are read.
        thread_local std::vector<std::uint32_t> starts;
        starts.clear();
        for (std::uint32_t k : pieces.starts) starts.push_back(static_cast<std::uint32_t>(k - offset));
        s.index.Build(text, from, starts.data(), starts.size());
    } else {
        s.index.Build(text);
    }
    s.data = text.data();
    s.size = text.size();
    s.generation = indexGeneration;
    return &s.index;
}
}  // namespace
#endif

// Clamped to the buffer size only. The message may be shorter than that, so callers compare with
// its length before cutting.
std::size_t MessageBodyStart(const MessageContext& ctx) {
    return ctx.bodyStart < kHeaderBufSize ? ctx.bodyStart : kHeaderBufSize;
}

void DecodeSubject(MessageContext& ctx) {
    static const char* const kCharsets[] = {"gb2312?", "utf-8", "windows-1251", "ISO-8859-1", "ISO-8859-2"};
    const std::string_view in = ctx.subject.view();
    std::string out;
    std::size_t limit = in.size();
    if (limit > kSubjectDecodeLimit) {
        LOG_JUNK(ctx, 20, kSubjectDecodeLog, ctx.subject.c_str());
        limit = kSubjectDecodeLimit;
    }
    std::size_t i = 0;
    while (i < limit) {
        if (in[i] != '=' || i + 1 >= limit || in[i + 1] != '?') {
            out.push_back(in[i++]);
            continue;
        }
        // =?charset?E?text?=
        std::string_view rest = in.substr(i + 2, limit - i - 2);
        std::size_t q1 = rest.find('?');
        bool known = false;
        for (const char* c : kCharsets) known = known || StartsWithNoCase(rest, c);
        std::size_t q2 = q1 == std::string_view::npos ? q1 : rest.find('?', q1 + 1);
        std::size_t end = q2 == std::string_view::npos ? q2 : rest.find("?=", q2 + 1);
        if (!known || q2 != q1 + 2 || end == std::string_view::npos) {
            i += 2;  // "=?" that starts no such word is dropped
            continue;
        }
        const char encoding = rest[q1 + 1];
        std::string_view encoded = rest.substr(q2 + 1, end - q2 - 1);
        if (encoding == 'B' || encoding == 'b') {
            DecodeBase64Into(encoded, out, 1u << 20);
        } else if (encoding == 'Q' || encoding == 'q') {
            for (std::size_t k = 0; k < encoded.size(); ++k) {
                char c = encoded[k];
                if (c == '=' && k + 2 < encoded.size() && HexValue(encoded[k + 1]) >= 0 &&
                    HexValue(encoded[k + 2]) >= 0) {
                    out.push_back(static_cast<char>(HexValue(encoded[k + 1]) * 16 + HexValue(encoded[k + 2])));
                    k += 2;
                } else if (c == '_') {
                    out.push_back(' ');
                } else {
                    out.push_back(c);
                }
            }
        } else {
            out.append(encoded);
        }
        i += 2 + end + 2;
    }
    ctx.decodedSubject = out;
    LOG_JUNK(ctx, 100, "Decoded subject = %-.500s", std::string(ctx.decodedSubject.view()).c_str());
}

void AppendDecodedBody(MessageContext& ctx) {
    LOG_JUNK(ctx, 100, "JunkMailBase64 Start");
    PrepareFilterText(ctx);
    std::string copy;
    const std::string_view original = StableText(ctx.filterText, 0, 1 + kFilterDecodedRoom, copy);
    ctx.filterText.push_back('\x04');
    const std::size_t limit = ctx.filterText.size() + kFilterDecodedRoom;
    bool typeText = false, encBase64 = false, decoding = false, decodedAny = false;
    Base64Decoder decoder;
    LineEnds lineEnds(original);
    // The walk ends at the first line that holds a \x04.
    const std::size_t stop = original.find('\x04');
    std::size_t pos = 0;
    while (pos < original.size() && ctx.filterText.size() < limit) {
        // Lines end at CR (a following LF skipped) or at a bare LF.
        std::size_t cr = lineEnds.From(pos);
        std::size_t end = cr == std::string::npos ? original.size() : cr;
        if (end - pos > kFilterDecodeLineLimit) end = pos + kFilterDecodeLineLimit;
        std::string_view line(original.data() + pos, end - pos);
        if (stop != std::string_view::npos && stop >= pos && stop < end) break;
        pos = end;
        if (pos < original.size() && original[pos] == '\r') ++pos;
        if (pos < original.size() && original[pos] == '\n') ++pos;
        if (decoding) {
            if (line.empty()) {
                decoding = false;
                decodedAny = true;
                break;  // only the first such part is decoded
            }
            decoder.Feed(line, ctx.filterText, limit);
            continue;
        }
        if (line.empty()) {
            if (typeText && encBase64 && !decodedAny) {
                decoding = true;
                continue;
            }
            typeText = encBase64 = false;
            continue;
        }
        if (StartsWithNoCase(line, "Content-Type:") && ContainsText(line, "text/")) typeText = true;
        if (StartsWithNoCase(line, "Content-Transfer-Encoding:") && ContainsText(line, "base64")) encBase64 = true;
    }
}

void AppendTagFreeBody(MessageContext& ctx) {
    LOG_JUNK(ctx, 100, "JunkMailBase64 Start");
    PrepareFilterText(ctx);
    std::string& out = ctx.filterText;
    const std::size_t body = MessageBodyStart(ctx);
    std::string copy;
    const std::string_view source = StableText(out, body, kFilterTagFreeRoom, copy);
    // Tags (from "<" to ">", both counted in inTags) and line feeds go,
    // carriage returns become blanks; runs of other characters are copied
    // at once.
    const char* const text = source.data();
    const std::size_t n = source.size();
    std::size_t kept = 0, inTags = 0, i = 0;
    bool inTag = false;
    // Where each piece of the copy starts, for the text index.
    TagFreePieces& pieces = tagFreePieces;
    pieces.generation = 0;
    pieces.source = body;
    pieces.copy = out.size();
    pieces.starts.clear();
    while (i < n && kept < kFilterTagFreeRoom) {
        if (inTag) {
            const void* gt = std::memchr(text + i, '>', n - i);
            const std::size_t stop = gt ? static_cast<std::size_t>(static_cast<const char*>(gt) - text) + 1 : n;
            inTags += stop - i;
            i = stop;
            inTag = gt == nullptr;
            continue;
        }
        const std::size_t limit = i + (kFilterTagFreeRoom - kept) < n ? i + (kFilterTagFreeRoom - kept) : n;
        const std::size_t j = NextTagOrLineEnd(text, i, limit);
        if (j > i) pieces.starts.push_back(static_cast<std::uint32_t>(out.size()));
        out.append(text + i, j - i);
        kept += j - i;
        i = j;
        if (i >= limit) continue;
        if (text[i] == '<') {
            inTag = true;
            ++inTags;
        } else if (text[i] == '\r') {
            pieces.starts.push_back(static_cast<std::uint32_t>(out.size()));
            out.push_back(' ');
            ++kept;
        }
        ++i;
    }
    pieces.size = out.size();
    const int keptCount = static_cast<int>(kept), tagCount = static_cast<int>(inTags);
    const double ratio = (tagCount + keptCount) > 0 ? static_cast<double>(tagCount) / (tagCount + keptCount) : 0.0;
    LOG_JUNK(ctx, 100, "DeHTML End: %d:%d ratio=%f", keptCount, tagCount, ratio);
}

void RunFilterFiles(MessageContext& ctx) {
#if defined(BRELLUM_HAVE_PCRE2)
    ++indexGeneration;
#endif
    bool prepared = false;
    for (int i = 0; i < ctx.testCount; ++i) {
        if (ctx.whitelisted || ctx.filterStopAll) break;
        if (!EqualsNoCase(ctx.tests[static_cast<std::size_t>(i)].testType.view(), "filter")) continue;
        if (!prepared) {
            prepared = true;
            if (Globals().decodeSubjects) {
                DecodeSubject(ctx);
                AppendDecodedBody(ctx);
                AppendTagFreeBody(ctx);
            }
#if defined(BRELLUM_HAVE_PCRE2)
            ++indexGeneration;
            // The copy just made is the one the indexes of this run see.
            if (Globals().decodeSubjects) tagFreePieces.generation = indexGeneration;
#endif
        }
        RunOneFilterFile(ctx, i);
    }
}
