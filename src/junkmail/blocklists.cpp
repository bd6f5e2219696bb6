// DNS lookups of the junk-mail engine: the remote host's reverse name and
// the blocklist tests.
#include <string>

#include "junkmail/junkmail.h"
#include "mailserver/mailserver.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/text.h"

void ResolveRemoteHost(MessageContext& ctx, std::string_view address) {
    ctx.remoteIp = address;
    std::uint32_t num = 0;
    ParseIpv4(ctx.remoteIp.view(), num);
    ctx.remoteIpNum = num;
    LOG_JUNK(ctx, 100, "Setting remote IP address to %s", ctx.remoteIp.c_str());
    const unsigned a = num >> 24, b = (num >> 16) & 255;
    if (a == 0 || a == 10 || a == 127 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31)) {
        ctx.reverseDns = "(Private IP)";
        LOG_JUNK(ctx, 100, "revdns: Private IP");
        return;
    }
}

void RunIp4rTests(MessageContext&) {}
void RunDnsblTests(MessageContext&) {}
int RunRhsblTest(MessageContext&, int) { return 1; }
