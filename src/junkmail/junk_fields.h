// Per-message and process-wide fields of the junk-mail engine.
#pragma once

struct JunkMessageFields {
    // Total junk-mail weight of the message.
    int totalWeight = 0;
};
struct JunkGlobals {};
