/*
 * Wraps vsnprintf so that callers get either text cut to a buffer or a string of full length, and
 * empty text when formatting fails.
 */
#include "text/format.h"

#include <cstdio>

std::size_t FormatTextV(char* dst, std::size_t cap, const char* fmt, va_list ap) {
    if (cap == 0) return 0;
    int n = std::vsnprintf(dst, cap, fmt, ap);
    if (n < 0) {
        dst[0] = '\0';
        return 0;
    }
    // vsnprintf returns the untruncated length; with cap 8 and a 10-character result, 7 characters
    // were stored.
    return static_cast<std::size_t>(n) < cap ? static_cast<std::size_t>(n) : cap - 1;
}

std::size_t FormatText(char* dst, std::size_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::size_t n = FormatTextV(dst, cap, fmt, ap);
    va_end(ap);
    return n;
}

std::string FormatStringV(const char* fmt, va_list ap) {
    char small[512];
    // The first pass uses up a copy, because text of 512 characters or more needs ap again for the
    // second.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    // One extra byte for the terminator, removed again by the resize.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string FormatString(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = FormatStringV(fmt, ap);
    va_end(ap);
    return s;
}
