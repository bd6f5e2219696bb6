// Junk-mail tests that run an operator's program on the message: external,
// externalplus and the bitmask masters with their members.
#pragma once

struct MessageContext;

// An external or externalplus test.
void RunExternalTest(MessageContext& ctx, int testIndex);
// A bitmask test: a master runs its program and judges its members; a
// member does nothing on its own.
void RunBitmaskMaster(MessageContext& ctx, int testIndex);
// Whether a bitmask test is a master (its bit value reads as 0 or as no number).
bool IsBitmaskMaster(MessageContext& ctx, int testIndex);
