// Writes the country database "all_list.dat" from a GeoIP country database
// (Debian's geoip-database: /usr/share/GeoIP/GeoIP.dat).
//
// all_list.dat is a sequence of 8-byte records: the block's network address
// (4 bytes, little-endian, first number in the top byte), its prefix length
// (2 bytes, signed, little-endian) and a two-letter country code.
//
// usage: geoip_to_all_list [GeoIP.dat] all_list.dat
#include <GeoIP.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// GeoIP's own special codes, given the region codes the filter knows.
const char* MapCode(const char* code) {
    if (std::strcmp(code, "AP") == 0) return "*5";  // Asia/Pacific region
    if (std::strcmp(code, "A1") == 0 || std::strcmp(code, "A2") == 0 || std::strcmp(code, "O1") == 0) return "*U";
    return code;
}

void Append(std::vector<unsigned char>& out, std::uint32_t network, int prefix, const char* code) {
    const std::uint16_t p = static_cast<std::uint16_t>(prefix);
    const unsigned char rec[8] = {static_cast<unsigned char>(network & 255), static_cast<unsigned char>(network >> 8),
                                  static_cast<unsigned char>(network >> 16), static_cast<unsigned char>(network >> 24),
                                  static_cast<unsigned char>(p & 255),       static_cast<unsigned char>(p >> 8),
                                  static_cast<unsigned char>(code[0]),       static_cast<unsigned char>(code[1])};
    out.insert(out.end(), rec, rec + 8);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s [GeoIP.dat] all_list.dat\n", argv[0]);
        return 2;
    }
    const char* input = argc == 3 ? argv[1] : "/usr/share/GeoIP/GeoIP.dat";
    const std::string output = argv[argc - 1];
    GeoIP* gi = GeoIP_open(input, GEOIP_MEMORY_CACHE);
    if (!gi) {
        std::fprintf(stderr, "cannot open %s\n", input);
        return 1;
    }
    std::vector<unsigned char> out;
    std::uint64_t ip = 0;
    long blocks = 0;
    // Walk the address space block by block: every lookup names the block
    // that holds the address and its prefix length.
    while (ip <= 0xFFFFFFFFull) {
        GeoIPLookup gl{};
        const int id = GeoIP_id_by_ipnum_gl(gi, static_cast<unsigned long>(ip), &gl);
        int prefix = gl.netmask;
        if (prefix < 1 || prefix > 32) prefix = 32;
        const std::uint64_t size = 1ull << (32 - prefix);
        const std::uint32_t network = static_cast<std::uint32_t>(ip & ~(size - 1));
        const char* code = id > 0 ? GeoIP_code_by_id(id) : nullptr;
        if (code && code[0] && code[1] && code[0] != '-') {
            Append(out, network, prefix, MapCode(code));
            ++blocks;
        }
        ip = static_cast<std::uint64_t>(network) + size;
    }
    GeoIP_delete(gi);

    // Written beside the target and renamed over it, so a reader never sees
    // half a file.
    const std::string temp = output + ".new";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", temp.c_str());
        return 1;
    }
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    if (std::fclose(f) != 0 || !ok || std::rename(temp.c_str(), output.c_str()) != 0) {
        std::fprintf(stderr, "cannot write %s\n", output.c_str());
        std::remove(temp.c_str());
        return 1;
    }
    std::printf("%ld blocks written to %s\n", blocks, output.c_str());
    return 0;
}
