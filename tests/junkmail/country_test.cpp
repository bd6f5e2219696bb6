/*
 * Checks how addresses are turned into countries: the lookup in the block database, the chain of
 * countries along the Received lines, the region test that flags odd routing, and the sharing of
 * decoded blocks between messages. The fixture writes a small database in the binary form that
 * Database builds, and a lookup loads it into the message context. A test that changes the file
 * therefore starts a new message before it looks again. The last test compares the lookup with a
 * slow scan over random blocks.
 */
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "junkmail/families_fixture.h"

namespace {

struct Block {
    const char* network;
    int prefix;
    const char* code;
};

// all_list.dat: 8-byte records, the address little-endian with its first
// number in the top byte, a signed 16-bit prefix and a two-letter code.
std::string Database(const std::vector<Block>& blocks) {
    std::string out;
    for (const Block& b : blocks) {
        unsigned o[4] = {0, 0, 0, 0};
        std::sscanf(b.network, "%u.%u.%u.%u", &o[0], &o[1], &o[2], &o[3]);
        const std::uint32_t v = o[0] << 24 | o[1] << 16 | o[2] << 8 | o[3];
        // The prefix goes through int16_t first, so -1 is stored as the bytes FF FF and reads back
        // as a negative number.
        const std::uint16_t p = static_cast<std::uint16_t>(static_cast<std::int16_t>(b.prefix));
        const char rec[8] = {static_cast<char>(v & 255),        static_cast<char>((v >> 8) & 255),
                             static_cast<char>((v >> 16) & 255), static_cast<char>(v >> 24),
                             static_cast<char>(p & 255),         static_cast<char>(p >> 8),
                             b.code[0],                          b.code[1]};
        out.append(rec, 8);
    }
    return out;
}

class CountryTest : public FamilyTest {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        // Eleven records and five stray bytes, fewer than the eight of a record. Those with prefix
        // 40 and -1 are to be dropped, which leaves the nine blocks counted in LongestPrefixWins.
        dir.Write("Brellum/all_list.dat", Database({
                                              {"10.0.0.0", 8, "US"},
                                              {"10.1.0.0", 16, "VN"},
                                              {"24.0.0.0", 8, "US"},
                                              {"58.0.0.0", 8, "CN"},
                                              {"59.0.0.0", 8, "CN"},
                                              {"200.0.0.0", 8, "BR"},
                                              {"203.0.113.0", 40, "ZZ"},   // prefix out of range
                                              {"203.0.113.0", -1, "ZZ"},   // likewise
                                              {"192.0.2.7", 0, "GB"},      // its own address only
                                              {"255.255.255.0", 24, "*R"}, // the top block
                                              {"198.51.100.0", 24, "EU"},
                                          }) + std::string(5, 'x'));  // a cut record at the end
    }
};

}  // namespace

TEST_F(CountryTest, LongestPrefixWins) {
    struct Case {
        const char* address;
        const char* code;
        const char* name;
        const char* network;
        const char* last;
    } cases[] = {
        {"10.1.2.3", "VN", "VIET NAM", "10.1.0.0", "10.1.255.255"},
        {"10.2.0.1", "US", "UNITED STATES", "10.0.0.0", "10.255.255.255"},
        {"203.0.113.9", "", "", "", ""},
        {"192.0.2.7", "GB", "UNITED KINGDOM", "192.0.2.7", "192.0.2.7"},
        {"192.0.2.8", "", "", "", ""},
        {"198.51.100.8", "EU", "'EU' [corrupt RIPE data]", "198.51.100.0", "198.51.100.255"},
        {"255.255.255.255", "*R", "[IANA Reserved]", "255.255.255.0", "255.255.255.255"},
        {"not an address", "", "", "", ""},
        {"11.0.0.1", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        CountryRecord r = LookupCountry(*ctx, c.address);
        EXPECT_STREQ(r.code, c.code);
        EXPECT_EQ(r.countryName.view(), c.name);
        EXPECT_EQ(r.networkText.view(), c.network);
        EXPECT_EQ(r.lastAddressText.view(), c.last);
    }
    ASSERT_TRUE(ctx->countryDb);
    EXPECT_EQ(ctx->countryDb->blocks.size(), 9u);
    EXPECT_EQ(CountryName("UK"), "UNITED KINGDOM");
    EXPECT_EQ(CountryName("*I"), "[Private IP]");
    EXPECT_EQ(CountryName("QQ"), "");
}

TEST_F(CountryTest, ChainAndRoutingThroughTheReceivedWalk) {
    // The chain runs from the oldest hop, so it reverses the list, and neighbours of one country
    // merge: 59 and 58 are both CHINA. Private addresses and addresses without a block add
    // nothing. Routing is judged from the newest hop back: a foreign hop with an older one at home
    // behind it fires, as with 200 then 24, while 24 then 200 is mail that came straight from
    // abroad.
    struct Case {
        std::vector<const char*> hops;  // newest first
        const char* chain;
        bool spamrouting;
    } cases[] = {
        {{"24.1.2.3", "58.1.2.3", "59.1.2.3"}, "CHINA->UNITED STATES->destination", false},
        {{"200.1.2.3", "24.1.2.3"}, "UNITED STATES->BRAZIL->destination", true},
        {{"24.1.2.3", "200.1.2.3"}, "BRAZIL->UNITED STATES->destination", false},
        {{"192.168.1.1", "24.1.2.3", "24.9.9.9"}, "UNITED STATES->destination", false},
        {{"11.0.0.1"}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chain);
        NextMessage();
        std::string message;
        for (const char* hop : c.hops)
            message += std::string("Received: from h (h [") + hop + "]) by mx; Mon, 1 Jan 2024 10:00:00 +0000\r\n";
        message += "From: a@b.test\r\nTo: c@d.test\r\nSubject: x\r\n\r\nbody\r\n";
        ctx->dataPath = dir.Write("m.eml", message);
        Config({"ROUTE spamrouting x x 4 0"});
        RunJunkMailTests(*ctx);
        EXPECT_EQ(ctx->countryChain.view(), c.chain);
        EXPECT_EQ(Test("ROUTE").triggered, c.spamrouting ? 1 : 0);
        EXPECT_EQ((ctx->headerFlags & 0x20000100u) == 0x20000100u, c.spamrouting);
    }
}

TEST_F(CountryTest, StepRules) {
    Globals().homeRegion = 3;
    // EST is -0500, so the offset and the zone name disagree. The step gives that flag alone and
    // records no hop; the same address gives 1 further down.
    EXPECT_EQ(CountryStep(*ctx, "Received: from x by y; 1 Jan 2024 10:00:00 -0600 (EST)", "58.1.2.3"), 0x82000000u);
    EXPECT_TRUE(ctx->countryHops.empty());
    EXPECT_EQ(CountryStep(*ctx, "Received: from x", ""), 0u);
    EXPECT_EQ(CountryStep(*ctx, "Received: from x", "10.1.2.3"), 0u);  // local
    EXPECT_EQ(CountryStep(*ctx, "Received: from x", "IPv6:2001:db8::1"), 0u);
    EXPECT_EQ(CountryStep(*ctx, "Received: from x", "58.1.2.3"), 1u);
    ctx->headerFlags |= 1;
    EXPECT_EQ(CountryStep(*ctx, "Received: from x", "24.1.2.3"), 0x20000100u);
    Globals().homeRegion = 9;
    // The bit set above is still there, so the 0 comes from the region number, which is not a
    // known one.
    EXPECT_EQ(CountryStep(*ctx, "Received: from x", "24.1.2.3"), 0u);
    EXPECT_TRUE(Logged("Error:  Undefine Region"));
    EXPECT_TRUE(Logged("Skipping local IP address 10.1.2.3 for country data."));
    // Each region's own first numbers.
    EXPECT_EQ(InHomeRegion(1, 41), 1);
    EXPECT_EQ(InHomeRegion(2, 126), 1);
    EXPECT_EQ(InHomeRegion(2, 127), 0);
    EXPECT_EQ(InHomeRegion(4, 190), 1);
    EXPECT_EQ(InHomeRegion(5, 85), 1);
    EXPECT_EQ(InHomeRegion(3, 85), 0);
}

TEST_F(CountryTest, MissingDatabaseLeavesTheRegionCheck) {
    // Deleted before the first lookup, so nothing is loaded. The region test goes by the address's
    // first number and still gives 1, while the chain needs country names and stays empty.
    DeleteFile(dir.Join("Brellum/all_list.dat"));
    EXPECT_EQ(LookupCountry(*ctx, "58.1.2.3").code[0], '\0');
    EXPECT_EQ(ctx->countryDbState, -1);
    EXPECT_EQ(CountryStep(*ctx, "Received: from x", "58.1.2.3"), 1u);
    BuildCountryChain(*ctx);
    EXPECT_TRUE(ctx->countryChain.empty());
}

// The decoded database is shared by the messages that read the same version
// of the file; every change shows in the next message: one of the same size
// right after the file was read (its times may not move), one after the
// decoded blocks were shared, a longer file, a deleted one.
TEST_F(CountryTest, EachMessageSeesTheDatabaseAsItIsNow) {
    const std::string first = Database({{"10.0.0.0", 8, "US"}, {"58.0.0.0", 8, "CN"}});
    const std::string sameSize = Database({{"10.0.0.0", 8, "US"}, {"58.0.0.0", 8, "KR"}});
    const std::string longer = Database({{"10.0.0.0", 8, "US"}, {"58.0.0.0", 8, "CN"}, {"58.1.0.0", 16, "JP"}});
    const struct {
        const char* name;
        bool shared;  // the decoded blocks were shared before the change
        const std::string* text;  // nullptr: the file is deleted
        const char* code;
        int state;
    } cases[] = {
        {"same size at once", false, &sameSize, "KR", 1},
        {"same size, shared", true, &sameSize, "KR", 1},
        {"longer", true, &longer, "JP", 1},
        {"deleted", true, nullptr, "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.Write("Brellum/all_list.dat", first);
        NextMessage();
        EXPECT_STREQ(LookupCountry(*ctx, "58.1.2.3").code, "CN");
        if (c.shared) {
            // Until the file's last change is old enough for its text to be
            // kept: then two messages get the same decoded blocks.
            bool same = false;
            // Up to 100 tries 50 ms apart, about five seconds. Pointers are compared, not
            // contents, since blocks decoded twice from one text would be equal as well.
            for (int i = 0; i < 100 && !same; ++i) {
                const auto before = ctx->countryDb;
                NextMessage();
                EXPECT_STREQ(LookupCountry(*ctx, "58.1.2.3").code, "CN");
                same = ctx->countryDb == before;
                if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
#ifndef _WIN32
            EXPECT_TRUE(same);
#endif
        }
        if (c.text)
            dir.Write("Brellum/all_list.dat", *c.text);
        else
            ASSERT_TRUE(DeleteFile(dir.Join("Brellum/all_list.dat")));
        NextMessage();
        EXPECT_STREQ(LookupCountry(*ctx, "58.1.2.3").code, c.code);
        EXPECT_EQ(ctx->countryDbState, c.state);
    }
}

// The lookup against the plain reading of the rule over random, overlapping
// blocks: the longest prefix holding the address wins, and among blocks of
// that length the first in the file; duplicate networks, networks with bits
// outside their mask and both meanings of prefix 0 and 32 included.
TEST_F(CountryTest, LookupFindsWhatAScanOfEveryBlockFinds) {
    std::mt19937 random(7);
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    std::vector<Block> blocks;
    std::vector<std::string> networks, codes;
    // blocks keeps c_str() pointers into these strings. Growing the vectors would move the strings
    // and leave the pointers dangling, so the room reserved must cover every pass of the loop
    // below.
    networks.reserve(400);
    codes.reserve(400);
    for (int i = 0; i < 400; ++i) {
        // Few first numbers, so that blocks overlap.
        networks.push_back(std::to_string(10 + pick(3)) + "." + std::to_string(pick(4)) + "." +
                           std::to_string(pick(3) * 64) + "." + std::to_string(pick(4) == 0 ? pick(256) : 0));
        // Each block gets a different code, so the code tells which block was found: 0 is AA, 27
        // is BB, 399 is JP. This holds for up to 676 blocks.
        codes.push_back(std::string(1, static_cast<char>('A' + i % 26)) + static_cast<char>('A' + i / 26));
        const int prefixes[] = {0, 8, 16, 18, 24, 30, 32};
        blocks.push_back({networks.back().c_str(), prefixes[pick(7)], codes.back().c_str()});
    }
    dir.Write("Brellum/all_list.dat", Database(blocks));
    NextMessage();
    auto value = [](const char* dotted) {
        unsigned o[4] = {0, 0, 0, 0};
        std::sscanf(dotted, "%u.%u.%u.%u", &o[0], &o[1], &o[2], &o[3]);
        return static_cast<std::uint32_t>(o[0] << 24 | o[1] << 16 | o[2] << 8 | o[3]);
    };
    for (int i = 0; i < 3000; ++i) {
        const std::uint32_t ip = (10 + pick(3)) << 24 | pick(4) << 16 | pick(256) << 8 | pick(256);
        const Block* best = nullptr;
        for (const Block& b : blocks) {
            // Prefix 0 stands for the one address, as 32 does; it needs its own branch because
            // shifting a 32-bit value by 32 is undefined. Prefix 18 gives 0xFFFFC000.
            const std::uint32_t mask = b.prefix <= 0 || b.prefix >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - b.prefix);
            if ((ip & mask) == value(b.network) && (!best || b.prefix > best->prefix)) best = &b;
        }
        const std::string address = std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
                                    std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
        SCOPED_TRACE(address);
        const CountryRecord r = LookupCountry(*ctx, address);
        EXPECT_EQ(std::string(r.code), best ? std::string(best->code, 2) : std::string());
        if (best) {
            // A block with prefix 0 is reported as 0, not as 32, although both hold one address.
            EXPECT_EQ(r.prefixLength, best->prefix);
        }
    }
}
