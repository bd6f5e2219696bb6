// The crash report written when a fault guard catches a fault.
#pragma once

struct FaultInfo;
struct MessageContext;

// Logs the fault and appends the report to "BRELLUM.GP1" in the product
// folder (the raw stack to "BRELLUM.GP2").
void WriteCrashReport(MessageContext& ctx, const FaultInfo& info);
