/*
 * Drops the queue file text held in the message context and writes a log line for each fired test
 * whose action is POPUP.
 */
#include "actions/actions.h"

#include "actions/action_codes.h"

#include "junkmail/junkmail.h"
#include "service/log.h"
#include "service/message_context.h"

void ReleaseActions(MessageContext& ctx) {
    ctx.queueFileText.reset();
}

void PopUpStep(MessageContext& ctx) {
    for (int i = 0; i < ctx.testCount; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const TestDefinition& t = ctx.tests[k];
        if (!t.triggered || ctx.testActionCode[k] != kActionPopup) continue;
        // The default text is filled in here, since LoadActions supplies one only for SUBJECT and
        // WARN.
        if (ctx.testActionParam[k].empty()) ctx.testActionParam[k] = "Brellum Pop-up";
        LOG_JUNK(ctx, 100, "An E-mail from %s to %s triggered the %s test in Brellum.\r\nSubject: %s", ctx.sender.c_str(),
                 ctx.recips[0].address.c_str(), t.name.c_str(), ctx.subject.c_str());
    }
}
