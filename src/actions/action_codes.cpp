/*
 * Maps action keywords to their codes and back through one table in which a word's position is its
 * code, so the table must keep the order of the ActionCode enum. The plain lookup scans the table
 * from the front. The parser wraps that lookup, notes a DIGEST on the message context, and turns
 * an unknown word into LOG with a warning.
 */
#include "actions/action_codes.h"

#include "service/log.h"
#include "service/message_context.h"
#include "text/text.h"

namespace {

// Literals, so each name's text ends with a NUL (ActionName).
constexpr std::string_view kNames[kActionCount] = {
    "IGNORE", "LOG",     "WHITELIST", "BEEP",  "POPUP",   "COPYTO",  "WARN",
    "FOOTER", "HEADER",  "SUBJECT",   "COPYFILE", "ATTACH", "MAILBOX", "DIGEST",
    "ALERT",  "CONFIRM", "ROUTETO",   "HOLD",  "BOUNCEONLYIFYOUMUST", "DELETE_RECIPIENT", "DELETE",
};

}  // namespace

int LookUpActionWord(std::string_view word) {
    for (int code = 0; code < kActionCount; ++code) {
        // The whole word has to match, so DELETE passes by DELETE_RECIPIENT at 19 and ends at 20.
        if (EqualsNoCase(word, kNames[code])) return code;
    }
    return -1;
}

ActionCode ParseActionWord(MessageContext& ctx, std::string_view word) {
    int code = LookUpActionWord(word);
    if (code == kActionDigest) ctx.digestUsed = 1;
    if (code >= 0) return static_cast<ActionCode>(code);
    LOG_JUNK(ctx, 20,
             "Warning: misconfiguration in following line in configuration file ('%.*s' is not an ACTION). May be a "
             "duplicate test definition?",
             static_cast<int>(word.size()), word.data());
    return kActionLog;
}

const char* ActionName(int code) {
    if (code < 0 || code >= kActionCount) return "NO ACTION DEFINE";
    return kNames[code].data();
}
