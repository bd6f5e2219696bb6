/*
 * Formats printf-style text into a caller's buffer or a std::string, with a fast path for the
 * common conversions and vsnprintf for the rest. The public functions all end in Format, which
 * first lets FormatCommon write through a Sink and, if that gives up, formats the whole text again
 * with vsnprintf. Both paths report the full length the text needs, even when the buffer was too
 * small. FormatTextV turns that length into the number of characters stored, and FormatStringV
 * uses it to size a second pass.
 */
#include "text/format.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Writes into dst up to cap - 1 characters and counts all of them, as
// vsnprintf does.
class Sink {
public:
    // One byte is kept back for the terminator, which Format writes. A cap of 0 leaves no room, so
    // dst is then never touched.
    Sink(char* dst, std::size_t cap) : dst_(dst), room_(cap ? cap - 1 : 0) {}
    // Once the room is used up only total_ grows: with a cap of 4, putting "hello" stores "hel"
    // and leaves written_ at 3 and total_ at 5. written_ never exceeds room_, so the subtraction
    // cannot wrap.
    void Put(const char* s, std::size_t n) {
        if (written_ < room_) {
            std::size_t k = n < room_ - written_ ? n : room_ - written_;
            std::memcpy(dst_ + written_, s, k);
            written_ += k;
        }
        total_ += n;
    }
    void Fill(char c, std::size_t n) {
        if (written_ < room_) {
            std::size_t k = n < room_ - written_ ? n : room_ - written_;
            std::memset(dst_ + written_, c, k);
            written_ += k;
        }
        total_ += n;
    }
    std::size_t written() const { return written_; }
    std::size_t total() const { return total_; }

private:
    char* dst_;
    std::size_t room_;
    std::size_t written_ = 0;
    std::size_t total_ = 0;
};

struct Field {
    bool left = false, zero = false;
    int width = 0;
    int precision = -1;  // none
};

// Moves p past the digits and gives 0 when there are none, so "%.s" has precision 0. Returns -1
// before n * 10 + 9 could overflow: with a 32-bit int, 214748363 may take another digit but
// 214748364 may not. The callers then leave the format to vsnprintf.
int ReadNumber(const char*& p) {
    int n = 0;
    while (*p >= '0' && *p <= '9') {
        if (n > (INT_MAX - 9) / 10) return -1;
        n = n * 10 + (*p++ - '0');
    }
    return n;
}

// Pads with spaces only; FormatCommon has already turned away a 0 flag for the conversions that
// come here.
void PutPadded(Sink& out, const Field& field, const char* body, std::size_t n) {
    std::size_t pad = field.width > 0 && static_cast<std::size_t>(field.width) > n ? field.width - n : 0;
    if (!field.left) out.Fill(' ', pad);
    out.Put(body, n);
    if (field.left) out.Fill(' ', pad);
}

// base is 10 or 16.
void PutInteger(Sink& out, const Field& field, bool negative, unsigned long long value, unsigned base, bool upper) {
    // Digits are filled in from the end, so they come out in reading order without a reversal. The
    // longest 64-bit value has 20 decimal digits, which fits.
    char digits[24];
    std::size_t n = 0;
    if (base == 10) {
        for (; value; value /= 10) digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
    } else {
        const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        for (; value; value >>= 4) digits[sizeof digits - 1 - n++] = set[value & 15];
    }
    // Zero has one digit, unless a precision of 0 asks for none.
    if (n == 0 && field.precision != 0) digits[sizeof digits - 1 - n++] = '0';
    // Precision sets a minimum digit count and width a minimum for the whole field. For -42 with
    // "%8.5d", n is 2, zeros is 3, body is 6 with the sign and pad is 2, giving "  -00042".
    std::size_t zeros = field.precision > 0 && static_cast<std::size_t>(field.precision) > n ? field.precision - n : 0;
    const std::size_t body = zeros + n + (negative ? 1 : 0);
    std::size_t pad = field.width > 0 && static_cast<std::size_t>(field.width) > body ? field.width - body : 0;
    // The 0 flag pads with zeros after the sign, and only without a precision.
    if (field.zero && !field.left && field.precision < 0) {
        // The padding turns into zeros, which are written after the sign: -42 with "%05d" has body
        // 3 and pad 2, giving "-0042".
        zeros += pad;
        pad = 0;
    }
    if (!field.left) out.Fill(' ', pad);
    if (negative) out.Put("-", 1);
    out.Fill('0', zeros);
    out.Put(digits + sizeof digits - n, n);
    if (field.left) out.Fill(' ', pad);
}

// The common conversions (d i u x X s c %, with the - and 0 flags, a width,
// a precision or .*, and the l, ll and z sizes) written here, because the C
// library's general machinery costs several times the work for them. Gives
// false, having consumed ap, for anything else, which then goes to vsnprintf.
bool FormatCommon(Sink& out, const char* fmt, va_list ap) {
    const char* p = fmt;
    const char* const end = fmt + std::strlen(fmt);
    for (;;) {
        const char* next = static_cast<const char*>(std::memchr(p, '%', static_cast<std::size_t>(end - p)));
        if (!next) {
            out.Put(p, static_cast<std::size_t>(end - p));
            return true;
        }
        out.Put(p, static_cast<std::size_t>(next - p));
        // A lone % at the end leaves p on the terminator. It is then read as the conversion
        // character and reaches the default case, so p is not used again.
        p = next + 1;
        if (*p == '%') {
            out.Put("%", 1);
            ++p;
            continue;
        }
        Field field;
        // Zeros are taken as flags here, so a width starts with 1 to 9: "%08d" is the 0 flag and
        // width 8. Other flags, such as + or #, are not consumed and end in the default case.
        for (;; ++p) {
            if (*p == '-')
                field.left = true;
            else if (*p == '0')
                field.zero = true;
            else
                break;
        }
        if (*p >= '1' && *p <= '9') {
            field.width = ReadNumber(p);
            if (field.width < 0) return false;
        } else if (*p == '*') {
            return false;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                int n = va_arg(ap, int);
                // A negative precision argument counts as no precision, as in printf.
                field.precision = n < 0 ? -1 : n;
            } else {
                field.precision = ReadNumber(p);
                if (field.precision < 0) return false;
            }
        }
        int size = 0;  // 0 int, 1 long, 2 long long, 3 size_t
        if (*p == 'l') {
            ++p;
            size = 1;
            if (*p == 'l') {
                ++p;
                size = 2;
            }
        } else if (*p == 'z') {
            ++p;
            size = 3;
        }
        const char conv = *p++;
        switch (conv) {
            case 'd':
            case 'i': {
                long long v = size == 0   ? va_arg(ap, int)
                              : size == 1 ? va_arg(ap, long)
                              : size == 2 ? va_arg(ap, long long)
                                          : static_cast<long long>(va_arg(ap, std::size_t));
                // Negating in unsigned arithmetic also works for the lowest long long, whose
                // magnitude, 9223372036854775808, does not fit the signed type.
                unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
                PutInteger(out, field, v < 0, mag, 10, false);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                unsigned long long v = size == 0   ? va_arg(ap, unsigned)
                                       : size == 1 ? va_arg(ap, unsigned long)
                                       : size == 2 ? va_arg(ap, unsigned long long)
                                                   : va_arg(ap, std::size_t);
                PutInteger(out, field, false, v, conv == 'u' ? 10 : 16, conv == 'X');
                break;
            }
            case 's': {
                // A size makes this a wide string, and the 0 flag has no defined meaning for text,
                // so both go to the library.
                if (size || field.zero) return false;
                const char* s = va_arg(ap, const char*);
                if (!s) return false;  // the library's own text for a null pointer
                // With a precision, no more than that many bytes are examined, so the text needs
                // no terminator within them. "%.3s" with "abcdef" gives "abc".
                std::size_t n = field.precision < 0 ? std::strlen(s) : strnlen(s, static_cast<std::size_t>(field.precision));
                PutPadded(out, field, s, n);
                break;
            }
            case 'c': {
                if (size || field.zero) return false;
                char c = static_cast<char>(static_cast<unsigned char>(va_arg(ap, int)));
                PutPadded(out, field, &c, 1);
                break;
            }
            default: return false;
        }
    }
}

// vsnprintf's result for dst and cap: the whole length, or -1.
int Format(char* dst, std::size_t cap, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
// The arguments must not point into dst, which is written while they are being read.
int Format(char* dst, std::size_t cap, const char* fmt, va_list ap) {
    va_list mine;
    // FormatCommon works on a copy, so ap still stands at the first argument if vsnprintf has to
    // start over.
    va_copy(mine, ap);
    Sink out(dst, cap);
    const bool done = FormatCommon(out, fmt, mine);
    va_end(mine);
    // vsnprintf writes from the start of dst and so replaces whatever the fast path left there. A
    // length above INT_MAX also goes this way, as it cannot be returned as an int.
    if (!done || out.total() > INT_MAX) return std::vsnprintf(dst, cap, fmt, ap);
    if (cap) dst[out.written()] = '\0';
    return static_cast<int>(out.total());
}

}  // namespace

// Returns the characters stored, not the length needed: "hello" with a cap of 4 gives 3. A
// formatting error leaves an empty text, and a cap of 0 leaves dst untouched.
std::size_t FormatTextV(char* dst, std::size_t cap, const char* fmt, va_list ap) {
    if (cap == 0) return 0;
    int n = Format(dst, cap, fmt, ap);
    if (n < 0) {
        dst[0] = '\0';
        return 0;
    }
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
    va_list copy;
    va_copy(copy, ap);
    // The first pass both tries the stack buffer and measures the text. It uses a copy because ap
    // is needed again if the text is too long.
    int n = Format(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // Up to 511 characters fit beside the terminator; a text of 512 or more takes the second pass.
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    // The extra byte holds the terminator that Format writes; the resize below drops it from the
    // string's length.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    Format(out.data(), out.size(), fmt, ap);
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
