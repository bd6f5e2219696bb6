#include "virus/virus.h"

#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/message_context.h"

int LoadVirusConfiguration(MessageContext& ctx) {
    std::string path = JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), "Virus.CFG");
    if (!FileExists(path)) {
        ctx.enabledFilters &= ~kFilterVirus;
        return 0;
    }
    return 1;
}

void RunVirusFilter(MessageContext&) {}
