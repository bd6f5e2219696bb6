#include "hijack/hijack.h"

#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/message_context.h"

int LoadHijackConfiguration(MessageContext& ctx) {
    std::string path = JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), "Hijack.CFG");
    if (!FileExists(path)) {
        ctx.enabledFilters &= ~kFilterHijack;
        return 0;
    }
    return 1;
}

void CreateRelayStatistics(MessageContext&) {}
int CheckRelayRate(MessageContext& ctx) { return ctx.passOn; }
void UpdateRelayStatistics(MessageContext&) {}
void RunRelayMonitor() {}
