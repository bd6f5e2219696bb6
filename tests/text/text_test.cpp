/*
 * Checks the text layer: fixed-size texts, the lazily filled table, the searches, the cleaning of
 * configuration lines, the line reader and the formatter. Most tests are tables of inputs with the
 * exact result. The line reader is run on real files in a temporary folder, and the formatter is
 * compared byte for byte with snprintf at several buffer sizes.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/file.h"
#include "support/temp_dir.h"
#include "text/fixed_text.h"
#include "text/format.h"
#include "text/lazy_table.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

// The size in the type includes the closing NUL: FixedText<6> holds five characters, FixedText<4>
// three.
TEST(FixedText, AssignmentCutsToFit) {
    FixedText<6> t = "abcdefgh";
    EXPECT_EQ(t.view(), "abcde");
    EXPECT_EQ(t.size(), 5u);
    EXPECT_EQ(t.c_str()[5], '\0');
    FixedText<4> small = t;
    EXPECT_EQ(small.view(), "abc");
    // Source and destination overlap by all but one character, so the assignment has to cope with
    // text that moves within its own buffer.
    t = t.view().substr(1);  // from its own buffer
    EXPECT_EQ(t.view(), "bcde");
}

// Seven characters fit. "abc" and "defg" fill them exactly, so even "h" is refused. After "ab",
// the six digits of 123456 would make eight and leave no trace, while "-42" makes five and fits.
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
    // The full text, "weight=00042", has twelve characters; nine fit beside the NUL, which leaves
    // "weight=00". Unlike an append, format keeps the part that fits.
    t.format("%s=%05d", "weight", 42);
    EXPECT_EQ(t.view(), "weight=00");
    EXPECT_EQ(t.size(), 9u);
    t.format("%-2.2d/%-2.2d", 3, 5);
    EXPECT_EQ(t.view(), "03/05");
}

// Built in storage that held other text, as a reused record is: every entry,
// reached in any order, reads as new until written, and keeps what it got.
TEST(LazyTable, EntriesReadAsNewUntilWritten) {
    using Table = LazyTable<FixedText<8>, 50>;
    alignas(Table) unsigned char storage[sizeof(Table)];
    // An entry read before it was set up would show these Zs instead of an empty text.
    std::memset(storage, 'Z', sizeof storage);
    // Without parentheses after Table the storage is not zeroed first, so the Zs stay wherever the
    // constructor does not write.
    Table& t = *new (storage) Table;
    t[3] = "three";
    // Reading through a const reference picks the const operator[], the one that has to answer for
    // entries nobody has written.
    const Table& c = t;
    EXPECT_EQ(c[49], "");
    EXPECT_EQ(c[0], "");
    EXPECT_EQ(c[3], "three");
    t[49] = "last";
    t[10] = "ten";
    EXPECT_EQ(c[10], "ten");
    EXPECT_EQ(c[49], "last");
    EXPECT_EQ(c[3], "three");
    EXPECT_EQ(c[48].size(), 0u);
    // Placement new has no matching delete; the destructor is called by hand and the storage goes
    // with the function.
    t.~Table();
}

// An empty needle is not found, even in an empty text, where std::string_view::find would give 0.
// Where several places match, the first counts: " id " is expected at 16, not at its second
// occurrence.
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
        // A string_view with its own length, so that the case with a NUL inside reaches the search
        // with all four characters.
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
        // The standard search serves as a second opinion, also for a start at or past the end,
        // where both give npos.
        EXPECT_EQ(FindLineEnd(c.text, c.from), c.text.find_first_of("\r\n", c.from)) << c.from;
    }
    EXPECT_EQ(CutAtLineEnd("first\r\nsecond"), "first");
}

// Blanks at both ends go, runs of blanks and tabs inside become one space, and the text ends at
// the first CR, LF or NUL. A # starts a comment only as the first character after the blanks, so
// the one in the log file's path stays.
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
        // The pointer form gets a writable copy, which leaves c.in intact for the failure message.
        std::string buf = c.in;
        EXPECT_STREQ(NormalizeConfigLine(buf.data()), c.out) << c.in;
    }
}

class LineReaderTest : public ::testing::Test {
protected:
    // Puts the content through a real file and returns what each call of ReadLine delivered, line
    // ends included. EXPECT_TRUE is used because the ASSERT macros need a function that returns
    // void.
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
    // 2500 characters give two pieces of 1023, then the remaining 454 together with the CR LF. The
    // next line starts a piece of its own.
    std::string longLine(2500, 'x');
    std::vector<std::string> lines = ReadAll(longLine + "\r\nnext\r\n");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].size(), 1023u);
    EXPECT_EQ(lines[1].size(), 1023u);
    EXPECT_EQ(lines[2], std::string(2500 - 2046, 'x') + "\r\n");
    EXPECT_EQ(lines[3], "next\r\n");
}

TEST_F(LineReaderTest, LinesAcrossTheBufferEdgeStayWhole) {
    // The content runs past two buffer edges at least. The number in each line shows which one was
    // lost, doubled or split.
    std::string content;
    int count = 0;
    while (content.size() < 3 * LineReader::kBufferSize) content += "line " + std::to_string(count++) + "\r\n";
    std::vector<std::string> lines = ReadAll(content);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(lines[i], "line " + std::to_string(i) + "\r\n");
}

TEST_F(LineReaderTest, NulBytesDoNotEndTheFile) {
    // The length is given because the text holds NULs: 5 bytes for the first line, 3 for the
    // second and 7 for the last.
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

// The formatter gives what the C library's snprintf gives, for every buffer
// size, on the conversions it writes itself and on those it hands on.
template <class String, class Text, class Library>
void ExpectSameAsLibrary(int line, String string, Text text, Library library) {
    // Makes a failure name the line of the macro call instead of a line in this template.
    SCOPED_TRACE(line);
    char want[2048];
    const int full = library(want, sizeof want);
    ASSERT_GE(full, 0);
    ASSERT_LT(full, static_cast<int>(sizeof want));
    EXPECT_EQ(string(), std::string(want, static_cast<std::size_t>(full)));
    // From room for the NUL alone up to 600, which still cuts the longest text below.
    for (std::size_t cap : {1, 2, 7, 64, 600}) {
        char got[sizeof want], ref[sizeof want];
        std::memset(got, '#', sizeof got);
        std::memset(ref, '#', sizeof ref);
        library(ref, cap);
        const std::size_t n = text(got, cap);
        // snprintf returns the length the whole text would have, FormatText what it stored: for
        // 700 characters and a buffer of 64 that is 63.
        EXPECT_EQ(n, std::min(static_cast<std::size_t>(full), cap - 1)) << cap;
        // One byte beyond the buffer is compared as well. It must still be the # of the fill, as
        // must the bytes behind the NUL.
        EXPECT_EQ(std::string(got, cap + 1), std::string(ref, cap + 1)) << cap;
    }
}

// The arguments are pasted into three lambdas and evaluated again at each call, so they must have
// no side effects.
#define EXPECT_SAME_AS_LIBRARY(...)                                                   \
    ExpectSameAsLibrary(                                                              \
        __LINE__, [&] { return FormatString(__VA_ARGS__); },                          \
        [&](char* d, std::size_t c) { return FormatText(d, c, __VA_ARGS__); },        \
        [&](char* d, std::size_t c) { return std::snprintf(d, c, __VA_ARGS__); })

// Volatile, so the compiler cannot know that the pointer is null and treat the %s specially.
const char* volatile gNoText = nullptr;

TEST(Format, SameAsTheLibrary) {
    const std::string longText(700, 'L');
    EXPECT_SAME_AS_LIBRARY("%-2.2d/%-2.2d/%-4.4d %-2.2d:%-2.2d:%-2.2d.%-3.3d %s ", 1, 2, 2027, 7, 5, 9, 45, "m00001");
    EXPECT_SAME_AS_LIBRARY("%-2.2d/%-4.4d.%-3.3d", 123, 12345, 1000);
    EXPECT_SAME_AS_LIBRARY("plain text, no conversion");
    EXPECT_SAME_AS_LIBRARY("%d %i %u %x %X|%d", -1, INT_MIN, UINT_MAX, 255u, 0xABCu, INT_MAX);
    EXPECT_SAME_AS_LIBRARY("%ld %lu %lld %llu %zu %lx %lX", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX, SIZE_MAX,
                           0xdeadbeefUL, 0xbeefUL);
    // A zero printed with precision 0 has no digits: %.0d gives nothing and %5.0d five blanks. The
    // padding zeros of %05d go behind the sign, as in -0042.
    EXPECT_SAME_AS_LIBRARY("%5d|%-5d|%05d|%.0d|%5.0d|%.3d|%8.3d|%-8.3d|%.d", 42, 42, -42, 0, 0, -7,
                           7, 7, 0);
    EXPECT_SAME_AS_LIBRARY("%08x|%-8X|%.4x|%010u|%2u", 0xabcu, 0xabcu, 0x1u, 99u, 12345u);
    // A negative precision passed for .* counts as none, so "all" comes out whole.
    EXPECT_SAME_AS_LIBRARY("%s|%10s|%-10s|%.2s|%.*s|%.*s|%.*s|%.0s", "abc", "abc", "abc", "abc", 2, "abcdef", -1,
                           "all", 9, "ab", "gone");
    EXPECT_SAME_AS_LIBRARY("[%s] and [%.*s]", longText.c_str(), 650, longText.c_str());
    EXPECT_SAME_AS_LIBRARY("%c|%3c|%-3c|%%|100%%", 'a', 'b', 'c');
    // The NUL counts as a character: the length is 14, and the text after it must be there too.
    EXPECT_SAME_AS_LIBRARY("before %c after", 0);  // a NUL inside the text
    // Handed on to the library.
    EXPECT_SAME_AS_LIBRARY("%s", gNoText);
    EXPECT_SAME_AS_LIBRARY("%*d|%-*d|%0*d", 6, 1, 6, 2, 6, -3);
    EXPECT_SAME_AS_LIBRARY("%+d|% d|%#x|%#o|%o|%hd|%hhu", 5, 5, 255u, 8u, 8u, static_cast<short>(-3),
                           static_cast<unsigned char>(200));
    EXPECT_SAME_AS_LIBRARY("%f|%.2f|%e|%g|%5.1f", 1.5, 2.345, 1e10, 0.0001, -3.25);
    EXPECT_SAME_AS_LIBRARY("%p|%lc", static_cast<void*>(nullptr), static_cast<wint_t>('w'));
    EXPECT_SAME_AS_LIBRARY("%2$s %1$s", "world", "hello");
}

}  // namespace
