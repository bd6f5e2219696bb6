// The virus engine's entry points.
#pragma once

#include <string_view>

struct MessageContext;

// Reads Virus.CFG; clears the virus bit of enabledFilters when it is missing.
// 1 when the file was read, 0 when it is missing.
int LoadVirusConfiguration(MessageContext& ctx);
// Applies one normalised Virus.CFG line.
void ApplyVirusSettingLine(MessageContext& ctx, std::string_view line);

// 1 when this message is not to be scanned (skip rules and exclusion files).
int IsVirusScanSkipped(MessageContext& ctx, std::string_view dataPath);
// 1 when virus_domains.txt / virus_users.txt say the message is not scanned.
int IsExcludedByDomainOrUser(MessageContext& ctx);
// Switches the vulnerability tests off for allowed senders and recipients.
void ApplyVulnerabilityAllowLists(MessageContext& ctx);

// Walks the message, decodes its parts into the work folder and runs the
// vulnerability tests; returns the scan's result code.
int ScanMessageForViruses(MessageContext& ctx, std::string_view dataPath);

// Runs the virus filter on the message (the pipeline's step).
void RunVirusFilter(MessageContext& ctx);
