// Editing of queued envelope files.
#pragma once

struct MessageContext;

// Appends the junk-mail weight line to the envelope file.
void AddWeightLine(MessageContext& ctx);
