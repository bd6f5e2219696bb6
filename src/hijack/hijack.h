// The outgoing-spam filter's entry points for the pipeline.
#pragma once

struct MessageContext;

// Reads Hijack.CFG; clears the outgoing-spam bit when it is missing.
int LoadHijackConfiguration(MessageContext& ctx);
void CreateRelayStatistics(MessageContext& ctx);
// Runs under the global lock; the result is the new passOn.
int CheckRelayRate(MessageContext& ctx);
void UpdateRelayStatistics(MessageContext& ctx);
// The relay monitor thread: one run over the held senders.
void RunRelayMonitor();
