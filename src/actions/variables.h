// %NAME% template variables of configured texts and templates.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/fixed_text.h"

struct MessageContext;

// The result goes into a header line or an envelope line: values that came
// from the message, the envelope or DNS have their control characters
// (CR and LF included) replaced by blanks.
constexpr int kExpandForHeader = 1;

// Replaces every variable of the NUL-terminated text in place. The result
// is cut to fit capacity (terminator included) and is never scanned again.
// The caller tag names the caller in the log line for unknown variables.
char* ExpandVariables(MessageContext& ctx, char* text, std::size_t capacity, const char* callerTag, int flags = 0);

// The same for a text of any length, giving a new text of at most
// `capacity - 1` characters.
std::string ExpandVariablesText(MessageContext& ctx, std::string_view text, std::size_t capacity,
                                const char* callerTag, int flags = 0);

template <std::size_t N>
FixedText<N>& ExpandVariables(MessageContext& ctx, FixedText<N>& text, const char* callerTag, int flags = 0) {
    ExpandVariables(ctx, text.data(), N, callerTag, flags);
    text.sync();
    return text;
}
