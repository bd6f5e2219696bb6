/*
 * Checks that global.CFG exists in the product folder under the install directory and turns the
 * junk-mail filter off without it.
 */
#include "junkmail/junkmail.h"

#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/message_context.h"

int LoadJunkMailConfiguration(MessageContext& ctx) {
    std::string path = JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), "global.CFG");
    if (!FileExists(path)) {
        ctx.enabledFilters &= ~kFilterJunkMail;
        return 0;
    }
    return 1;
}

void ResetJunkMailLookupSettings() {}
