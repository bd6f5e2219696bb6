#include "junkmail/regex_literals.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(RegexLiterals, TextsEveryMatchContains) {
    const struct {
        const char* pattern;
        RequiredTexts required;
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
        // Too short to look for, or not known: nothing is required.
        {"(?i)\\bfr[e3][e3]\\b", {}},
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
        EXPECT_EQ(RequiredLiterals(c.pattern), c.required);
    }
}

TEST(RegexLiterals, TheIndexNeverDeniesWhatTheTextHolds) {
    auto index = std::make_unique<TrigramIndex>();
    std::string text = "Received: from x\r\nSubject: Cheap ROLEX watches\r\n\r\n";
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the body, nothing to see\r\n";
    text += "Claim your PRIZE now";
    index->Build(text);
    for (const char* present : {"rolex", "cheap rolex", "prize now", "claim", "line 199", "subject: "})
        EXPECT_TRUE(index->MayContain(present)) << present;
    int denied = 0;
    for (const char* absent : {"viagra", "lottery", "bitcoin", "inheritance", "mortgage", "pharmacy"})
        denied += index->MayContain(absent) ? 0 : 1;
    EXPECT_GE(denied, 5);
    EXPECT_TRUE(index->MayMatch({{"viagra", "rolex"}, {"prize"}}));
    EXPECT_FALSE(index->MayMatch({{"viagra", "lottery"}, {"prize"}}) && index->MayMatch({{"bitcoin"}}) &&
                 index->MayMatch({{"pharmacy"}}));
    EXPECT_TRUE(index->MayMatch({}));
}

}  // namespace
