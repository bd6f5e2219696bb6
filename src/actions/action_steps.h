// The steps of the junk-mail actions: action files, resolution per
// recipient, execution, final actions and the message rewrite.
#pragma once

#include <string>
#include <string_view>

#include "actions/action_codes.h"

struct MessageContext;
class File;

// Action-file levels.
constexpr int kLevelGlobalFile = 1;
constexpr int kLevelDomainFile = 2;
constexpr int kLevelUserFile = 3;

// The entry matching every sender in a whitelist file ("all@any.sender"
// reduces to it as well).
constexpr std::string_view kWhitelistWildcard = "@any.sender";

// Picks and reads the action file of an address; recipient number -1 is the
// sender.
void LoadRecipientConfiguration(MessageContext& ctx, std::string_view address, int recipNumber);
// Reads one action file into the per-test action table; depth counts the
// REDIRECT steps.
void LoadActions(MessageContext& ctx, std::string_view path, int level, File& file, int local,
                 std::string_view address, int depth = 0);
// Puts the per-test action table back to its start for a new address.
void ResetActionTable(MessageContext& ctx, int local);
// 1 when the action is allowed at that level, 0 when it becomes IGNORE.
int CheckActionLevel(MessageContext& ctx, std::string_view path, std::string_view testName, int level, int code);
// Whitelists the message when the envelope sender matches an entry.
void ApplyWhitelistFile(MessageContext& ctx, std::string_view path);
// True when the text can stand as one file or folder name: not empty, no
// separator, not "." or "..", no NUL or control character.
bool IsSafePathComponent(std::string_view name);

// One line of the actions in a set, in the fixed order of the log.
std::string ActionSetText(ActionSet set);
void LogActionSet(MessageContext& ctx, std::string_view prefix, ActionSet set);
// The pre-whitelist; 1 when the message is whitelisted by it.
int DoPreWhitelist(MessageContext& ctx);

// The actions of every fired test for one recipient (or the sender when
// continueFlag is null). Returns 1.
int DoAction(MessageContext& ctx, std::string_view name, int& bodyHeaderAdded, ActionSet& cumulative,
             int* continueFlag);
void AddActionToSet(ActionSet& set, int code);
// Turns the message into an attachment of a new message.
void DoAttach(MessageContext& ctx);

// Rewrites the data file once with the collected texts.
void AlterMessage(MessageContext& ctx, std::string_view headerLines, std::string_view subjectTag,
                  std::string_view bodyHeader, std::string_view footer);
// The text written for a part of that content type (kind 1 body header,
// 2 footer); empty for none.
std::string BuildInsertText(std::string_view text, int kind, std::string_view contentType);
// Removes RFC 822 comments in place.
std::string StripComments(std::string_view header);

// Creates every missing folder of the path's folder part.
void CreateHoldFolder(MessageContext& ctx, std::string_view path);
