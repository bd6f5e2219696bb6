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

// A run of characters that a match contains, ignoring case: one set of
// characters a position (lower case; a plain character is a set of one,
// a small class such as [e3] a set of its characters), 3 positions or more.
using Factor = std::vector<std::string>;
// Every entry is a list of factors of which a match contains at least one.
// Empty when nothing is known: the expression uses anything beyond plain
// characters, classes, groups, alternatives, the common escapes and
// quantifiers, or a leading "(?i)".
using RequiredTexts = std::vector<std::vector<Factor>>;
RequiredTexts RequiredLiterals(std::string_view pattern);

// Texts one of which every match of the expression starts with, ignoring
// case: the plain characters and small classes that come first (after any
// \b), or each branch of a first group of plain alternatives. Empty when
// not known.
std::vector<Factor> StartLiterals(std::string_view pattern);

// Where in a text a match of an expression with known start texts can
// start: from the first place one of them starts to the last. A search
// kept to that window finds the same first match as one over the whole
// text.
class StartWindow {
public:
    StartWindow() = default;
    explicit StartWindow(std::vector<Factor> starts);
    bool Empty() const { return starts_.empty(); }
    // False when none of the texts is in `text`.
    bool Find(std::string_view text, std::size_t& first, std::size_t& last) const;
    // The first place at or after `from` where one of the texts starts, in
    // `at`; false when there is none.
    bool FindFrom(std::string_view text, std::size_t from, std::size_t& at) const;
    // The last place where one of the texts starts, given one at `first`.
    std::size_t LastFrom(std::string_view text, std::size_t first) const;

private:
    static constexpr std::size_t kMaxStarts = 32;
    // The texts that may start at `at`: at[0..2] must be there.
    std::uint32_t Candidates(const unsigned char* at) const {
        return lead_[0][at[0]] & lead_[1][at[1]] & lead_[2][at[2]];
    }
    bool StartsAt(const unsigned char* at, std::size_t room) const;
    // Whether a text starts at place i of the n characters at p (quick: the
    // places that have the three characters the quick test reads).
    bool PlaceStarts(const unsigned char* p, std::size_t n, std::size_t quick, std::size_t i) const {
        return (i >= quick || Candidates(p + i) != 0) && StartsAt(p + i, n - i);
    }
    // For each of the first three positions and each character (either
    // case), the texts that allow it there: one bit a text.
    std::uint32_t lead_[3][256] = {};
    std::vector<Factor> starts_;
};

// The questions an index is asked for one expression's required texts,
// worked out once (with the compiled expression) and kept in one block: the
// hashed sequences of every position of every factor, so that asking a
// message's index is bit tests alone.
class IndexProbe {
public:
    IndexProbe() = default;
    explicit IndexProbe(const RequiredTexts& required);
    bool Empty() const { return words_.empty(); }
    // Four-character sequences of which a text must hold one, from the
    // first place of each text of the first entry: their count, copied to
    // `out`; 0 when a text has no such place or they are more than `room`.
    // Kept beside a rule, they let the index rule most rules out without
    // reading the rest.
    std::size_t FirstQuads(std::uint32_t* out, std::size_t room) const;

private:
    friend class TrigramIndex;
    // Entries in a row, each: its size, then its factors. A factor: its
    // size, its count of four-character positions, its count of
    // three-character positions, then those positions. A position: its
    // count of sequences, then the sequences hashed.
    std::vector<std::uint32_t> words_;
};

// Which three- and four-character sequences (ignoring case) a text holds,
// as sets of hashed bits: a "no" is certain, a "yes" may be wrong. A long
// text such as a base64 attachment holds nearly every three-character
// sequence but few of the four-character ones, so the second set, sized to
// the text, still rules expressions out there, and is asked first.
class TrigramIndex {
public:
    void Build(std::string_view text);
    // The same index, for a text whose part from `from` on is made of
    // pieces copied from text[0, from) (or single blanks), each piece
    // starting at `from` or at one of `starts` (ascending): a sequence
    // inside a piece is already in the text before `from`, so only those
    // that cross the start of a piece are read there.
    void Build(std::string_view text, std::size_t from, const std::uint32_t* starts, std::size_t count);
    // False only when the text cannot contain the factor.
    bool MayContain(const Factor& factor) const;
    // False only when the text contains none of the texts of an entry.
    bool MayMatch(const RequiredTexts& required) const;
    bool MayMatchProbe(const IndexProbe& probe) const;
    // False only when the text holds none of the sequences FirstQuads gave.
    bool MayHoldOne(const std::uint32_t* quads, std::size_t count) const;

private:
    bool MayContainAt(const std::uint32_t* factor) const;
    // Empties both sets, the second sized to a text of n characters.
    void Clear(std::size_t n);
    // Adds the sequences that end at text[from, to) (from >= 3).
    void AddEnding(const unsigned char* text, std::size_t from, std::size_t to);

    static constexpr unsigned kBits = 16;
    std::uint64_t bits_[(1u << kBits) / 64] = {};
    std::vector<std::uint64_t> quads_;
    unsigned quadShift_ = 32;
};
