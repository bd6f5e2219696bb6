/*
 * Checks the table that ties action words to numeric codes, names and bits. Parsing takes a
 * message context because it can leave traces there: one word raises a use counter, and an unknown
 * word leaves a warning that the test finds in the junk log after a flush. The reverse lookups
 * from code to name and bit need no context.
 */
#include <gtest/gtest.h>

#include <memory>

#include "actions/action_codes.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "support/temp_dir.h"

TEST(ActionCodes, WordsGiveTheirCodesIgnoringCase) {
    auto ctx = std::make_unique<MessageContext>();
    struct Case {
        const char* word;
        int code;
    } cases[] = {{"ignore", 0},          {"LOG", 1},     {"Whitelist", 2}, {"beep", 3},     {"popup", 4},
                 {"copyto", 5},          {"warn", 6},    {"footer", 7},    {"header", 8},   {"subject", 9},
                 {"copyfile", 10},       {"attach", 11}, {"mailbox", 12},  {"alert", 14},   {"confirm", 15},
                 {"routeto", 16},        {"hold", 17},   {"bounceonlyifyoumust", 18},
                 {"delete_recipient", 19}, {"Delete", 20}};
    for (const Case& c : cases) {
        EXPECT_EQ(ParseActionWord(*ctx, c.word), c.code) << c.word;
        EXPECT_STRCASEEQ(ActionName(c.code), c.word);
    }
    EXPECT_EQ(ctx->digestUsed, 0);
    // Kept out of the table because parsing this word also counts in digestUsed, which the table's
    // words must have left at 0.
    EXPECT_EQ(ParseActionWord(*ctx, "digest"), kActionDigest);
    EXPECT_EQ(ctx->digestUsed, 1);
}

TEST(ActionCodes, UnknownWordIsLogWithWarning) {
    TempDir dir;
    ResetGlobals();
    Globals().junkLogPath = dir.Join("junk.log");
    auto ctx = std::make_unique<MessageContext>();
    EXPECT_EQ(ParseActionWord(*ctx, "REJECT"), kActionLog);
    // The whole word has to match: this one begins with a known word and still falls back to log.
    EXPECT_EQ(ParseActionWord(*ctx, "DELETEX"), kActionLog);
    FlushJunkLog(*ctx);
    std::string log = dir.Read("junk.log");
    EXPECT_NE(log.find("Warning: misconfiguration in following line in configuration file ('REJECT' is not an "
                       "ACTION). May be a duplicate test definition?"),
              std::string::npos)
        << log;
}

TEST(ActionCodes, NamesAndBits) {
    EXPECT_STREQ(ActionName(21), "NO ACTION DEFINE");
    EXPECT_STREQ(ActionName(-1), "NO ACTION DEFINE");
    // The bit is 1 shifted by the code: 20 gives 1 << 20 = 1048576. Code 21 has no action, so it
    // gives 0 and not 1 << 21.
    EXPECT_EQ(ActionBit(kActionDelete), 1048576u);
    EXPECT_EQ(ActionBit(kActionIgnore), 1u);
    EXPECT_EQ(ActionBit(21), 0u);
}
