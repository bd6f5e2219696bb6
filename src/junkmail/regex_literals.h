// A cheap test that rules out a regular expression before it runs: texts
// that every match of the expression must contain, and an index of a
// message text that tells for sure when such a text is not in it. A rule
// whose required text is missing cannot match, so it is not run; every
// other rule runs as before, on the whole text, with the same result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Every entry is a list of texts (lower case, 3 characters or more) of which
// a match contains at least one, ignoring case. Empty when nothing is
// known: the expression uses anything beyond plain characters, classes,
// groups, alternatives, the common escapes and quantifiers, or a leading
// "(?i)".
using RequiredTexts = std::vector<std::vector<std::string>>;
RequiredTexts RequiredLiterals(std::string_view pattern);

// Which three-character sequences (ignoring case) a text holds, as a set of
// hashed bits: a "no" is certain, a "yes" may be wrong.
class TrigramIndex {
public:
    void Build(std::string_view text);
    // False only when the text cannot contain `lower` (lower case, 3+).
    bool MayContain(std::string_view lower) const;
    // False only when the text contains none of the texts of an entry.
    bool MayMatch(const RequiredTexts& required) const;

private:
    static constexpr unsigned kBits = 16;
    std::uint64_t bits_[(1u << kBits) / 64] = {};
};
