// Transfer decoders: pure functions over bytes with explicit lengths (decoded
// data may hold NUL bytes, so nothing here measures text with strlen).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Base64 with "=" as the fill character. Characters outside the alphabet are
// skipped; every group of four values gives three bytes, less one for each
// fill value in the group.
class Base64Decoder {
public:
    // A new part starts with no values pending: fill values of a group the
    // last part left unfinished must not shorten this part's first group.
    void Reset() {
        pendingCount_ = 0;
        pendingFills_ = 0;
    }
    // Decodes n characters into out, which must have room for n / 4 * 3 + 3
    // bytes. Returns the number of bytes written; adds them to *checksum.
    std::size_t Decode(const char* in, std::size_t n, unsigned char* out, std::uint32_t* checksum) {
        return Run<false>(in, n, out, checksum);
    }
    // The same for a line that is ignored whole when it holds a ":" (a
    // stray header line): then it returns kColonLine, with nothing added to
    // *checksum and the pending values as they were. Spares a search of the
    // line before decoding it.
    static constexpr std::size_t kColonLine = static_cast<std::size_t>(-1);
    std::size_t DecodeUnlessColon(const char* in, std::size_t n, unsigned char* out, std::uint32_t* checksum) {
        return Run<true>(in, n, out, checksum);
    }

    // Whole lines of plain base64 from the start of in, decoded as Decode
    // would decode them one by one: each line holds nothing but alphabet
    // and fill characters, ends in LF or CR LF within maxLine characters
    // (end included), and, unless it is blank, its n characters fit the
    // rule of the line-by-line caller, n / 4 * 3 + 3 bytes within room
    // (counted from out). Stops before the first line that is not such a
    // line, or not whole in the n characters given. Returns the characters
    // used; *lines gets the count of lines, *written the bytes written (all
    // added to *checksum). out needs room + maxLine / 4 * 3 + 3 bytes.
    std::size_t DecodeLines(const char* in, std::size_t n, std::size_t maxLine, unsigned char* out, std::size_t room,
                            std::uint32_t* checksum, std::size_t* lines, std::size_t* written);

private:
    friend struct Base64Lines;  // DecodeLines' variants, in decoders.cpp
    template <bool kStopAtColon>
    std::size_t Run(const char* in, std::size_t n, unsigned char* out, std::uint32_t* checksum);
    // One value (0..63, 64 for a fill character) past the fast paths.
    void Step(int v, unsigned char* out, std::size_t& o, std::uint64_t& sum);

    unsigned char pending_[4] = {};
    int pendingFills_ = 0;
    int pendingCount_ = 0;
};

// Decodes one quoted-printable line: up to two trailing CR or LF removed,
// "=XX" replaced by its byte, a final "=" (soft line break) removed, else
// CR LF appended. An "=" not followed by two hexadecimal digits stays as it is.
// out needs room for n + 2 bytes. Returns the decoded length.
std::size_t DecodeQuotedPrintable(const char* in, std::size_t n, char* out);

// One uuencoded line. Returns 1 when valid (out holds *outLen bytes, at most
// 64), 0 when rejected; *expected and *have get the character counts that the
// length rule compared.
int DecodeUuencodedLine(const char* in, std::size_t n, unsigned char* out, std::size_t* outLen, int* expected,
                        int* have);

// The BinHex 4.0 text layer: six bits a character, three bytes a group of
// four. Up to three characters are carried over to the next line.
class BinhexTextDecoder {
public:
    void Reset() { carry_ = 0; }
    // Decodes one line (without its line end, with the start and end colons
    // already removed); out needs room for (n + 3) / 4 * 3 bytes. Returns the
    // number of bytes written.
    std::size_t Decode(const char* in, std::size_t n, unsigned char* out);
    // Decodes what is left in the carry-over at the end of the stream.
    std::size_t Finish(unsigned char* out);

private:
    unsigned char carryChars_[3] = {};
    int carry_ = 0;
};

// The BinHex run-length layer, applied to the whole decoded stream: 0x90 0
// is the byte 0x90; 0x90 n (n > 0) repeats the byte before it n - 1 times.
class BinhexRunExpander {
public:
    void Reset() { last_ = 0; haveLast_ = false; marker_ = false; }
    // Expands n bytes; calls sink(byte, count) for every byte and run.
    template <typename Sink>
    void Expand(const unsigned char* in, std::size_t n, Sink&& sink) {
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char c = in[i];
            if (marker_) {
                marker_ = false;
                if (c == 0) {
                    last_ = 0x90;
                    haveLast_ = true;
                    sink(static_cast<unsigned char>(0x90), std::size_t{1});
                } else if (haveLast_ && c > 1) {
                    sink(last_, static_cast<std::size_t>(c - 1));
                }
            } else if (c == 0x90) {
                marker_ = true;
            } else {
                last_ = c;
                haveLast_ = true;
                sink(c, std::size_t{1});
            }
        }
    }

private:
    unsigned char last_ = 0;
    bool haveLast_ = false;
    bool marker_ = false;
};

// The header of a BinHex file, read from the start of the expanded stream.
struct BinhexHeader {
    char name[64] = {};
    int nameLength = 0;
    int version = 0;
    std::uint32_t fileType = 0;
    std::uint32_t creator = 0;
    int flags = 0;
    std::uint32_t dataLength = 0;
    std::uint32_t resourceLength = 0;
    int headerCrc = 0;
};
// Size of the header with a name of the given length.
constexpr std::size_t BinhexHeaderSize(int nameLength) { return 1 + static_cast<std::size_t>(nameLength) + 1 + 4 + 4 + 2 + 4 + 4 + 2; }
// Parses the header from at least BinhexHeaderSize(bytes[0]) bytes; 0 when
// fewer are given.
int ParseBinhexHeader(const unsigned char* bytes, std::size_t n, BinhexHeader* header);

// Banner lines that open a BinHex file.
bool IsBinhexBanner(std::string_view line);
// Whether a line starts a uuencoded file ("begin ", any case).
bool IsUuBeginLine(std::string_view line);
