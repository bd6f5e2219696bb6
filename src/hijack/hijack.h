// The outgoing-spam filter's entry points for the pipeline.
#pragma once

#include <cstdint>
#include <string_view>

struct MessageContext;

// Reads Hijack.CFG; clears the outgoing-spam bit when it is missing.
int LoadHijackConfiguration(MessageContext& ctx);
void CreateRelayStatistics(MessageContext& ctx);
// Runs under the global lock; the result is the new passOn.
int CheckRelayRate(MessageContext& ctx);
void UpdateRelayStatistics(MessageContext& ctx);
// The relay monitor thread: one run over the held senders.
void RunRelayMonitor();

// Keeps a line written to the virus log among the last 100 shown on the
// console ("head text", cut to 127 characters). Nothing while the relay
// statistics do not exist.
void RecordVirusLogLine(std::string_view head, std::string_view text);

// The tick counter of the counting windows and of the monitor's expiry
// (milliseconds). Tests put a clock of their own in; nullptr restores the
// steady clock.
std::int64_t RelayTickMs();
void SetRelayClockForTests(std::int64_t (*clock)());
