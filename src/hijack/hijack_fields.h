// Per-message and process-wide fields of the outgoing-spam filter.
#pragma once

struct HijackMessageFields {};
struct HijackGlobals {};
