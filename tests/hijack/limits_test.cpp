// The outgoing-spam filter's limits at their edges: the allowed IPs and
// addresses of Hijack.CFG, and the table of relaying senders.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hijack/hijack.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "support/install.h"
#include "text/format.h"
#include "text/limits.h"

namespace {

// Calls the filter's functions directly on one context, without message files or a worker.
class HijackLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(install.UseInThisProcess(), 1);
        ctx = std::make_unique<MessageContext>();
        install.PrepareContext(*ctx);
    }
    // The relay statistics hang on the process-wide globals, so they are reset before the next
    // test starts.
    void TearDown() override { ResetGlobals(); }

    // The limits of one and two million are far above what is sent here, so nothing is held for
    // its rate. Both have to be present, because a missing threshold switches the filter off.
    void Load(const std::string& lines) {
        install.WriteProductFile("Hijack.CFG", "LOGFILE Brellum/logs/hijack.log\r\nLOGLEVEL DEBUG\r\n"
                                               "RELAYTHRESHOLD1 5 1000000\r\nRELAYTHRESHOLD2 60 2000000\r\n" +
                                                   lines);
        ASSERT_EQ(LoadHijackConfiguration(*ctx), 1);
    }
    bool Logged(const std::string& text) { return install.LogText(*ctx).find(text) != std::string::npos; }

    TestInstall install;
    std::unique_ptr<MessageContext> ctx;
};

// One line more than a list holds overwrites its last entry.
TEST_F(HijackLimitsTest, AllowListsAtTheirCapacity) {
    struct Case {
        const char* keyword;
        int capacity;
    } cases[] = {{"ALLOWIP", kMaxAllowedIps}, {"ALLOWADDR", kMaxAllowedAddresses}};
    for (const Case& c : cases) {
        // Once with the list exactly full and once with one line too many.
        for (int extra : {0, 1}) {
            SCOPED_TRACE(FormatString("%s, %d lines", c.keyword, c.capacity + extra));
            // A new context, so that the lists start empty for each round.
            ctx = std::make_unique<MessageContext>();
            install.PrepareContext(*ctx);
            std::string lines;
            for (int i = 0; i < c.capacity + extra; ++i) lines += FormatString("%s 10.0.%d.\r\n", c.keyword, i);
            Load(lines);
            const bool ips = std::string(c.keyword) == "ALLOWIP";
            EXPECT_EQ(ips ? ctx->allowedIpCount : ctx->allowedAddressCount, c.capacity);
            auto entry = [&](int i) { return ips ? ctx->allowedIps[i].str() : ctx->allowedAddresses[i].str(); };
            EXPECT_EQ(entry(0), "10.0.0.");
            // With one extra line the last slot holds the text numbered by the capacity itself:
            // the count stays and the newest line replaces the one before it.
            EXPECT_EQ(entry(c.capacity - 1), FormatString("10.0.%d.", c.capacity - 1 + extra));
        }
    }
}

// The table of relaying senders tracks one sender fewer than its size; the
// next new sender empties it of all but the senders held for good, and its
// message passes.
TEST_F(HijackLimitsTest, RelayTableAtItsSize) {
    Load("");
    // Has to come before the next line, which dereferences the pointer it sets up.
    CreateRelayStatistics(*ctx);
    RelayStatistics& stats = *Globals().relayStatistics;
    ctx->recipCount = 1;
    ctx->recips[0].address = "r@far.test";
    // No flags means a recipient who is not local, so each call counts one relayed message.
    ctx->recips[0].recipFlags = 0;
    auto relayFrom = [&](int sender) {
        ctx->remoteIpNum = 0x0a000000u + static_cast<std::uint32_t>(sender);
        ctx->remoteIp = FormatString("10.%d.%d.%d", (sender >> 16) & 255, (sender >> 8) & 255, sender & 255);
        return CheckRelayRate(*ctx);
    };
    const std::string full = FormatString("Hit maximum of %d IPs in list...", kRelayTableSize);
    // Entries for senders 0 to 4998 fill the table as far as it goes, without the message about
    // the maximum.
    for (int i = 0; i < kRelayTableSize - 1; ++i) ASSERT_EQ(relayFrom(i), 1);
    EXPECT_EQ(stats.relayCount, kRelayTableSize - 1);
    EXPECT_FALSE(Logged(full));
    // Entry 7 belongs to sender 7, as they were added in order. It is the one that has to survive.
    stats.relayTable[7].state |= kRelayThreshold2;

    EXPECT_EQ(relayFrom(kRelayTableSize - 1), 1);
    EXPECT_TRUE(Logged(full));
    ASSERT_EQ(stats.relayCount, 1);
    EXPECT_EQ(stats.relayTable[0].ip, 0x0a000007u);
}

}  // namespace
