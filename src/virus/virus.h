// The virus engine's entry points for the pipeline.
#pragma once

struct MessageContext;

// Reads Virus.CFG; clears the virus bit of enabledFilters when it is missing.
int LoadVirusConfiguration(MessageContext& ctx);
// Runs the virus filter on the message.
void RunVirusFilter(MessageContext& ctx);
