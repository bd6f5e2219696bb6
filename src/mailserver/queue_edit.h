// Editing of queued envelope files: the weight line and the recipient edits
// of the actions. Every write replaces the file atomically.
#pragma once

#include <string>
#include <string_view>

#include "text/fixed_text.h"
#include "text/limits.h"

struct MessageContext;
class File;

enum QueueEditOp {
    kQueueChangeMailbox = 1,
    kQueueRoute = 2,
    kQueueCopy = 3,
    kQueueDeleteRecipient = 4,
    kQueueSave = 5,
};

// Appends "brellumWt: <totalWeight>" to the envelope file.
void AddWeightLine(MessageContext& ctx);
// One recipient edit of the envelope (held in memory until kQueueSave).
// For kQueueRoute the recipient text becomes the form found in the file.
// Returns 1 when the text was changed or saved, 0 otherwise.
int AlterRecip(MessageContext& ctx, int op, FixedText<kAddressWidth>* recipient, std::string_view param);

// Creates the new file of a queue-file rewrite at its fixed temporary name.
// A file of that name is a leftover of a rewrite that a kill cut short: it is
// deleted and the file created again (never opened through what is there).
bool CreateRewriteFile(File& file, const std::string& path);

// Every (or the first) occurrence of find replaced, case-sensitive.
std::string ReplaceText(std::string_view text, std::string_view find, std::string_view replacement, bool firstOnly);
// For each occurrence of find (the first found ignoring case, the others
// with case), removes everything from it up to and including its line's CR LF.
std::string RemoveLinePart(std::string_view text, std::string_view find, bool firstOnly);
// True when the text is one address as an envelope item: not empty, no ",",
// blank, tab, CR, LF or other control character.
bool IsSingleAddress(std::string_view text);
