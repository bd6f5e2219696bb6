// Each transfer decoder on arbitrary bytes: outputs stay within the sizes
// the callers reserve for them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "virus/decoders.h"

// Runs one input through the base64, quoted-printable, uuencode and BinHex decoders in turn.
// Output buffers are sized from the input, so a sanitizer build sees an overrun, while the
// explicit checks catch a wrong returned length. Only the BinHex steps build on each other:
// decoded bytes go on to the run expander.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);

    Base64Decoder b64;
    std::vector<unsigned char> out(size / 4 * 3 + 3);
    std::uint32_t sum = 0;
    std::size_t half = size / 2;
    std::size_t n = b64.Decode(text, half, out.data(), &sum);
    if (n > half / 4 * 3 + 3) std::abort();
    // The same decoder goes on with the second half, so a group of four cut at the middle can be
    // completed here; hence six spare bytes, not three.
    std::vector<unsigned char> out2((size - half) / 4 * 3 + 6);
    if (b64.Decode(text + half, size - half, out2.data(), &sum) > out2.size()) std::abort();

    // Runs of lines decoded at once give what decoding their text in one
    // piece gives, and stay within the room they are promised.
    if (size >= 2) {
        // The first two bytes pick the limits: 19 gives a maxLine of 78, and 2 gives 80 bytes of
        // room.
        const std::size_t maxLine = 2 + data[0] * 4;
        const std::size_t room = data[1] * 40;
        Base64Decoder runs, whole;
        // Slack for one more line beyond room: 78 / 4 * 3 + 3 = 60 bytes for a maxLine of 78.
        std::vector<unsigned char> lines(room + maxLine / 4 * 3 + 3);
        std::uint32_t runSum = 0, wholeSum = 0;
        std::size_t count = 0, written = 0;
        const std::size_t used =
            runs.DecodeLines(text + 2, size - 2, maxLine, lines.data(), room, &runSum, &count, &written);
        std::vector<unsigned char> ref(used / 4 * 3 + 3);
        const std::size_t want = whole.Decode(text + 2, used, ref.data(), &wholeSum);
        if (used > size - 2 || count > used || written != want || runSum != wholeSum ||
            (want && std::memcmp(lines.data(), ref.data(), want) != 0))
            std::abort();
    }

    std::vector<char> qp(size + 2);
    if (DecodeQuotedPrintable(text, size, qp.data()) > size + 2) std::abort();

    unsigned char uu[64];
    std::size_t uuLen = 0;
    int expected = 0, have = 0;
    if (size <= 1023) {
        DecodeUuencodedLine(text, size, uu, &uuLen, &expected, &have);
        if (uuLen > 63) std::abort();
    }

    BinhexTextDecoder hqx;
    std::vector<unsigned char> raw((size + 3) / 4 * 3 + 3);
    std::size_t got = hqx.Decode(text, size, raw.data());
    got += hqx.Finish(raw.data() + got);
    if (got > raw.size()) std::abort();
    BinhexRunExpander rle;
    std::size_t expanded = 0;
    rle.Expand(raw.data(), got, [&](unsigned char, std::size_t count) {
        if (count > 255) std::abort();
        expanded += count;
    });
    BinhexHeader header;
    // Takes the raw input, not the decoded bytes, so the header parser sees arbitrary bytes
    // directly.
    if (ParseBinhexHeader(data, size, &header) && header.name[63] != '\0') std::abort();
    (void)expanded;
    return 0;
}
