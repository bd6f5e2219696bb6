// The action vocabulary shared by every filter: 21 codes in severity order.
#pragma once

#include <cstdint>
#include <string_view>

struct MessageContext;

enum ActionCode : std::int32_t {
    kActionIgnore = 0,
    kActionLog = 1,
    kActionWhitelist = 2,
    kActionBeep = 3,
    kActionPopup = 4,
    kActionCopyTo = 5,
    kActionWarn = 6,
    kActionFooter = 7,
    kActionHeader = 8,
    kActionSubject = 9,
    kActionCopyFile = 10,
    kActionAttach = 11,
    kActionMailbox = 12,
    kActionDigest = 13,
    kActionAlert = 14,
    kActionConfirm = 15,
    kActionRouteTo = 16,
    kActionHold = 17,
    kActionBounce = 18,
    kActionDeleteRecipient = 19,
    kActionDelete = 20,
};

constexpr int kActionCount = 21;

// A set of action codes; the code is the bit number.
using ActionSet = std::uint32_t;

constexpr ActionSet ActionBit(int code) {
    return (code >= 0 && code < kActionCount) ? (ActionSet{1} << code) : ActionSet{0};
}

// Keyword to code, ignoring case, whole word. DIGEST also sets digestUsed.
// Any other word gives LOG and a warning in the junk-mail log.
ActionCode ParseActionWord(MessageContext& ctx, std::string_view word);
// Keyword to code without side effects; -1 when the word is no action.
int LookUpActionWord(std::string_view word);
// The keyword of a code; "NO ACTION DEFINE" outside 0..20.
const char* ActionName(int code);
