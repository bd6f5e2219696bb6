// Per-message and process-wide fields of the outgoing-spam filter.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/clock.h"
#include "text/fixed_text.h"
#include "text/limits.h"

// Bits of RelayEntry::state.
constexpr int kRelayThreshold1 = 1;        // threshold 1 reached and logged
constexpr int kRelayThreshold2 = 2;        // threshold 2 reached: held for good
constexpr int kRelayThreshold2Logged = 4;
constexpr int kRelayNotified = 8;

// The Hijack.CFG settings of one message.
struct HijackMessageFields {
    int relayWindow1Ms = 0;
    int relayLimit1 = 0;
    int relayWindow2Ms = 0;
    int relayLimit2 = 0;
    FixedText<kIpTextWidth> allowedIps[kMaxAllowedIps];
    int allowedIpCount = 0;
    FixedText<kListAddressWidth> allowedAddresses[kMaxAllowedAddresses];
    int allowedAddressCount = 0;
    int hijackNotify = 0;
    int hijackByAddress = 0;
};

struct RecentMessage {
    FixedText<kRecentTextWidth> sender;
    FixedText<kRecentTextWidth> recipient;
    FixedText<kRecentTextWidth> subject;
    int flags = 0;
    LocalTime time;
};

struct RelayEntry {
    std::uint32_t ip = 0;
    FixedText<kAddressWidth> key;
    // Tick (milliseconds) at which the current counting window began.
    std::int64_t windowStart = 0;
    std::uint32_t relayed = 0;
    int state = 0;
};

// Process-wide relay counters; read and changed only under the global lock.
struct RelayStatistics {
    std::uint32_t messagesProcessed = 0;
    std::uint32_t virusMessages = 0;
    std::uint32_t spamMessages = 0;
    std::int64_t expiryMs = 0;
    FixedText<kPathWidth> monitorInstallDir;
    FixedText<kPathWidth> monitorHoldDir;
    // Oldest first; only the last recentCount records have been filled.
    RecentMessage recentMessages[kRecentMessageCount];
    int recentCount = 0;
    FixedText<kRecentTextWidth> recentVirusLines[kRecentVirusLineCount];
    int virusLineCount = 0;
    RelayEntry relayTable[kRelayTableSize];
    int relayCount = 0;
};

struct HijackGlobals {
    // Absent until the first worker creates it (or when that failed).
    std::unique_ptr<RelayStatistics> relayStatistics;
};
