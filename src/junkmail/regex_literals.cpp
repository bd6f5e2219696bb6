#include "junkmail/regex_literals.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What is known of one expression (or part of one).
struct Part {
    RequiredTexts required;
    bool pure = true;  // nothing but plain characters
    Factor literal;
};

class Scanner {
public:
    explicit Scanner(std::string_view p) : p_(p) {}
    bool failed = false;

    // Alternatives up to the end or an unmatched ")".
    Part Alternation() {
        std::vector<Part> branches;
        branches.push_back(Sequence());
        while (!failed && i_ < p_.size() && p_[i_] == '|') {
            ++i_;
            branches.push_back(Sequence());
        }
        if (branches.size() == 1) return branches.front();
        Part out;
        out.pure = false;
        std::vector<Factor> any;
        for (const Part& b : branches) {
            // A branch of anything but plain text, or one too short to look
            // for, leaves the alternation with no known text.
            if (!b.pure || b.literal.size() < 3) return out;
            any.push_back(b.literal);
        }
        out.required.push_back(any);
        return out;
    }

    bool AtEnd() const { return i_ >= p_.size(); }

private:
    // One branch: plain characters, atoms, groups and assertions in a row.
    Part Sequence() {
        Part out;
        Factor run;
        auto flush = [&] {
            if (run.size() >= 3) out.required.push_back({run});
            run.clear();
        };
        while (!failed && i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') {
            const char c = p_[i_];
            int min = 1;
            if (c == '(') {
                Part group = Group();
                if (failed) break;
                out.pure = false;
                flush();
                if (!Quantifier(min)) break;
                if (min > 0)
                    for (auto& r : group.required) out.required.push_back(r);
                continue;
            }
            if (c == '[') {
                std::string set;
                if (!SkipClass(set)) break;
                out.pure = false;
                if (set.empty()) flush();
                if (!Quantifier(min)) break;
                if (set.empty()) continue;
                if (min == 0) {
                    flush();
                } else {
                    run.push_back(set);
                    if (quantified_) flush();
                }
                continue;
            }
            if (c == '.' || c == '^' || c == '$') {
                ++i_;
                out.pure = false;
                flush();
                if (!Quantifier(min)) break;
                continue;
            }
            if (c == '*' || c == '+' || c == '?' || c == '{' || c == ']' || c == '}') {
                failed = true;  // a quantifier with nothing before it, or a character of two readings
                break;
            }
            char literal = c;
            if (c == '\\') {
                if (i_ + 1 >= p_.size()) {
                    failed = true;
                    break;
                }
                const char e = p_[i_ + 1];
                i_ += 2;
                if (IsAlnum(e)) {
                    // Classes and assertions of one letter; anything else
                    // (numbers, \x, \Q, \p, back references...) is not read.
                    if (std::strchr("dDsSwWhHvVRXbBAzZG", e) == nullptr) {
                        failed = true;
                        break;
                    }
                    out.pure = false;
                    flush();
                    if (!Quantifier(min)) break;
                    continue;
                }
                literal = e;
            } else {
                ++i_;
            }
            if (!Quantifier(min)) break;
            if (min == 0) {
                out.pure = false;
                flush();
            } else if (quantified_) {
                out.pure = false;
                run.push_back(std::string(1, Lower(literal)));
                flush();
            } else {
                run.push_back(std::string(1, Lower(literal)));
            }
        }
        if (out.pure) out.literal = run;
        flush();
        return out;
    }

    // "(" ... ")": a capturing or "(?:" group.
    Part Group() {
        ++i_;
        if (i_ < p_.size() && (p_[i_] == '?' || p_[i_] == '*')) {
            if (p_.substr(i_, 2) != "?:") {
                failed = true;
                return {};
            }
            i_ += 2;
        }
        Part inner = Alternation();
        if (failed || i_ >= p_.size() || p_[i_] != ')') {
            failed = true;
            return {};
        }
        ++i_;
        return inner;
    }

    // "[" ... "]". `set` gets the class's characters when it is a short list
    // of plain characters (no range, negation or escaped class), else stays
    // empty.
    bool SkipClass(std::string& set) {
        ++i_;
        bool plain = true;
        if (i_ < p_.size() && p_[i_] == '^') {
            plain = false;
            ++i_;
        }
        if (i_ < p_.size() && p_[i_] == ']') {
            set += ']';
            ++i_;
        }
        while (i_ < p_.size() && p_[i_] != ']') {
            const char c = p_[i_];
            if (c == '\\') {
                if (i_ + 1 >= p_.size() ||
                    (IsAlnum(p_[i_ + 1]) && std::strchr("dDsSwWhHvV", p_[i_ + 1]) == nullptr)) {
                    failed = true;
                    return false;
                }
                if (IsAlnum(p_[i_ + 1]))
                    plain = false;
                else
                    set += Lower(p_[i_ + 1]);
                i_ += 2;
                continue;
            }
            if (c == '[') {
                failed = true;  // POSIX classes are not read
                return false;
            }
            if (c == '-') plain = false;
            set += Lower(c);
            ++i_;
        }
        if (i_ >= p_.size()) {
            failed = true;
            return false;
        }
        ++i_;
        std::string unique;
        for (char c : set)
            if (unique.find(c) == std::string::npos) unique += c;
        set = plain && unique.size() <= 4 ? unique : std::string();
        return true;
    }

    // The quantifier after an item, if any: its least count in min.
    bool Quantifier(int& min) {
        quantified_ = false;
        min = 1;
        if (i_ >= p_.size()) return true;
        const char c = p_[i_];
        if (c == '*' || c == '?') {
            min = 0;
            ++i_;
        } else if (c == '+') {
            ++i_;
        } else if (c == '{') {
            std::size_t j = i_ + 1;
            int n = 0;
            std::size_t digits = 0;
            while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9' && digits < 6) {
                n = n * 10 + (p_[j] - '0');
                ++j;
                ++digits;
            }
            if (digits == 0 || j >= p_.size()) {
                failed = true;
                return false;
            }
            if (p_[j] == ',') {
                ++j;
                while (j < p_.size() && p_[j] >= '0' && p_[j] <= '9') ++j;
            }
            if (j >= p_.size() || p_[j] != '}') {
                failed = true;
                return false;
            }
            min = n;
            i_ = j + 1;
        } else {
            return true;
        }
        quantified_ = true;
        if (i_ < p_.size() && (p_[i_] == '?' || p_[i_] == '+')) ++i_;
        return true;
    }

    std::string_view p_;
    std::size_t i_ = 0;
    bool quantified_ = false;
};

std::uint32_t Hash(std::uint32_t trigram) { return (trigram * 2654435761u) >> 16; }

// About sixteen bits a four-character sequence of the text, at most 2^23.
constexpr unsigned kQuadMinLog = 12;
constexpr unsigned kQuadMaxLog = 23;

bool Has(const std::uint64_t* bits, std::uint32_t h) { return (bits[h >> 6] & (std::uint64_t{1} << (h & 63))) != 0; }

std::uint32_t Code(char c) { return static_cast<unsigned char>(c); }

// Lower() as a table, for the index's pass over every character of a text.
constexpr struct LowerTable {
    unsigned char at[256];
    constexpr LowerTable() : at() {
        for (int c = 0; c < 256; ++c) at[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    constexpr unsigned char operator[](unsigned char c) const { return at[c]; }
} kLowerTable;

}  // namespace

namespace {

bool IsQuantifier(char c) { return c == '*' || c == '?' || c == '+' || c == '{'; }

// Plain characters and small plain classes from `i` on, up to anything
// else; a quantified item ends the run (kept when it is "+", which still
// needs it once). Only ASCII, whose case is the same in every table.
Factor StartRun(std::string_view p, std::size_t& i) {
    Factor run;
    while (i < p.size()) {
        std::string set;
        std::size_t j = i;
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size() || IsAlnum(p[i + 1])) break;
            set = std::string(1, p[i + 1]);
            j = i + 2;
        } else if (c == '[') {
            j = i + 1;
            while (j < p.size() && p[j] != ']') {
                const char k = p[j];
                if (k == '\\' || k == '[' || k == '-' || k == '^') break;
                if (set.find(Lower(k)) == std::string::npos) set += Lower(k);
                ++j;
            }
            if (j >= p.size() || p[j] != ']' || set.empty() || set.size() > 8) break;
            ++j;
        } else if (std::strchr(".^$()|*+?{}]", c) != nullptr) {
            break;
        } else {
            set = std::string(1, Lower(c));
            j = i + 1;
        }
        bool ascii = true;
        for (char k : set) ascii = ascii && static_cast<unsigned char>(k) < 128;
        if (!ascii) break;
        const bool quantified = j < p.size() && IsQuantifier(p[j]);
        if (quantified && p[j] != '+') break;
        run.push_back(set);
        i = j;
        if (quantified) break;
    }
    return run;
}

// Whether p[from...] holds a "|" outside every group and class.
bool HasTopLevelBar(std::string_view p, std::size_t from) {
    int depth = 0;
    for (std::size_t i = from; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\') {
            ++i;
        } else if (c == '[') {
            ++i;
            if (i < p.size() && p[i] == '^') ++i;
            if (i < p.size() && p[i] == ']') ++i;
            while (i < p.size() && p[i] != ']') i += p[i] == '\\' ? 2 : 1;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == '|' && depth == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<Factor> StartLiterals(std::string_view pattern) {
    // Only expressions that are read whole: no verbs, options or other
    // constructs whose results could depend on where a search begins.
    if (RequiredLiterals(pattern).empty()) return {};
    if (pattern.substr(0, 4) == "(?i)") pattern.remove_prefix(4);
    std::size_t i = 0;
    while (pattern.substr(i, 2) == "\\b") i += 2;
    std::vector<Factor> starts;
    if (i < pattern.size() && pattern[i] == '(') {
        ++i;
        if (pattern.substr(i, 2) == "?:") i += 2;
        for (;;) {
            Factor run = StartRun(pattern, i);
            if (run.empty() || i >= pattern.size()) return {};
            starts.push_back(run);
            if (pattern[i] == ')') break;
            if (pattern[i] != '|') return {};
            ++i;
        }
        ++i;
        if (i < pattern.size() && IsQuantifier(pattern[i]) && pattern[i] != '+') return {};
    } else {
        Factor run = StartRun(pattern, i);
        if (run.empty()) return {};
        starts.push_back(run);
    }
    if (HasTopLevelBar(pattern, i)) return {};
    return starts;
}

StartWindow::StartWindow(std::vector<Factor> starts) : starts_(std::move(starts)) {
    if (starts_.size() > kMaxStarts) starts_.clear();
    for (std::size_t f = 0; f < starts_.size(); ++f) {
        const std::uint32_t bit = std::uint32_t{1} << f;
        for (std::size_t k = 0; k < 3; ++k) {
            if (k >= starts_[f].size()) {
                for (std::uint32_t& m : lead_[k]) m |= bit;  // a shorter text allows anything there
                continue;
            }
            for (char c : starts_[f][k]) {
                lead_[k][static_cast<unsigned char>(c)] |= bit;
                if (c >= 'a' && c <= 'z') lead_[k][static_cast<unsigned char>(c - 'a' + 'A')] |= bit;
            }
        }
    }
}

bool StartWindow::StartsAt(const unsigned char* at, std::size_t room) const {
    for (const Factor& f : starts_) {
        if (f.size() > room) continue;
        std::size_t k = 0;
        while (k < f.size() && f[k].find(static_cast<char>(kLowerTable[at[k]])) != std::string::npos) ++k;
        if (k == f.size()) return true;
    }
    return false;
}

bool StartWindow::FindFrom(std::string_view text, std::size_t from, std::size_t& at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // The last two places lack the three characters the quick test reads.
    const std::size_t quick = n >= 2 ? n - 2 : 0;
    // Past places where no text can start, four at a time while it can.
    auto skipForward = [&](std::size_t i) {
        while (i + 4 <= quick &&
               (Candidates(p + i) | Candidates(p + i + 1) | Candidates(p + i + 2) | Candidates(p + i + 3)) == 0)
            i += 4;
        while (i < quick && Candidates(p + i) == 0) ++i;
        return i;
    };
    std::size_t i = from < n ? skipForward(from) : n;
    while (i < n && !PlaceStarts(p, n, quick, i)) i = skipForward(i + 1);
    if (i >= n) return false;
    at = i;
    return true;
}

std::size_t StartWindow::LastFrom(std::string_view text, std::size_t first) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const std::size_t quick = n >= 2 ? n - 2 : 0;
    auto skipBack = [&](std::size_t j, std::size_t stop) {
        while (j >= stop + 4 && j < quick &&
               (Candidates(p + j) | Candidates(p + j - 1) | Candidates(p + j - 2) | Candidates(p + j - 3)) == 0)
            j -= 4;
        return j;
    };
    std::size_t j = n - 1;
    while (j > first && !PlaceStarts(p, n, quick, j)) j = skipBack(j - 1, first);
    return j;
}

bool StartWindow::Find(std::string_view text, std::size_t& first, std::size_t& last) const {
    if (!FindFrom(text, 0, first)) return false;
    last = LastFrom(text, first);
    return true;
}

RequiredTexts RequiredLiterals(std::string_view pattern) {
    if (pattern.substr(0, 4) == "(?i)") pattern.remove_prefix(4);
    Scanner s(pattern);
    Part all = s.Alternation();
    if (s.failed || !s.AtEnd()) return {};
    return all.required;
}

IndexProbe::IndexProbe(const RequiredTexts& required) {
    auto size = [&](std::size_t at) { words_[at] = static_cast<std::uint32_t>(words_.size() - at); };
    // Every sequence of one character from each of the n sets from j on.
    auto position = [&](const Factor& f, std::size_t j, std::size_t n) {
        std::vector<std::uint32_t> codes{0};
        for (std::size_t k = j; k < j + n; ++k) {
            std::vector<std::uint32_t> next;
            for (std::uint32_t code : codes)
                for (char c : f[k]) next.push_back(code << 8 | Code(c));
            codes.swap(next);
        }
        words_.push_back(static_cast<std::uint32_t>(codes.size()));
        for (std::uint32_t code : codes) words_.push_back(n == 3 ? Hash(code) : code * 2654435761u);
    };
    for (const auto& any : required) {
        const std::size_t entry = words_.size();
        words_.push_back(0);
        for (const Factor& f : any) {
            const std::size_t factor = words_.size();
            const std::size_t quads = f.size() >= 4 ? f.size() - 3 : 0, trigrams = f.size() >= 3 ? f.size() - 2 : 0;
            words_.insert(words_.end(), {0, static_cast<std::uint32_t>(quads), static_cast<std::uint32_t>(trigrams)});
            for (std::size_t j = 0; j < quads; ++j) position(f, j, 4);
            for (std::size_t j = 0; j < trigrams; ++j) position(f, j, 3);
            size(factor);
        }
        size(entry);
    }
}

void TrigramIndex::Clear(std::size_t n) {
    std::memset(bits_, 0, sizeof bits_);
    unsigned log = kQuadMinLog;
    while (log < kQuadMaxLog && (std::size_t{1} << log) < n * 16) ++log;
    quads_.assign((std::size_t{1} << log) / 64, 0);
    quadShift_ = 32 - log;
}

void TrigramIndex::AddEnding(const unsigned char* p, std::size_t from, std::size_t to) {
    if (from >= to) return;
    std::uint64_t* const quads = quads_.data();
    const unsigned shift = quadShift_;
    // Every character makes a trigram and a four-character sequence with
    // the ones before it.
    std::uint32_t t = 0;
    for (std::size_t i = from - 3; i < from; ++i) t = (t << 8) | kLowerTable[p[i]];
    for (std::size_t i = from; i < to; ++i) {
        t = (t << 8) | kLowerTable[p[i]];
        const std::uint32_t h = Hash(t & 0xFFFFFFu);
        bits_[h >> 6] |= std::uint64_t{1} << (h & 63);
        const std::uint32_t q = (t * 2654435761u) >> shift;
        quads[q >> 6] |= std::uint64_t{1} << (q & 63);
    }
}

void TrigramIndex::Build(std::string_view text) { Build(text, text.size(), nullptr, 0); }

void TrigramIndex::Build(std::string_view text, std::size_t from, const std::uint32_t* starts, std::size_t count) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    Clear(n);
    if (n < 3) return;
    if (from < 3 || from > n) from = n;  // too near the start to leave anything out
    // The first three characters make a trigram; every later one another
    // trigram and a four-character sequence.
    std::uint32_t t = 0;
    for (std::size_t i = 0; i < 3; ++i) t = (t << 8) | kLowerTable[p[i]];
    const std::uint32_t h = Hash(t);
    bits_[h >> 6] |= std::uint64_t{1} << (h & 63);
    AddEnding(p, 3, from);
    // From `from` on, the sequences that cross into a piece end at one of
    // its first three characters. (Those ending at its third that are
    // trigrams lie inside it, and are there already: no harm done.)
    std::size_t done = from;
    auto cross = [&](std::size_t k) {
        const std::size_t begin = k > done ? k : done;
        const std::size_t end = k + 3 < n ? k + 3 : n;
        AddEnding(p, begin, end);
        if (end > done) done = end;
    };
    cross(from);
    for (std::size_t s = 0; s < count; ++s)
        if (starts[s] >= from) cross(starts[s]);
}

bool TrigramIndex::MayContainAt(const std::uint32_t* factor) const {
    const std::uint32_t quadCount = factor[1], trigramCount = factor[2];
    const std::uint32_t* at = factor + 3;
    // False when no sequence of the position at `at` is in `bits`; moves `at`
    // past the position.
    auto anyAt = [&at](const std::uint64_t* bits, unsigned shift) {
        const std::uint32_t* const end = at + 1 + at[0];
        bool any = false;
        for (const std::uint32_t* v = at + 1; v < end && !any; ++v) any = Has(bits, *v >> shift);
        at = end;
        return any;
    };
    if (quads_.empty()) {
        for (std::uint32_t j = 0; j < quadCount; ++j) at += 1 + at[0];
    } else {
        for (std::uint32_t j = 0; j < quadCount; ++j)
            if (!anyAt(quads_.data(), quadShift_)) return false;
    }
    for (std::uint32_t j = 0; j < trigramCount; ++j)
        if (!anyAt(bits_, 0)) return false;
    return true;
}

bool TrigramIndex::MayMatchProbe(const IndexProbe& probe) const {
    const std::uint32_t* at = probe.words_.data();
    const std::uint32_t* const end = at + probe.words_.size();
    while (at < end) {
        const std::uint32_t* const entryEnd = at + at[0];
        bool may = false;
        for (const std::uint32_t* f = at + 1; f < entryEnd && !may; f += f[0]) may = MayContainAt(f);
        if (!may) return false;
        at = entryEnd;
    }
    return true;
}

std::size_t IndexProbe::FirstQuads(std::uint32_t* out, std::size_t room) const {
    if (words_.empty()) return 0;
    // An entry passes when one of its factors does, and a factor needs one
    // sequence of its first four-character place.
    std::size_t count = 0;
    const std::uint32_t* const end = words_.data() + words_[0];
    for (const std::uint32_t* f = words_.data() + 1; f < end; f += f[0]) {
        if (f[1] == 0) return 0;
        const std::uint32_t* const position = f + 3;
        if (count + position[0] > room) return 0;
        std::copy(position + 1, position + 1 + position[0], out + count);
        count += position[0];
    }
    return count;
}

bool TrigramIndex::MayHoldOne(const std::uint32_t* quads, std::size_t count) const {
    if (quads_.empty()) return true;
    for (std::size_t i = 0; i < count; ++i)
        if (Has(quads_.data(), quads[i] >> quadShift_)) return true;
    return false;
}

bool TrigramIndex::MayContain(const Factor& factor) const {
    const IndexProbe probe(RequiredTexts{{factor}});
    return MayContainAt(probe.words_.data() + 1);
}

bool TrigramIndex::MayMatch(const RequiredTexts& required) const { return MayMatchProbe(IndexProbe(required)); }
