#include "virus/decoders.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BRELLUM_BASE64_AVX2 1
#endif

#include "text/text.h"

namespace {

// Value of each character: 0..63, 64 for the fill character, -1 to skip.
constexpr std::array<signed char, 256> MakeBase64Table() {
    std::array<signed char, 256> t{};
    // A zero entry would read as the letter A, so all characters start as -1 before the alphabet
    // is filled in.
    for (auto& v : t) v = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    t['='] = 64;
    return t;
}
constexpr std::array<signed char, 256> kBase64 = MakeBase64Table();

// Fast-path tables: the value of a character at each position of a group,
// already shifted; kBad marks a character that is not a plain data value.
constexpr std::uint32_t kBad = 0x01000000u;
// Skipped characters and the fill character both become kBad, since either one must go through the
// slower path of Base64Decoder::Decode. kBad is bit 24, just above the 24 data bits of a group, so
// it survives the OR of four lookups.
constexpr std::array<std::uint32_t, 256> MakeShiftedTable(int shift) {
    std::array<std::uint32_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        int v = kBase64[static_cast<std::size_t>(c)];
        t[static_cast<std::size_t>(c)] = (v < 0 || v == 64) ? kBad : static_cast<std::uint32_t>(v) << shift;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> kB64Shift18 = MakeShiftedTable(18);
constexpr std::array<std::uint32_t, 256> kB64Shift12 = MakeShiftedTable(12);
constexpr std::array<std::uint32_t, 256> kB64Shift6 = MakeShiftedTable(6);
constexpr std::array<std::uint32_t, 256> kB64Shift0 = MakeShiftedTable(0);

// There is no fill value in this table; a short last group is left to BinhexTextDecoder::Finish.
constexpr std::array<signed char, 256> MakeBinhexTable() {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    const char* alphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
}
constexpr std::array<signed char, 256> kBinhex = MakeBinhexTable();

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::uint32_t ReadBigEndian32(const unsigned char* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

#ifdef BRELLUM_BASE64_AVX2
// 32 characters at once, when the processor has AVX2.
// The character classes come from two nibble tables: a character is a data
// character (no fill, no junk) when the bits its low and its high nibble
// select do not meet. Returns a bit for every byte that is not one.
__attribute__((target("avx2"))) inline std::uint32_t Block32Junk(__m256i text) {
    const __m256i lowNibbles = _mm256_and_si256(text, _mm256_set1_epi8(0x0f));
    const __m256i highNibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), _mm256_set1_epi8(0x0f));
    const __m256i lowClasses = _mm256_shuffle_epi8(
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a,
                         0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a),
        lowNibbles);
    const __m256i highClasses = _mm256_shuffle_epi8(
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10),
        highNibbles);
    const __m256i meet = _mm256_and_si256(lowClasses, highClasses);
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(meet, _mm256_setzero_si256())));
}

// The 24 bytes of 32 data characters, in front; the two zero words go last.
// Bytes of groups that hold other characters are meaningless.
__attribute__((target("avx2"))) inline __m256i Block32Bytes(__m256i text) {
    const __m256i highNibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), _mm256_set1_epi8(0x0f));
    // Value = character + an offset chosen by its high nibble ("/" apart).
    const __m256i slash = _mm256_cmpeq_epi8(text, _mm256_set1_epi8(0x2f));
    const __m256i offsets = _mm256_shuffle_epi8(
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                         0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0),
        _mm256_add_epi8(slash, highNibbles));
    const __m256i values = _mm256_add_epi8(text, offsets);
    // Four 6-bit values to 24 bits in each 32-bit word, then the three bytes
    // of each word in order, packed to the front of each half.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_shuffle_epi8(
        words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
}

__attribute__((target("avx2"))) inline void Store24(unsigned char* out, __m256i packed) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
}

__attribute__((target("avx2"))) inline std::uint64_t Sum32(__m256i bytes) {
    const __m256i sums = _mm256_sad_epu8(bytes, _mm256_setzero_si256());
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) + static_cast<std::uint64_t>(_mm_extract_epi64(half, 1));
}

// Every one of the 32 characters must be a data character, else nothing is
// written and the caller goes on group by group. Writes exactly 24 bytes
// and adds their sum.
__attribute__((target("avx2"))) inline bool DecodeBlock32(const unsigned char* in, unsigned char* out, std::uint64_t* sum) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    if (Block32Junk(text) != 0) return false;
    const __m256i packed = Block32Bytes(text);
    Store24(out, packed);
    *sum += Sum32(packed);
    return true;
}

// The same for the data characters that 32 characters start with: returns
// their count p, and decodes the p / 4 whole groups among them (3 * (p / 4)
// bytes, their sum added). Writes 24 bytes whenever p >= 4, so out needs
// room for 24 however few of them count.
__attribute__((target("avx2"))) inline unsigned DecodeBlock32Prefix(const unsigned char* in, unsigned char* out,
                                                                  std::uint64_t* sum) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const std::uint32_t junk = Block32Junk(text);
    const unsigned p = junk == 0 ? 32u : static_cast<unsigned>(__builtin_ctz(junk));
    if (p < 4) return p;
    const __m256i packed = Block32Bytes(text);
    Store24(out, packed);
    if (p == 32) {
        *sum += Sum32(packed);
    } else {
        const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                               21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
        const __m256i counted = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(p / 4 * 3)), index);
        *sum += Sum32(_mm256_and_si256(packed, counted));
    }
    return p;
}

bool HaveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

}  // namespace

namespace {

// The fast paths, for a position with no group pending: 32 characters at a
// time (kWide: the processor has AVX2), then four, while every character is
// a data character and the characters before `end` allow. Moves i and o on,
// adds the bytes to sum.
template <bool kWide>
[[gnu::always_inline]] inline void DecodeGroups(const unsigned char* u, std::size_t& i, std::size_t end,
                                                unsigned char* out, std::size_t& o, std::uint64_t& sum) {
#ifdef BRELLUM_BASE64_AVX2
    if constexpr (kWide) {
        std::uint64_t wide = 0;
        while (i + 32 <= end && DecodeBlock32(u + i, out + o, &wide)) {
            i += 32;
            o += 24;
        }
        sum += wide;
    }
#endif
    while (i + 4 <= end) {
        std::uint32_t v = kB64Shift18[u[i]] | kB64Shift12[u[i + 1]] | kB64Shift6[u[i + 2]] | kB64Shift0[u[i + 3]];
        if (v & kBad) break;
        out[o] = static_cast<unsigned char>(v >> 16);
        out[o + 1] = static_cast<unsigned char>(v >> 8);
        out[o + 2] = static_cast<unsigned char>(v);
        sum += ((v >> 16) & 0xff) + ((v >> 8) & 0xff) + (v & 0xff);
        o += 3;
        i += 4;
    }
}

#ifdef BRELLUM_BASE64_AVX2
// The fast path of a line: 32 characters at a time up to the first one that
// is not a data character (mostly the line end), of which the whole groups
// before it are decoded from the same load; four at a time near `end`.
[[gnu::always_inline]] inline void DecodeLineGroups(const unsigned char* u, std::size_t& i, std::size_t end,
                                                   unsigned char* out, std::size_t& o, std::uint64_t& sum) {
    while (i + 32 <= end) {
        const unsigned p = DecodeBlock32Prefix(u + i, out + o, &sum);
        i += p / 4 * 4;
        o += p / 4 * 3;
        // Fewer than four data characters are left before the other one.
        if (p < 32) return;
    }
    DecodeGroups<false>(u, i, end, out, o, sum);
}
#endif

void DecodeGroups(const unsigned char* u, std::size_t& i, std::size_t end, unsigned char* out, std::size_t& o,
                  std::uint64_t& sum) {
#ifdef BRELLUM_BASE64_AVX2
    if (i + 32 <= end && HaveAvx2()) return DecodeGroups<true>(u, i, end, out, o, sum);
#endif
    DecodeGroups<false>(u, i, end, out, o, sum);
}

}  // namespace

void Base64Decoder::Step(int v, unsigned char* out, std::size_t& o, std::uint64_t& sum) {
    if (v == 64) {
        ++pendingFills_;
        v = 0;
    }
    pending_[pendingCount_++] = static_cast<unsigned char>(v);
    if (pendingCount_ < 4) return;
    unsigned char bytes[3] = {
        static_cast<unsigned char>((pending_[0] << 2) | (pending_[1] >> 4)),
        static_cast<unsigned char>(((pending_[1] & 0x0f) << 4) | (pending_[2] >> 2)),
        static_cast<unsigned char>(((pending_[2] & 0x03) << 6) | pending_[3]),
    };
    // "xx==" carries one byte, "xxx=" two; three or four fills carry none.
    int keep = pendingFills_ > 2 ? 0 : 3 - pendingFills_;
    for (int k = 0; k < keep; ++k) {
        out[o++] = bytes[k];
        sum += bytes[k];
    }
    pendingCount_ = 0;
    pendingFills_ = 0;
}

template <bool kStopAtColon>
std::size_t Base64Decoder::Run(const char* in, std::size_t n, unsigned char* out, std::uint32_t* checksum) {
    const Base64Decoder before = *this;
    const unsigned char* u = reinterpret_cast<const unsigned char*>(in);
    std::size_t o = 0;
    std::size_t i = 0;
    std::uint64_t sum = 0;
    while (i < n) {
        if (pendingCount_ == 0) {
            DecodeGroups(u, i, n, out, o, sum);
            if (i >= n) break;
        }
        int v = kBase64[u[i++]];
        if (v < 0) {
            if (kStopAtColon && in[i - 1] == ':') {
                *this = before;
                return kColonLine;
            }
            continue;
        }
        Step(v, out, o, sum);
    }
    if (checksum) *checksum += static_cast<std::uint32_t>(sum);
    return o;
}

// The body of DecodeLines, built twice: for processors with AVX2 (its
// 32-character step inlined into the loop) and without.
struct Base64Lines {
    template <bool kWide>
    [[gnu::always_inline]] static inline std::size_t Decode(Base64Decoder& d, const char* in, std::size_t n,
                                                            std::size_t maxLine, unsigned char* out, std::size_t room,
                                                            std::uint32_t* checksum, std::size_t* lines,
                                                            std::size_t* written);
#ifdef BRELLUM_BASE64_AVX2
    __attribute__((target("avx2"))) static std::size_t Wide(Base64Decoder& d, const char* in, std::size_t n,
                                                            std::size_t maxLine, unsigned char* out, std::size_t room,
                                                            std::uint32_t* checksum, std::size_t* lines,
                                                            std::size_t* written) {
        return Decode<true>(d, in, n, maxLine, out, room, checksum, lines, written);
    }
#endif
};

template <bool kWide>
inline std::size_t Base64Lines::Decode(Base64Decoder& d, const char* in, std::size_t n, std::size_t maxLine,
                                       unsigned char* out, std::size_t room, std::uint32_t* checksum,
                                       std::size_t* lines, std::size_t* written) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(in);
    std::size_t i = 0, o = 0, count = 0;
    std::uint64_t sum = 0;
    while (i < n) {
        const std::size_t start = i;
        // The line, end included, lies within [start, stop).
        const std::size_t stop = n - start > maxLine ? start + maxLine : n;
        if (u[i] == '\n' || u[i] == '\r') {
            // A blank line: nothing to decode, and no room asked for.
            if (u[i] == '\n') {
                i += 1;
            } else if (i + 1 < stop && u[i + 1] == '\n') {
                i += 2;
            } else {
                break;
            }
            ++count;
            continue;
        }
        // Decoded as it is read; a line that turns out not to be plain is
        // undone, and left to the caller.
        const Base64Decoder before = d;
        const std::size_t o0 = o;
        const std::uint64_t sum0 = sum;
        bool whole = false;
        for (;;) {
            if (d.pendingCount_ == 0) {
#ifdef BRELLUM_BASE64_AVX2
                if constexpr (kWide)
                    DecodeLineGroups(u, i, stop, out, o, sum);
                else
#endif
                    DecodeGroups<false>(u, i, stop, out, o, sum);
            }
            if (i >= stop) break;
            const unsigned char c = u[i];
            if (c == '\n' || c == '\r') {
                if (c == '\n') {
                    i += 1;
                    whole = true;
                } else if (i + 1 < stop && u[i + 1] == '\n') {
                    i += 2;
                    whole = true;
                }
                break;
            }
            const int v = kBase64[c];
            if (v < 0) break;
            ++i;
            d.Step(v, out, o, sum);
        }
        if (!whole || o0 + (i - start) / 4 * 3 + 3 > room) {
            d = before;
            o = o0;
            sum = sum0;
            i = start;
            break;
        }
        ++count;
    }
    if (checksum) *checksum += static_cast<std::uint32_t>(sum);
    *lines = count;
    *written = o;
    return i;
}
std::size_t Base64Decoder::DecodeLines(const char* in, std::size_t n, std::size_t maxLine, unsigned char* out,
                                       std::size_t room, std::uint32_t* checksum, std::size_t* lines,
                                       std::size_t* written) {
#ifdef BRELLUM_BASE64_AVX2
    if (HaveAvx2()) return Base64Lines::Wide(*this, in, n, maxLine, out, room, checksum, lines, written);
#endif
    return Base64Lines::Decode<false>(*this, in, n, maxLine, out, room, checksum, lines, written);
}

template std::size_t Base64Decoder::Run<false>(const char*, std::size_t, unsigned char*, std::uint32_t*);
template std::size_t Base64Decoder::Run<true>(const char*, std::size_t, unsigned char*, std::uint32_t*);

std::size_t DecodeQuotedPrintable(const char* in, std::size_t n, char* out) {
    // At most one CR LF pair is removed; the line end is put back below unless the line ends in a
    // soft break.
    for (int k = 0; k < 2 && n > 0 && (in[n - 1] == '\r' || in[n - 1] == '\n'); ++k) --n;
    std::size_t o = 0;
    bool soft = false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = in[i];
        if (c == '=') {
            // With the line end gone, an "=" in last place is a soft break: "a=3Db=" gives "a=b"
            // with no CR LF, so the next line joins on.
            if (i + 1 == n) {
                soft = true;
                break;
            }
            int hi = i + 1 < n ? HexValue(in[i + 1]) : -1;
            int lo = i + 2 < n ? HexValue(in[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                out[o++] = static_cast<char>((hi << 4) | lo);
                i += 2;
                continue;
            }
        }
        out[o++] = c;
    }
    if (!soft) {
        out[o++] = '\r';
        out[o++] = '\n';
    }
    return o;
}

int DecodeUuencodedLine(const char* in, std::size_t n, unsigned char* out, std::size_t* outLen, int* expected,
                        int* have) {
    for (int k = 0; k < 2 && n > 0 && (in[n - 1] == '\r' || in[n - 1] == '\n'); ++k) --n;
    *outLen = 0;
    *expected = 0;
    *have = 0;
    if (n == 0) return 0;
    // The mask makes a space and a backquote both count as 0; "M" (77) gives 45 bytes, which need
    // 60 characters.
    int count = (static_cast<unsigned char>(in[0]) - 32) & 63;
    int need = count * 4 / 3;
    int after = static_cast<int>(n) - 1;
    *expected = need;
    *have = after;
    // Up to three extra characters are allowed because encoders may write whole groups: one byte
    // needs 1 character by this rule but often comes with 4. A zero-length line passes with no
    // output.
    if (static_cast<int>(n) < count || after < need || after > need + 3) return 0;
    std::size_t o = 0;
    for (std::size_t i = 1; i < n && static_cast<int>(o) < count; i += 4) {
        unsigned char c[4];
        for (int k = 0; k < 4; ++k) {
            std::size_t idx = i + static_cast<std::size_t>(k);
            // Characters missing from the last group read as zero.
            c[k] = idx < n ? static_cast<unsigned char>((static_cast<unsigned char>(in[idx]) - 32) & 63) : 0;
        }
        unsigned char bytes[3] = {
            static_cast<unsigned char>((c[0] << 2) | (c[1] >> 4)),
            static_cast<unsigned char>(((c[1] & 0x0f) << 4) | (c[2] >> 2)),
            static_cast<unsigned char>(((c[2] & 0x03) << 6) | c[3]),
        };
        // Stopping at count drops the padding bytes of the last group.
        for (int k = 0; k < 3 && static_cast<int>(o) < count; ++k) out[o++] = bytes[k];
    }
    *outLen = o;
    return 1;
}

std::size_t BinhexTextDecoder::Decode(const char* in, std::size_t n, unsigned char* out) {
    std::size_t o = 0;
    unsigned char group[4];
    int g = 0;
    // carryChars_ holds six-bit values, not the characters, so they go straight into the group.
    for (int k = 0; k < carry_; ++k) group[g++] = carryChars_[k];
    carry_ = 0;
    for (std::size_t i = 0; i < n; ++i) {
        int v = kBinhex[static_cast<unsigned char>(in[i])];
        if (v < 0) continue;
        group[g++] = static_cast<unsigned char>(v);
        if (g == 4) {
            out[o++] = static_cast<unsigned char>((group[0] << 2) | (group[1] >> 4));
            out[o++] = static_cast<unsigned char>(((group[1] & 0x0f) << 4) | (group[2] >> 2));
            out[o++] = static_cast<unsigned char>(((group[2] & 0x03) << 6) | group[3]);
            g = 0;
        }
    }
    for (int k = 0; k < g; ++k) carryChars_[k] = group[k];
    carry_ = g;
    return o;
}

std::size_t BinhexTextDecoder::Finish(unsigned char* out) {
    // A short last group still holds whole bytes: 2 characters give 1, 3 give 2.
    std::size_t o = 0;
    // A single leftover value has only six bits and gives no byte.
    if (carry_ >= 2) out[o++] = static_cast<unsigned char>((carryChars_[0] << 2) | (carryChars_[1] >> 4));
    if (carry_ >= 3) out[o++] = static_cast<unsigned char>(((carryChars_[1] & 0x0f) << 4) | (carryChars_[2] >> 2));
    carry_ = 0;
    return o;
}

// Needs 22 bytes plus the name length; with fewer, h is left untouched. The CRC is stored but not
// compared here.
int ParseBinhexHeader(const unsigned char* bytes, std::size_t n, BinhexHeader* h) {
    if (n < 1) return 0;
    int len = bytes[0];
    if (len > 63) len = 63;  // a BinHex name has at most 63 characters
    if (n < BinhexHeaderSize(bytes[0])) return 0;
    *h = BinhexHeader{};
    h->nameLength = bytes[0];
    std::memcpy(h->name, bytes + 1, static_cast<std::size_t>(len));
    h->name[len] = '\0';
    // The fields start after the full stated length, even when the name was cut to 63 characters;
    // nameLength keeps the stated length too.
    const unsigned char* p = bytes + 1 + bytes[0];
    h->version = p[0];
    h->fileType = ReadBigEndian32(p + 1);
    h->creator = ReadBigEndian32(p + 5);
    h->flags = (p[9] << 8) | p[10];
    h->dataLength = ReadBigEndian32(p + 11);
    h->resourceLength = ReadBigEndian32(p + 15);
    h->headerCrc = (p[19] << 8) | p[20];
    return 1;
}

// Both tests run on every line of plain text; most lines fail them at
// their first character.
bool IsBinhexBanner(std::string_view line) {
    if (line.empty() || line[0] != '(') return false;
    return StartsWithNoCase(line, "(This file must be converted with BinHex ") ||
           StartsWithNoCase(line, "(This file must be converted; you knew that already.)");
}

bool IsUuBeginLine(std::string_view line) {
    return !line.empty() && (line[0] == 'b' || line[0] == 'B') && StartsWithNoCase(line, "begin ");
}
