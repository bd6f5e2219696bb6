#include "junkmail/regex_literals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// "fr[e3]e" as a factor: one set a position.
Factor F(std::string_view text) {
    Factor f;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '[') {
            const std::size_t end = text.find(']', i);
            f.emplace_back(text.substr(i + 1, end - i - 1));
            i = end;
        } else {
            f.emplace_back(1, text[i]);
        }
    }
    return f;
}

std::string ToLowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

RequiredTexts R(const std::vector<std::vector<std::string>>& in) {
    RequiredTexts out;
    for (const auto& any : in) {
        out.emplace_back();
        for (const std::string& t : any) out.back().push_back(F(t));
    }
    return out;
}

TEST(RegexLiterals, TextsEveryMatchContains) {
    const struct {
        const char* pattern;
        std::vector<std::vector<std::string>> required;
    } cases[] = {
        {"(?i)\\bfree\\s+money\\b", {{"free"}, {"money"}}},
        {"(?i)\\bFREE[\\s_-]*Money", {{"free"}, {"money"}}},
        {"(?i)\\$\\d+(,\\d{3})*\\s+(in\\s+)?lottery", {{"lottery"}}},
        {"(?i)\\b(cash|loan|deal)\\s+(now|today|here)\\b", {{"cash", "loan", "deal"}, {"now", "today", "here"}}},
        {"free|money", {{"free", "money"}}},
        {"(?:prize)+ winner", {{"prize"}, {" winner"}}},
        {"abcd?ef", {{"abc"}}},
        {"abc+d", {{"abc"}}},
        {"fr\\.ee x{2,}", {{"fr.ee x"}}},
        {"(free)?money", {{"money"}}},
        {"(?i)\\bfr[e3][e3]\\b", {{"fr[e3][e3]"}}},
        {"(?i)\\bm[o0]n[e3]y\\b", {{"m[o0]n[e3]y"}}},
        {"ab[cC]?de[xy]+f", {{"de[xy]"}}},
        // Too short to look for, or not known: nothing is required.
        {"ab[^c]de", {}},
        {"ab[a-z]de", {}},
        {"ab[abcde]de", {}},
        {"ab\\sde", {}},
        {"free|a.c", {}},
        {"(free|no)money", {{"money"}}},
        {"(?-i)free", {}},
        {"(?i:free)", {}},
        {"\\x41bcd", {}},
        {"\\Qfree\\E", {}},
        {"a{,3}bcd", {}},
        {"abc{x", {}},
        {"[[:alpha:]]word", {}},
        {"(*UTF)free", {}},
        {"free)", {}},
        {"(free", {}},
        {"word\\1", {}},
        {"\\", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(RequiredLiterals(c.pattern), R(c.required));
    }
}

TEST(RegexLiterals, TheIndexNeverDeniesWhatTheTextHolds) {
    auto index = std::make_unique<TrigramIndex>();
    std::string text = "Received: from x\r\nSubject: Cheap ROLEX watches\r\n\r\n";
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the body, nothing to see\r\n";
    text += "Claim your PRIZE now";
    index->Build(text);
    for (const char* present : {"rolex", "cheap rolex", "prize now", "claim", "line 199", "subject: ", "r[o0]l[e3]x",
                                "[tn]hin[eg]"})
        EXPECT_TRUE(index->MayContain(F(present))) << present;
    int denied = 0;
    for (const char* absent : {"viagra", "lottery", "bitcoin", "inheritance", "mortgage", "ph[a@4]rm[a@4]cy"})
        denied += index->MayContain(F(absent)) ? 0 : 1;
    EXPECT_GE(denied, 5);
    EXPECT_TRUE(index->MayMatch(R({{"viagra", "rolex"}, {"prize"}})));
    EXPECT_FALSE(index->MayMatch(R({{"viagra", "lottery"}, {"prize"}})) && index->MayMatch(R({{"bitcoin"}})) &&
                 index->MayMatch(R({{"pharmacy"}})));
    EXPECT_TRUE(index->MayMatch({}));
}

// Every run of three or more characters of a text is found, whatever the
// case of its letters, at the text's ends too; bytes beyond ASCII, "@" and
// "[" (next to the letters' codes) and NUL bytes keep their values. Texts
// shorter than the run hold none of it.
TEST(RegexLiterals, TheIndexFindsEveryRunOfItsText) {
    auto index = std::make_unique<TrigramIndex>();
    const std::string texts[] = {"", "a", "Ab", "ABC", "AbCd", std::string("Z@[\0`{x", 7), "caf\xC3\x89 \xC9T\xC9 Fr",
                                 "MiXeD CaSe ScRiPt: FREE Money Now"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        index->Build(text);
        const std::string lower = ToLowerAscii(text);
        for (std::size_t at = 0; at < lower.size(); ++at)
            for (std::size_t n = 3; at + n <= lower.size() && n <= 6; ++n) {
                Factor f;
                for (char c : lower.substr(at, n)) f.emplace_back(1, c);
                EXPECT_TRUE(index->MayContain(f)) << at << " " << n;
            }
        if (text.size() < 4) {
            EXPECT_FALSE(index->MayContain(F("abcd")));
            EXPECT_EQ(index->MayContain(F("abc")), text == "ABC");
        }
    }
}

// A text that ends in a copy made of pieces of what comes before it (the
// tag-free body copy): built with the places where the pieces start, the
// index answers every question exactly as one built over every character,
// for sequences across the pieces' edges and inside them, whatever the
// pieces' lengths (single blanks among them) and where they come from.
TEST(RegexLiterals, AnIndexOfCopiedPiecesAnswersAsAFullOne) {
    auto full = std::make_unique<TrigramIndex>();
    auto pieces = std::make_unique<TrigramIndex>();
    std::uint32_t seed = 99;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
    const std::string words[] = {"Cheap ", "ROLEX", " watches", "<b>", "\r\n", "free", "MONEY", "now ", "x", "42"};
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        std::string text;
        while (text.size() < 400 + next() % 3000) text += words[next() % 10];
        const std::size_t from = text.size();
        std::vector<std::uint32_t> starts;
        while (text.size() < from * 2) {
            starts.push_back(static_cast<std::uint32_t>(text.size()));
            if (next() % 4 == 0) {
                text += ' ';
            } else {
                const std::size_t at = next() % from, n = 1 + next() % 40;
                text += text.substr(at, std::min(n, from - at));
            }
        }
        full->Build(text);
        pieces->Build(text, from, starts.data(), starts.size());
        const std::string lower = ToLowerAscii(text);
        for (std::size_t at = 0; at + 3 <= lower.size(); at += 1 + next() % 3) {
            const Factor present = F(lower.substr(at, 3 + next() % 4));
            EXPECT_TRUE(pieces->MayContain(present));
        }
        for (int k = 0; k < 400; ++k) {
            std::string probe;
            for (int c = 0; c < 3 + k % 3; ++c) probe += "abcehilmnortwx $<>\r"[next() % 20];
            ASSERT_EQ(pieces->MayContain(F(probe)), full->MayContain(F(probe))) << probe;
        }
    }
}

// A long base64 text holds nearly every three-character sequence: the index
// still finds what is there and rules out most words that are not.
TEST(RegexLiterals, TheIndexRulesWordsOutOfLongBase64) {
    auto index = std::make_unique<TrigramIndex>();
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text = "Content-Transfer-Encoding: base64\r\n\r\n";
    unsigned state = 12345;
    for (int line = 0; line < 600; ++line) {
        for (int i = 0; i < 76; ++i) {
            state = state * 1103515245u + 12345u;
            text += alphabet[(state >> 16) & 63];
        }
        text += "\r\n";
    }
    text += "Claim your PRIZE now";
    index->Build(text);
    const std::string inside = ToLowerAscii(text.substr(1000, 12));
    for (const std::string& present : {std::string("prize now"), std::string("claim"), std::string("y[o0]ur"), inside})
        EXPECT_TRUE(index->MayContain(F(present))) << present;
    int denied = 0;
    for (const char* absent : {"viagra", "lottery", "bitcoin", "inheritance", "mortgage", "ph[a@4]rm[a@4]cy",
                               "rolex", "money"})
        denied += index->MayContain(F(absent)) ? 0 : 1;
    EXPECT_GE(denied, 7);
    // Texts shorter than four characters hold no four-character sequence.
    index->Build("fre");
    EXPECT_FALSE(index->MayContain(F("free")));
    EXPECT_TRUE(index->MayContain(F("fre")));
}

// The questions worked out once for an expression give the index's answer
// for every text: a text that holds a match is never ruled out, short or
// long, and one that holds none of its words mostly is.
TEST(RegexLiterals, AProbeNeverRulesOutAMatch) {
    const struct {
        const char* pattern;
        const char* match;
    } cases[] = {
        {"(?i)\\bcheap\\s+rolex\\b", "CHEAP   Rolex"},
        {"(?i)\\b(order|claim|deal)\\s+(now|today|here)\\b", "Deal NOW"},
        {"(?i)\\b(order|claim|deal)\\s+(now|today|here)\\b", "order here"},
        {"(?i)\\bc[a@4][s5$][i1!|]n[o0]\\b", "C4$|N0"},
        {"(?i)\\$\\d+(,\\d{3})*\\s+(in\\s+)?bitcoin", "$1,000 in BitCoin"},
        {"(?i)\\bfree\\W{1,3}money\\W{1,3}now\\b", "free! money? now"},
        {"ab[cC]?de[xy]+f", "abdeyyf"},
    };
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64;
    unsigned state = 99;
    for (int i = 0; i < 40000; ++i) {
        state = state * 1103515245u + 12345u;
        base64 += alphabet[(state >> 16) & 63];
        if (i % 76 == 75) base64 += "\r\n";
    }
    auto index = std::make_unique<TrigramIndex>();
    int ruledOut = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const IndexProbe probe(RequiredLiterals(c.pattern));
        ASSERT_FALSE(probe.Empty());
        for (const std::string& text : {std::string(c.match), "x " + std::string(c.match) + " y",
                                        base64 + c.match, std::string(c.match) + base64}) {
            index->Build(text);
            EXPECT_TRUE(index->MayMatchProbe(probe)) << text.size();
        }
        index->Build("Nothing of the kind is written here at all.");
        ruledOut += index->MayMatchProbe(probe) ? 0 : 1;
    }
    EXPECT_GE(ruledOut, 5);
    index->Build("anything");
    EXPECT_TRUE(index->MayMatchProbe(IndexProbe()));
}

std::vector<Factor> Fs(const std::vector<std::string>& in) {
    std::vector<Factor> out;
    for (const std::string& t : in) out.push_back(F(t));
    return out;
}

TEST(RegexLiterals, TextsEveryMatchStartsWith) {
    const struct {
        const char* pattern;
        std::vector<std::string> starts;
    } cases[] = {
        {"(?i)\\b(cash|loan|deal)\\s+(now|today|here)\\b", {"cash", "loan", "deal"}},
        {"(?i)\\bCheap\\s+rolex", {"cheap"}},
        {"\\b\\bfr[e3]e", {"fr[e3]e"}},
        {"(?:pr[i1]ze)+ winner", {"pr[i1]ze"}},
        {"xab+cde", {"xab"}},
        {"xab?cde", {"xa"}},
        {"\\$\\d+ dollars", {"$"}},
        {"\\.com domain", {".com domain"}},
        {"(?i)caf\xC9 noir", {"caf"}},
        // No start known: other branches, an optional or odd first item.
        {"abcd|wxyz", {}},
        {"abcd(e|f)|wxyz", {}},
        {"(abc|xyz)?qqqq", {}},
        {"(abc|xyz)*qqqq", {}},
        {"(abc|x.z)qqqq", {}},
        {"(ab+c|xyz)qqqq", {}},
        {"(abc)|(xyz)", {}},
        {"^abcd", {}},
        {".abcd", {}},
        {"[^a]bcd", {}},
        {"[a-c]bcd", {}},
        {"a?bcd", {}},
        {"\\x41bcd", {}},
        {"(?x)a b c d", {}},
        {"(*COMMIT)abcd", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(StartLiterals(c.pattern), Fs(c.starts));
    }
}

// The window runs from the first place a start text is to the last, in
// either case, at the text's ends too.
TEST(RegexLiterals, TheStartWindowSpansEveryStart) {
    const struct {
        std::vector<std::string> starts;
        const char* text;
        bool found;
        std::size_t first, last;
    } cases[] = {
        {{"deal", "loan"}, "a LOAN, a deal and a Deal", true, 2, 21},
        {{"deal"}, "deal", true, 0, 0},
        {{"deal"}, "dea", false, 0, 0},
        {{"deal"}, "", false, 0, 0},
        {{"d[e3]al"}, "xd3alx dEAl", true, 1, 7},
        {{"$"}, "$", true, 0, 0},
        {{"$"}, "a$b$", true, 1, 3},
        {{"ab", "b"}, "xxab", true, 2, 3},
        {{"cheap"}, "cheaper cheap", true, 0, 8},
        {{"cheap"}, "chea cheapo", true, 5, 5},
        {{"cheap"}, "nothing of it", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const StartWindow window(Fs(c.starts));
        std::size_t first = 0, last = 0;
        ASSERT_EQ(window.Find(c.text, first, last), c.found);
        if (!c.found) continue;
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
    }
}

// Long texts, where the window is looked for many places at a time: the
// first and last places, and every place in turn, agree with a test of
// every place, for texts with
// the starts anywhere (both ends, next to each other, cut at the end),
// bytes beyond ASCII and none at all.
TEST(RegexLiterals, TheStartWindowOfLongTextsAgreesWithEveryPlace) {
    const std::vector<std::vector<std::string>> sets = {
        {"meds", "urgent", "order"}, {"d[e3]al"}, {"$"}, {"ab", "b"}, {"[o0]ff[e3]r", "now"}};
    const std::string pieces[] = {"meds", "URGENT", "Order", "d3al", "DEAL", "$", "ab", "b", "0ffer", "NOW",
                                  "me", "urgen", "x", " ", "\xc3\xa9", "\r\n", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"};
    std::uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
    for (const auto& set : sets) {
        const StartWindow window(Fs(set));
        for (int round = 0; round < 200; ++round) {
            std::string text;
            const std::size_t size = next() % 400;
            while (text.size() < size) text += pieces[next() % 12 + (round % 2 ? 0 : 5)];
            std::size_t first = 0, last = 0;
            bool want = false;
            std::size_t wantFirst = 0, wantLast = 0;
            std::vector<std::size_t> starts;
            const std::vector<Factor> factors = Fs(set);
            for (std::size_t at = 0; at < text.size(); ++at) {
                // A start at `at`: the text from there on begins with one of the texts.
                bool begins = false;
                for (const Factor& f : factors) {
                    bool all = at + f.size() <= text.size();
                    for (std::size_t k = 0; all && k < f.size(); ++k)
                        all = f[k].find(ToLowerAscii(text.substr(at + k, 1))[0]) != std::string::npos;
                    begins = begins || all;
                }
                if (!begins) continue;
                starts.push_back(at);
                if (!want) wantFirst = at;
                want = true;
                wantLast = at;
            }
            ASSERT_EQ(window.Find(text, first, last), want) << text;
            // Asked place after place, the window gives every start in turn.
            std::vector<std::size_t> got;
            for (std::size_t at = 0; window.FindFrom(text, got.empty() ? 0 : got.back() + 1, at);) got.push_back(at);
            EXPECT_EQ(got, starts) << text;
            if (!want) continue;
            EXPECT_EQ(first, wantFirst) << text;
            EXPECT_EQ(last, wantLast) << text;
        }
    }
}

// The first questions kept beside a rule never rule out more than the
// whole probe does, and rule most texts without the words out alone.
TEST(RegexLiterals, FirstQuestionsAgreeWithTheWholeProbe) {
    const char* const patterns[] = {
        "(?i)\\bcheap\\s+rolex\\b", "(?i)\\b(order|claim|deal)\\s+(now|today|here)\\b", "(?i)\\bfr[e3][e3]\\b",
        "(?i)\\bc[a@4][s5$][i1!|]n[o0]\\b", "abc",
    };
    const std::string texts[] = {
        "", "cheap", "CHEAP rolex", "claim here", "fr3e fReE", "c@$!n0", "casino", "abc",
        std::string(600, 'x') + " nothing to see " + std::string(600, 'y'),
    };
    auto index = std::make_unique<TrigramIndex>();
    int alone = 0;
    for (const char* pattern : patterns) {
        SCOPED_TRACE(pattern);
        const IndexProbe probe(RequiredLiterals(pattern));
        std::uint32_t quick[8];
        const std::size_t count = probe.FirstQuads(quick, 8);
        EXPECT_EQ(count == 0, std::string_view(pattern) == "abc" || std::string_view(pattern).find("[a@4]") != std::string_view::npos);
        for (const std::string& text : texts) {
            index->Build(text);
            const bool whole = index->MayMatchProbe(probe);
            if (count > 0 && !index->MayHoldOne(quick, count)) {
                EXPECT_FALSE(whole) << text;
                ++alone;
            }
        }
    }
    EXPECT_GE(alone, 15);
}

}  // namespace
