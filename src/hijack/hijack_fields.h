// Per-message and process-wide fields of the outgoing-spam filter.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/clock.h"
#include "text/fixed_text.h"
#include "text/lazy_table.h"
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
    LazyTable<FixedText<kIpTextWidth>, kMaxAllowedIps> allowedIps;
    int allowedIpCount = 0;
    LazyTable<FixedText<kListAddressWidth>, kMaxAllowedAddresses> allowedAddresses;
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

// The last N records, indexed oldest first as a shifting array would hold
// them: [N - 1] is the newest, and before the first N records the lowest
// indexes are still empty. A ring underneath, so a new record moves nothing.
template <class T, int N>
class RecentRing {
public:
    T& operator[](int i) { return slots_[(next_ + i) % N]; }
    const T& operator[](int i) const { return slots_[(next_ + i) % N]; }
    // The newest record's slot, pushing the oldest out; it still holds the
    // record it had.
    T& Push() {
        T& slot = slots_[next_];
        next_ = (next_ + 1) % N;
        return slot;
    }

private:
    T slots_[N];
    int next_ = 0;  // the oldest record's slot, which the next one takes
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
    RecentRing<RecentMessage, kRecentMessageCount> recentMessages;
    int recentCount = 0;
    RecentRing<FixedText<kRecentTextWidth>, kRecentVirusLineCount> recentVirusLines;
    int virusLineCount = 0;
    RelayEntry relayTable[kRelayTableSize];
    int relayCount = 0;
};

struct HijackGlobals {
    // Absent until the first worker creates it (or when that failed).
    std::unique_ptr<RelayStatistics> relayStatistics;
};
