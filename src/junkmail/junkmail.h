// The junk-mail engine's entry points for the pipeline.
#pragma once

struct MessageContext;

// Reads global.CFG; clears the junk-mail bit of enabledFilters when it is
// missing. 1 when the file was read.
int LoadJunkMailConfiguration(MessageContext& ctx);
// Puts the process-wide lookup settings back to their built-in values.
void ResetJunkMailLookupSettings();
