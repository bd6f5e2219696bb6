// The one bounded printf-style formatter. Every format is checked by the
// compiler through the format attribute.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

// Formats into dst (capacity cap including the terminator), cut to fit.
// Returns the number of characters written.
std::size_t FormatText(char* dst, std::size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
std::size_t FormatTextV(char* dst, std::size_t cap, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));

// Formats into a new string of any length.
std::string FormatString(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
