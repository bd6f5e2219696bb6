/*
 * Compares, searches, trims and splits text byte by byte with ASCII case rules only, so bytes
 * above 127 match just themselves. The trimming functions and SplitWords return views into the
 * caller's text, which must outlive them. SplitWords expects a line that NormalizeConfigLine has
 * been over, since it parts words at blanks and not at tabs.
 */
#include "text/text.h"

#include <cstring>

char LowerChar(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperChar(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

void LowerInPlace(char* s, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) s[i] = LowerChar(s[i]);
}

std::string ToLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = LowerChar(c);
    return out;
}

std::string ToUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = UpperChar(c);
    return out;
}

// Reads n bytes from both sides without a check; EqualsNoCase compares the sizes before it calls
// this.
bool EqualsNoCaseSameLength(const char* a, const char* b, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i)
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::size_t FindText(std::string_view hay, std::string_view needle) noexcept {
    if (hay.empty() || needle.empty() || needle.size() > hay.size()) return std::string_view::npos;
    // Last start at which the needle still fits: 10 characters and a needle of 3 give 7. The
    // subtraction cannot wrap, as longer needles have already returned.
    const std::size_t last = hay.size() - needle.size();
    auto matchesAt = [&](std::size_t i) {
        std::size_t j = 0;
        while (j < needle.size() && LowerChar(hay[i + j]) == LowerChar(needle[j])) ++j;
        return j == needle.size();
    };
    // A character of the needle that has no other case ("\n", ":", " ")
    // is found with memchr; the candidates it gives come in order, so the
    // first that matches is the first match.
    std::size_t anchor = 0;
    while (anchor < needle.size() && LowerChar(needle[anchor]) != UpperChar(needle[anchor])) ++anchor;
    if (anchor < needle.size()) {
        const char c = needle[anchor];
        const char* const base = hay.data();
        const char* from = base + anchor;
        // The scan covers only the places the anchor can take in a match. For "a:b" in "xxa:b",
        // anchor is 1 and last is 2, so memchr looks at places 1 to 3, hits 3 and gives the start
        // 2.
        const char* const end = base + last + anchor + 1;
        while (from < end) {
            const void* hit = std::memchr(from, c, static_cast<std::size_t>(end - from));
            if (!hit) break;
            const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(hit) - base) - anchor;
            if (matchesAt(i)) return i;
            from = static_cast<const char*>(hit) + 1;
        }
        return std::string_view::npos;
    }
    // Reached when the needle is all letters; the first one is compared before matchesAt is
    // called.
    const char first = LowerChar(needle[0]);
    for (std::size_t i = 0; i <= last; ++i)
        if (LowerChar(hay[i]) == first && matchesAt(i)) return i;
    return std::string_view::npos;
}

std::string_view TrimLineEnd(std::string_view s) noexcept {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

std::string_view CutAtLineEnd(std::string_view s) noexcept {
    std::size_t p = FindLineEnd(s);
    return p == std::string_view::npos ? s : s.substr(0, p);
}

std::size_t FindLineEnd(std::string_view s, std::size_t from) noexcept {
    for (std::size_t i = from; i < s.size(); ++i)
        if (s[i] == '\r' || s[i] == '\n') return i;
    return std::string_view::npos;
}

std::string_view SkipBlanks(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

std::string_view TrimBlanks(std::string_view s) noexcept {
    s = SkipBlanks(s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view TrimNameTail(std::string_view name) noexcept {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    return name;
}

long long ParseDecimal(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    long long v = 0;
    const long long cap = 9223372036854775807LL / 10 - 10;
    // A digit is taken only while v is below cap, so v * 10 + 9 stays under the long long limit
    // and -v cannot overflow either. Later digits are passed over, which leaves a value far
    // outside int for ParseInt to clamp.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (v < cap) v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

char* NormalizeConfigLine(char* line) noexcept {
    if (!line) return line;
    if (char* lf = std::strchr(line, '\n')) *lf = '\0';
    if (char* cr = std::strchr(line, '\r')) *cr = '\0';
    // Tabs to blanks and runs of blanks to one, in one pass.
    char* out = line;
    bool lastBlank = true;  // also drops leading blanks
    for (char* in = line; *in; ++in) {
        char c = *in == '\t' ? ' ' : *in;
        if (c == ' ') {
            // Since out never gets ahead of in, the copy can be made within the same buffer.
            if (lastBlank) continue;
            lastBlank = true;
        } else {
            lastBlank = false;
        }
        *out++ = c;
    }
    // Runs are already down to one blank, so one step back is enough: "a\t\tb  " has become "a b
    // ".
    if (out > line && out[-1] == ' ') --out;
    *out = '\0';
    // Tested after the leading blanks are gone, so an indented # line is emptied too.
    if (line[0] == '#') line[0] = '\0';
    return line;
}

std::string NormalizeConfigLine(std::string_view line) {
    std::string buf(line);
    // An embedded NUL ends the line, as it would in a C buffer.
    buf.resize(std::strlen(buf.c_str()));
    NormalizeConfigLine(buf.data());
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

// Words past maxWords are dropped: "a b c" with room for 2 gives "a" and "b" and returns 2.
std::size_t SplitWords(std::string_view line, std::string_view* words, std::size_t maxWords) noexcept {
    std::size_t n = 0;
    std::size_t i = 0;
    while (n < maxWords && i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        std::size_t j = line.find(' ', i);
        if (j == std::string_view::npos) j = line.size();
        words[n++] = line.substr(i, j - i);
        i = j;
    }
    return n;
}
