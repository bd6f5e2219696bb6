// The template variables' list limit at its edge: a recipient list keeps
// each address that fits with its separator under the limit and leaves out
// each one that would not.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "actions/variables.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "text/limits.h"

namespace {

// An address of `length` characters.
std::string Address(int i, std::size_t length) {
    std::string tail = std::to_string(i) + "@local.example";
    return std::string(length - tail.size(), 'a') + tail;
}

TEST(ActionLimitsTest, RecipientListsStopAtTheListLimit) {
    // Nine addresses of 98 characters take 900 with their ", "; the tenth
    // fits when it and its separator stay under the limit.
    constexpr std::size_t kEach = kVariableListLimit / 10 - 2;
    struct Case {
        std::size_t tenth;
        bool kept;
    } cases[] = {{kVariableListLimit - 9 * (kEach + 2) - 3, true}, {kVariableListLimit - 9 * (kEach + 2) - 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tenth);
        ResetGlobals();
        auto ctx = std::make_unique<MessageContext>();
        std::string expected;
        ctx->recipCount = 11;
        for (int i = 0; i < ctx->recipCount; ++i) {
            // A short eleventh address still fits after a tenth left out,
            // not after a tenth that filled the list.
            std::string a = Address(i, i < 9 ? kEach : i == 9 ? c.tenth : 20);
            ctx->recips[i].address = a;
            ctx->recips[i].recipFlags = kRecipLocal;
            if (i < 9 || (i == 9) == c.kept) expected += (expected.empty() ? "" : ", ") + a;
        }
        for (const char* variable : {"%ALLRECIPS%", "%LOCALRECIPS%", "%REALRECIPS%"}) {
            SCOPED_TRACE(variable);
            std::string list = ExpandVariablesText(*ctx, variable, 4096, "TEST");
            EXPECT_EQ(list, expected);
            EXPECT_LT(list.size(), kVariableListLimit);
        }
    }
}

}  // namespace
