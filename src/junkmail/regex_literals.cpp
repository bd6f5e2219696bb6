#include "junkmail/regex_literals.h"

#include <cstring>

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What is known of one expression (or part of one).
struct Part {
    RequiredTexts required;
    bool pure = true;  // nothing but plain characters
    std::string literal;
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
        std::vector<std::string> any;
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
        std::string run;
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
                if (!SkipClass()) break;
                out.pure = false;
                flush();
                if (!Quantifier(min)) break;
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
            } else if (min != 1 || quantified_) {
                out.pure = false;
                run += Lower(literal);
                flush();
            } else {
                run += Lower(literal);
                out.literal += Lower(literal);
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

    bool SkipClass() {
        ++i_;
        if (i_ < p_.size() && p_[i_] == '^') ++i_;
        if (i_ < p_.size() && p_[i_] == ']') ++i_;
        while (i_ < p_.size() && p_[i_] != ']') {
            if (p_[i_] == '\\') {
                if (i_ + 1 >= p_.size() ||
                    (IsAlnum(p_[i_ + 1]) && std::strchr("dDsSwWhHvV", p_[i_ + 1]) == nullptr)) {
                    failed = true;
                    return false;
                }
                i_ += 2;
                continue;
            }
            if (p_[i_] == '[') {
                failed = true;  // POSIX classes are not read
                return false;
            }
            ++i_;
        }
        if (i_ >= p_.size()) {
            failed = true;
            return false;
        }
        ++i_;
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

}  // namespace

RequiredTexts RequiredLiterals(std::string_view pattern) {
    if (pattern.substr(0, 4) == "(?i)") pattern.remove_prefix(4);
    Scanner s(pattern);
    Part all = s.Alternation();
    if (s.failed || !s.AtEnd()) return {};
    return all.required;
}

void TrigramIndex::Build(std::string_view text) {
    std::memset(bits_, 0, sizeof bits_);
    std::uint32_t t = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        t = ((t << 8) | static_cast<unsigned char>(Lower(text[i]))) & 0xFFFFFFu;
        if (i >= 2) {
            const std::uint32_t h = Hash(t);
            bits_[h >> 6] |= std::uint64_t{1} << (h & 63);
        }
    }
}

bool TrigramIndex::MayContain(std::string_view lower) const {
    if (lower.size() < 3) return true;
    std::uint32_t t = 0;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        t = ((t << 8) | static_cast<unsigned char>(lower[i])) & 0xFFFFFFu;
        if (i >= 2) {
            const std::uint32_t h = Hash(t);
            if (!(bits_[h >> 6] & (std::uint64_t{1} << (h & 63)))) return false;
        }
    }
    return true;
}

bool TrigramIndex::MayMatch(const RequiredTexts& required) const {
    for (const auto& any : required) {
        bool may = false;
        for (const std::string& text : any) may = may || MayContain(text);
        if (!may) return false;
    }
    return true;
}
