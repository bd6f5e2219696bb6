// The main configuration file "Brellum.CFG".
#pragma once

#include <string_view>

struct MessageContext;

// Reads the product folder's Brellum.CFG into ctx and the process-wide
// settings. 0 when the file does not exist (defaults stay), else 1.
int ReadMainConfiguration(MessageContext& ctx);
// Applies one normalised line.
void ApplyMainSetting(MessageContext& ctx, std::string_view line);
