// The diagnostics file "diags.txt" in the product folder.
#pragma once

#include <string>
#include <string_view>

struct MessageContext;

std::string DiagnosticsPath();
// The head, written by the poller at start-up (replaces the file).
void WriteDiagnosticsHead();
// The product details, appended by the first worker after the start.
void AppendProductDetails(MessageContext& ctx);
// Appends one text to the file (engine errors of the poller).
void AppendDiagnostics(std::string_view text);
