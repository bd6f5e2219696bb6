#include <gtest/gtest.h>

#include <string>

#include "platform/file.h"
#include "support/temp_dir.h"
#include "text/fixed_text.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

TEST(FixedText, AssignmentCutsToFit) {
    FixedText<6> t = "abcdefgh";
    EXPECT_EQ(t.view(), "abcde");
    EXPECT_EQ(t.size(), 5u);
    EXPECT_EQ(t.c_str()[5], '\0');
    FixedText<4> small = t;
    EXPECT_EQ(small.view(), "abc");
    t = t.view().substr(1);  // from its own buffer
    EXPECT_EQ(t.view(), "bcde");
}

TEST(FixedText, OverflowingAppendIsSkippedAsAWhole) {
    FixedText<8> t = "abc";
    EXPECT_TRUE(t.append("defg"));
    EXPECT_EQ(t.view(), "abcdefg");
    EXPECT_FALSE(t.append("h"));
    EXPECT_EQ(t.view(), "abcdefg");
    t = "ab";
    EXPECT_FALSE(t.append("cdefghij"));
    EXPECT_EQ(t.view(), "ab");
    EXPECT_FALSE(t.appendFormat("%d", 123456));
    EXPECT_EQ(t.view(), "ab");
    EXPECT_TRUE(t.appendFormat("-%d", 42));
    EXPECT_EQ(t.view(), "ab-42");
}

TEST(FixedText, FormatCutsToFit) {
    FixedText<10> t;
    t.format("%s=%05d", "weight", 42);
    EXPECT_EQ(t.view(), "weight=00");
    EXPECT_EQ(t.size(), 9u);
    t.format("%-2.2d/%-2.2d", 3, 5);
    EXPECT_EQ(t.view(), "03/05");
}

TEST(FindText, CaseInsensitiveAndNothingInEmptyTexts) {
    struct Case {
        const char* hay;
        const char* needle;
        std::size_t pos;
    } cases[] = {
        {"Subject: VIAGRA now", "viagra", 9},
        {"abc", "ABC", 0},
        {"aab", "ab", 1},
        {"abc", "abcd", std::string_view::npos},
        {"", "a", std::string_view::npos},
        {"abc", "", std::string_view::npos},
        {"", "", std::string_view::npos},
        {"abc", "c", 2},
        // Needles with a character of one case: found through that character.
        {"To: x\r\nFrom: a\r\nfrom: b", "\nFROM:", 6},
        {"Received: from x id 12 id 13", " id ", 16},
        {"x-Message-Id: <1>\r\nMessage-ID: <2>", "Message-ID: ", 2},
        {"ab:ab:", "b:", 1},
        {":b:", "b:", 1},
        {"a-b", "a-b-", std::string_view::npos},
        {"a-bc", "-bd", std::string_view::npos},
        {"abc-", "c-", 2},
        {"-abc", "-a", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(FindText(c.hay, c.needle), c.pos) << c.hay << " / " << c.needle;
}

TEST(FindLineEnd, FirstCrOrLfFromTheStartGiven) {
    struct Case {
        std::string_view text;
        std::size_t from;
        std::size_t pos;
    } cases[] = {
        {"ab\r\ncd", 0, 2}, {"ab\ncd\r", 0, 2}, {"ab\r\ncd", 3, 3}, {"ab\r\ncd\n", 4, 6},
        {"abcd", 0, std::string_view::npos}, {"", 0, std::string_view::npos}, {"ab\n", 3, std::string_view::npos},
        {"ab\n", 9, std::string_view::npos}, {std::string_view("a\0b\n", 4), 0, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindLineEnd(c.text, c.from), c.pos) << c.from;
        EXPECT_EQ(FindLineEnd(c.text, c.from), c.text.find_first_of("\r\n", c.from)) << c.from;
    }
    EXPECT_EQ(CutAtLineEnd("first\r\nsecond"), "first");
}

TEST(NormalizeConfigLine, SharedLineRules) {
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"THREADS 15\r\n", "THREADS 15"},
        {"\t WAITFORMAIL \t\t 5000   \n", "WAITFORMAIL 5000"},
        {"# a comment", ""},
        {"   # indented comment", ""},
        {"LOGFILE c:\\logs\\#1.log", "LOGFILE c:\\logs\\#1.log"},
        {"a\rb\nc", "a"},
        {"a\nb\rc", "a"},
        {" \t \r\n", ""},
        {"", ""},
        {std::string("KEY va\0lue", 10), "KEY va"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NormalizeConfigLine(std::string_view(c.in)), c.out) << c.in;
        std::string buf = c.in;
        EXPECT_STREQ(NormalizeConfigLine(buf.data()), c.out) << c.in;
    }
}

class LineReaderTest : public ::testing::Test {
protected:
    std::vector<std::string> ReadAll(const std::string& content) {
        std::string path = dir.Write("f.txt", content);
        File f;
        EXPECT_TRUE(f.Open(path, FileMode::Read));
        LineReader reader(&f);
        std::vector<std::string> lines;
        FixedText<1024> line;
        while (reader.ReadLine(line)) lines.push_back(line.str());
        return lines;
    }
    TempDir dir;
};

TEST_F(LineReaderTest, CrLfLinesAndALastLineWithoutEnd) {
    EXPECT_EQ(ReadAll("one\r\ntwo\n\r\nlast"), (std::vector<std::string>{"one\r\n", "two\n", "\r\n", "last"}));
    EXPECT_TRUE(ReadAll("").empty());
}

TEST_F(LineReaderTest, LongLinesComeInPiecesOf1023) {
    std::string longLine(2500, 'x');
    std::vector<std::string> lines = ReadAll(longLine + "\r\nnext\r\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].size(), 1023u);
    EXPECT_EQ(lines[1].size(), 1023u);
    EXPECT_EQ(lines[2], std::string(2500 - 2046, 'x') + "\r\n");
    EXPECT_EQ(lines[3], "next\r\n");
}

TEST_F(LineReaderTest, LinesAcrossTheBufferEdgeStayWhole) {
    std::string content;
    int count = 0;
    while (content.size() < 3 * LineReader::kBufferSize) content += "line " + std::to_string(count++) + "\r\n";
    std::vector<std::string> lines = ReadAll(content);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i) + "\r\n");
}

TEST_F(LineReaderTest, NulBytesDoNotEndTheFile) {
    std::string content("a\0b\r\n\0\r\nafter\r\n", 15);
    std::vector<std::string> lines = ReadAll(content);
    // A NUL ends the text of its line, never the reading.
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "after\r\n"}));

    std::string path = dir.Write("g.txt", content);
    File f;
    ASSERT_TRUE(f.Open(path, FileMode::Read));
    LineReader reader(&f);
    char buf[64];
    EXPECT_EQ(reader.ReadLine(buf, sizeof buf), 5u);  // the count says how much was read
}

}  // namespace
