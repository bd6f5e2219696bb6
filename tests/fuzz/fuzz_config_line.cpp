// The shared configuration-line rules on arbitrary lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<char> buf(data, data + size);
    buf.push_back('\0');
    NormalizeConfigLine(buf.data());
    std::string_view out(buf.data());
    // Whatever came in: one line, no tabs, single blanks inside, none at the
    // ends, and no comment left.
    if (out.find_first_of("\r\n\t") != std::string_view::npos) std::abort();
    if (out.find("  ") != std::string_view::npos) std::abort();
    if (!out.empty() && (out.front() == ' ' || out.back() == ' ' || out.front() == '#')) std::abort();
    std::string again = NormalizeConfigLine(std::string_view(reinterpret_cast<const char*>(data), size));
    if (again != out) std::abort();
    // Normalising twice changes nothing.
    if (NormalizeConfigLine(again) != again) std::abort();
    return 0;
}
