// Small text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Case-insensitive (ASCII) substring search. Returns the position of the first
// match or npos; nothing is found in an empty text, and an empty needle is
// never found either.
std::size_t FindText(std::string_view haystack, std::string_view needle) noexcept;
inline bool ContainsText(std::string_view haystack, std::string_view needle) noexcept {
    return FindText(haystack, needle) != std::string_view::npos;
}

// Case-insensitive comparisons (ASCII).
// Texts of one length compared without regard to ASCII case.
bool EqualsNoCaseSameLength(const char* a, const char* b, std::size_t n) noexcept;
// Inline so that the many keyword comparisons with a literal of another
// length cost no call.
inline bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && EqualsNoCaseSameLength(a.data(), b.data(), a.size());
}
bool StartsWithNoCase(std::string_view text, std::string_view prefix) noexcept;
bool EndsWithNoCase(std::string_view text, std::string_view suffix) noexcept;
char LowerChar(char c) noexcept;
char UpperChar(char c) noexcept;
void LowerInPlace(char* s, std::size_t n) noexcept;
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Removes trailing CR and LF characters.
std::string_view TrimLineEnd(std::string_view s) noexcept;
// Cuts the text at its first CR or LF.
std::string_view CutAtLineEnd(std::string_view s) noexcept;
// Where the first CR or LF at or after `from` is; npos when there is none.
// (find_first_of("\r\n") looks each character up in the set with a call of
// its own, which shows on long texts.)
std::size_t FindLineEnd(std::string_view s, std::size_t from = 0) noexcept;
// Skips leading blanks and tabs.
std::string_view SkipBlanks(std::string_view s) noexcept;
// Removes blanks and tabs at both ends.
std::string_view TrimBlanks(std::string_view s) noexcept;
// Removes the dots and blanks that end an attachment's name. Windows drops
// them when it stores a file, so "x.exe. ." lands on a recipient's disk as
// "x.exe"; its extension is taken from what is left.
std::string_view TrimNameTail(std::string_view name) noexcept;

// Reads a decimal integer the way atoi does: leading blanks, optional sign,
// digits; anything else gives what was read so far (0 for no digits).
// Saturates instead of overflowing.
long long ParseDecimal(std::string_view s) noexcept;
inline int ParseInt(std::string_view s) noexcept {
    long long v = ParseDecimal(s);
    if (v > 2147483647LL) return 2147483647;
    if (v < -2147483647LL - 1) return -2147483647 - 1;
    return static_cast<int>(v);
}

// a + b, held at the ends of int: weights come from configuration files and
// add up per rule and per test, and a sum must never wrap round to the other
// sign.
inline int AddSaturated(int a, int b) noexcept {
    long long v = static_cast<long long>(a) + b;
    if (v > 2147483647LL) return 2147483647;
    if (v < -2147483647LL - 1) return -2147483647 - 1;
    return static_cast<int>(v);
}

// Line rules shared by every configuration file: cut at the first LF, then
// at the first CR; tabs become blanks; runs of blanks become one; blanks at
// both ends go; a line that then begins with "#" becomes empty. Edits the
// NUL-terminated buffer in place and returns it.
char* NormalizeConfigLine(char* line) noexcept;
std::string NormalizeConfigLine(std::string_view line);

// Splits a normalised line at single blanks into at most maxWords words; the
// last word keeps nothing beyond its own blank-free text.
std::size_t SplitWords(std::string_view line, std::string_view* words, std::size_t maxWords) noexcept;
