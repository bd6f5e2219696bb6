// Per-message and process-wide fields of the mail-server integration.
#pragma once

#include "text/fixed_text.h"

struct MailMessageFields {};
struct MailServerGlobals {
    FixedText<256> hostName;
    FixedText<256> dnsServer;
};
