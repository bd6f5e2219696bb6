// The crash report written when a fault guard catches a fault.
#pragma once

#include <string>

struct FaultInfo;
struct MessageContext;

// Logs the fault and appends the report to "BRELLUM.GP1" in the product
// folder (the raw stack to "BRELLUM.GP2").
void WriteCrashReport(MessageContext& ctx, const FaultInfo& info);

// Adds a line and its CRLF to the report text unless the text would then pass
// kCrashReportTextLimit characters; such a line is left out (a shorter one
// after it may still fit). True if the line was added.
bool AddCrashReportLine(std::string& report, const std::string& line);
