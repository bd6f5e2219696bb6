// Per-message and process-wide fields of the virus engine.
#pragma once

struct VirusMessageFields {};
struct VirusGlobals {};
