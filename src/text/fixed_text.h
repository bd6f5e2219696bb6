// Fixed-capacity, NUL-terminated text. Per-message texts have observable
// capacities (a sender is cut at 129 characters), so they are modelled here
// rather than with std::string: assignment cuts to fit, an append that would
// overflow is skipped as a whole.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "text/format.h"

template <std::size_t N>
class FixedText {
    static_assert(N >= 1, "FixedText needs room for its terminator");

public:
    FixedText() noexcept { buf_[0] = '\0'; }
    FixedText(std::string_view s) noexcept { assign(s); }  // NOLINT: implicit by design
    FixedText(const char* s) noexcept { assign(s ? std::string_view(s) : std::string_view()); }
    FixedText(const FixedText& o) noexcept { assign(o.view()); }
    template <std::size_t M>
    FixedText(const FixedText<M>& o) noexcept { assign(o.view()); }

    FixedText& operator=(const FixedText& o) noexcept {
        if (this != &o) assign(o.view());
        return *this;
    }
    FixedText& operator=(std::string_view s) noexcept { assign(s); return *this; }
    FixedText& operator=(const char* s) noexcept { assign(s ? std::string_view(s) : std::string_view()); return *this; }
    template <std::size_t M>
    FixedText& operator=(const FixedText<M>& o) noexcept { assign(o.view()); return *this; }

    // Largest number of characters the text can hold (N includes the terminator).
    static constexpr std::size_t capacity() noexcept { return N - 1; }

    // Copies s, cut to the capacity.
    void assign(std::string_view s) noexcept {
        std::size_t n = s.size() < N - 1 ? s.size() : N - 1;
        if (n) std::memmove(buf_, s.data(), n);
        len_ = n;
        buf_[n] = '\0';
    }

    // Appends s only when all of it fits; returns whether it did.
    bool append(std::string_view s) noexcept {
        if (s.size() > N - 1 - len_) return false;
        if (!s.empty()) std::memmove(buf_ + len_, s.data(), s.size());
        len_ += s.size();
        buf_[len_] = '\0';
        return true;
    }
    bool append(char c) noexcept { return append(std::string_view(&c, 1)); }
    FixedText& operator+=(std::string_view s) noexcept { append(s); return *this; }

    // printf into the text, cut to fit.
    __attribute__((format(printf, 2, 3))) void format(const char* fmt, ...) noexcept {
        va_list ap;
        va_start(ap, fmt);
        FormatTextV(buf_, N, fmt, ap);
        va_end(ap);
        len_ = std::strlen(buf_);
    }
    // printf appended to the text; skipped as a whole when it would not fit.
    __attribute__((format(printf, 2, 3))) bool appendFormat(const char* fmt, ...) noexcept {
        va_list ap;
        va_start(ap, fmt);
        std::string s = FormatStringV(fmt, ap);
        va_end(ap);
        return append(s);
    }

    void clear() noexcept { len_ = 0; buf_[0] = '\0'; }
    // Cuts the text to at most n characters.
    void truncate(std::size_t n) noexcept {
        if (n < len_) { len_ = n; buf_[n] = '\0'; }
    }
    // Re-reads the length after the buffer was written through data().
    void sync() noexcept {
        buf_[N - 1] = '\0';
        len_ = std::strlen(buf_);
    }

    const char* c_str() const noexcept { return buf_; }
    char* data() noexcept { return buf_; }
    const char* data() const noexcept { return buf_; }
    std::size_t size() const noexcept { return len_; }
    std::size_t length() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }
    std::string_view view() const noexcept { return std::string_view(buf_, len_); }
    std::string str() const { return std::string(buf_, len_); }
    operator std::string_view() const noexcept { return view(); }
    char& operator[](std::size_t i) noexcept { return buf_[i]; }
    char operator[](std::size_t i) const noexcept { return buf_[i]; }
    char back() const noexcept { return len_ ? buf_[len_ - 1] : '\0'; }

    friend bool operator==(const FixedText& a, std::string_view b) noexcept { return a.view() == b; }

private:
    char buf_[N];
    std::size_t len_ = 0;
};
