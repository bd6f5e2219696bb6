// The limits of template variables and templates at their edges: a
// recipient list keeps each address that fits with its separator under the
// limit; a notification body keeps each line that leaves it under its limit;
// the spamattach.eml template is used up to its size.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "action_fixture.h"
#include "actions/action_steps.h"
#include "actions/notify.h"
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

class TemplateLimitsTest : public ActionFixture {};

TEST_F(TemplateLimitsTest, NotificationBodyStaysUnderItsLimit) {
    Drop(MakeEnvelope("sender@remote.test", "bob@example.com"), MakeMessage("192.0.2.1"));
    // 65 lines of 1000 characters take 65130 bytes with their CR LF; the
    // longest line after them that keeps the body under the limit is kept,
    // one character more is dropped and a short line after it still fits.
    std::string lines;
    for (int i = 0; i < 65; ++i) lines += std::string(1000, 'b') + "\r\n";
    const std::size_t room = kNotifyBodyLimit - 1 - lines.size() - 2;
    const struct {
        std::size_t last;
        bool kept;
    } cases[] = {{room, true}, {room + 1, false}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].last);
        const std::string last(cases[i].last, 'c');
        const std::string tpl = inst.WriteProductFile(
            "n.eml", "From: postmaster@%LOCALHOST%\r\nTo: %MAILFROM%\r\nSubject: n\r\n\r\n" + lines + last + "\r\nend\r\n");
        SendTemplateMessage(*ctx, tpl, i, LogId::Junk);
        const std::string data = Read(JoinPath(inst.spoolDir(), "X" + std::to_string(i) + "m1.eml"));
        const std::size_t body = data.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(data.substr(body + 4), lines + (cases[i].kept ? last + "\r\n" : "end\r\n"));
    }
}

TEST_F(TemplateLimitsTest, AttachTemplateIsUsedUpToItsSize) {
    // A template of exactly the bytes read is used whole; of one byte more,
    // that byte is left out.
    for (std::size_t size : {kAttachTemplateSize - 1, kAttachTemplateSize}) {
        SCOPED_TRACE(size);
        Drop(MakeEnvelope("sender@remote.test", "bob@example.com"), MakeMessage("192.0.2.1"),
             "m" + std::to_string(size));
        const std::string head = "Subject: wrapped\r\nX-Fill: ";
        const std::string tpl = head + std::string(size - head.size() - 5, 'w') + "\r\n\r\nZ";
        ASSERT_EQ(tpl.size(), size);
        inst.WriteProductFile("spamattach.eml", tpl);
        const std::string before = Data();
        DoAttach(*ctx);
        EXPECT_EQ(Data(), tpl.substr(0, kAttachTemplateSize - 1) + before + "----\r\n\r\n");
    }
}

}  // namespace
