// BinHex 4.0 text whose data fork is one byte repeated by run markers, for
// the decoder's output limit: a few megabytes of text expand to hundreds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// `runs` markers of 255 follow the first data byte; the header declares
// `dataLength` bytes, whatever the runs expand to.
inline std::string BinhexRunText(std::string_view name, std::uint32_t dataLength, std::size_t runs) {
    std::string raw;
    raw += static_cast<char>(name.size());
    raw += name;
    raw += '\0';                                      // version
    raw += "TEXTttxt";                                // type and creator
    raw += std::string(2, '\0');                      // flags
    for (int shift = 24; shift >= 0; shift -= 8) raw += static_cast<char>((dataLength >> shift) & 0xff);
    raw += std::string(4, '\0');                      // resource fork length
    raw += std::string(2, '\0');                      // header CRC, not checked
    raw += 'A';
    for (std::size_t i = 0; i < runs; ++i) raw += "\x90\xff";
    static const char kAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    std::string out = "(This file must be converted with BinHex 4.0)\r\n:";
    std::size_t col = 1;
    for (std::size_t i = 0; i < raw.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(raw[i]) << 16;
        if (i + 1 < raw.size()) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
        if (i + 2 < raw.size()) v |= static_cast<unsigned char>(raw[i + 2]);
        std::size_t chars = i + 2 < raw.size() ? 4 : i + 1 < raw.size() ? 3 : 2;
        for (std::size_t k = 0; k < chars; ++k) {
            out += kAlphabet[(v >> (18 - 6 * k)) & 63];
            if (++col == 64) {
                out += "\r\n";
                col = 0;
            }
        }
    }
    return out + ":\r\n";
}
