// The relay monitor: ends counting windows that are over, releases the
// temporarily held messages of those senders, orders the relay table and
// writes the operator console's status file.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hijack/hijack.h"
#include "hijack/hold_files.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "service/global_settings.h"
#include "text/format.h"

namespace {

// Where a released file goes: the spool the hold folder hangs from, under
// the file's own name; without a "spam" hold folder, the older queue layout.
struct ReleaseTarget {
    std::string folder;
    std::string suffix;  // appended to the own name
    bool raiseBeforeExtension = true;
};

ReleaseTarget TargetOf(const RelayStatistics& stats) {
    std::string_view hold = stats.monitorHoldDir.view();
    std::string piece = std::string(1, kPathSeparator) + "spam";
    std::size_t at = hold.rfind(piece);
    while (at != std::string_view::npos) {
        std::size_t end = at + piece.size();
        if (end == hold.size() || hold[end] == kPathSeparator) break;
        at = at == 0 ? std::string_view::npos : hold.rfind(piece, at - 1);
    }
    if (at != std::string_view::npos) return {std::string(hold.substr(0, at)), "", true};
    return {JoinPath(stats.monitorInstallDir.view(), "spool"), "aaaa", false};
}

// The message's own name inside a hold name "a.b.c.dIP.<stamp>.<own>".
std::string OwnName(const std::string& holdName) {
    std::size_t ip = holdName.find("IP.");
    if (ip == std::string::npos) return {};
    std::size_t dot = holdName.find('.', ip + 3);
    if (dot == std::string::npos) return {};
    return holdName.substr(dot + 1);
}

// The position of the character a taken name raises: the last one before
// the extension, or the last one.
std::size_t RaisePosition(const std::string& name, bool beforeExtension) {
    if (beforeExtension) {
        std::size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0) return dot - 1;
    }
    return name.size() - 1;
}

// The name with its character at pos raised by step; empty when that gives
// no usable character.
std::string Raised(const std::string& name, std::size_t pos, int step) {
    if (step == 0) return name;
    int c = static_cast<unsigned char>(name[pos]) + step;
    if (c < 0x21 || c > 0x7e || c == kPathSeparator || c == '\\') return {};
    std::string out = name;
    out[pos] = static_cast<char>(c);
    return out;
}

struct HeldFile {
    std::string holdName;
    std::string ownName;
};

// Moves one held message (its data file and envelope) back into the spool.
// Both get the same new name when their own one is taken. Once one of them
// has moved, the others keep trying its name, and when they cannot follow it
// goes back to the hold folder: a pair is never split between the two.
void ReleaseGroup(const std::string& hold1, const ReleaseTarget& target, std::vector<HeldFile> files) {
    std::vector<std::pair<std::string, std::string>> moved;  // hold path, spool path
    int step = 0;
    for (int round = 0; round < kRelayReleaseTries && !files.empty(); ++round) {
        if (moved.empty()) step = round;
        std::vector<std::string> targets;
        bool usable = true;
        for (const HeldFile& f : files) {
            std::string name = f.ownName + target.suffix;
            std::string raised = Raised(name, RaisePosition(name, target.raiseBeforeExtension), step);
            if (raised.empty() || FileExists(JoinPath(target.folder, raised))) {
                usable = false;
                break;
            }
            targets.push_back(JoinPath(target.folder, raised));
        }
        if (!usable) {
            if (moved.empty()) continue;
            break;  // the name the others took is no longer free
        }
        std::vector<HeldFile> left;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string from = JoinPath(hold1, files[i].holdName);
            if (MoveFileNoReplace(from, targets[i])) moved.emplace_back(from, targets[i]);
            else left.push_back(files[i]);
        }
        files.swap(left);
    }
    if (files.empty()) return;
    for (const auto& [held, released] : moved) MoveFileNoReplace(released, held);
}

void ReleaseHeldFiles(const RelayStatistics& stats, std::uint32_t ip) {
    if (stats.monitorHoldDir.empty()) return;
    std::string hold1 = JoinPath(stats.monitorHoldDir.view(), "hold1");
    ReleaseTarget target = TargetOf(stats);
    // Files of one message share their hold name up to the extension.
    std::map<std::string, std::vector<HeldFile>> groups;
    for (const std::string& name : ListFiles(hold1, IpText(ip) + "IP.*")) {
        std::string own = OwnName(name);
        if (own.empty() || own == "." || own == "..") continue;
        std::size_t dot = own.rfind('.');
        std::string key = name.substr(0, name.size() - own.size()) +
                          (dot == std::string::npos ? own : own.substr(0, dot));
        groups[key].push_back({name, own});
    }
    for (auto& [key, files] : groups) ReleaseGroup(hold1, target, std::move(files));
    // The older mail server's queue runner does not exist here; starting it
    // may fail without harm, so it is not tried.
}

std::string ConsoleText(const RelayStatistics& stats, std::int64_t now) {
    std::string out = FormatString("%u\t[Spam: %u\tVirus: %u]\tRelay High: %u \n\n\n\n", stats.messagesProcessed,
                                   stats.spamMessages, stats.virusMessages,
                                   stats.relayCount > 0 ? stats.relayTable[0].relayed : 0u);
    int n = std::min(stats.recentCount, kConsoleListLines);
    for (int i = kRecentMessageCount - n; i < kRecentMessageCount; ++i) {
        const RecentMessage& r = stats.recentMessages[i];
        char virus = (r.flags & 2) ? 'E' : (r.flags & 1) ? 'V' : ' ';
        out += FormatString("%-2.2d:%-2.2d:%-2.2d %c%c%c %s %s %s\n", r.time.hour, r.time.minute, r.time.second,
                            (r.flags & 8) ? 'I' : 'O', (r.flags & 4) ? 'S' : ' ', virus, r.recipient.c_str(),
                            r.sender.c_str(), r.subject.c_str());
    }
    n = std::min(stats.virusLineCount, kConsoleListLines);
    for (int i = kRecentVirusLineCount - n; i < kRecentVirusLineCount; ++i)
        out += FormatString("%s\n", stats.recentVirusLines[i].c_str());
    n = std::min(stats.relayCount, kConsoleListLines);
    for (int i = 0; i < n; ++i) {
        const RelayEntry& e = stats.relayTable[i];
        std::int64_t elapsed = now - e.windowStart;
        if (elapsed < 0) elapsed = 0;
        int minutes = static_cast<int>(std::min<std::int64_t>(elapsed / 60000, 999999));
        int seconds = static_cast<int>((elapsed / 1000) % 60) / 10 * 10;
        std::string relayed = FormatString("%u", e.relayed);
        out += FormatString("%-16.16s %c%c relayed%6.6s E-mail%c [time: %-2.2d:%-2.2d]\n", IpText(e.ip).c_str(),
                            (e.state & kRelayThreshold1) ? '1' : ' ', (e.state & kRelayThreshold2) ? '2' : ' ',
                            relayed.c_str(), e.relayed > 1 ? 's' : ' ', minutes, seconds);
    }
    return out;
}

// Steps 1 to 3 of a run, under the global lock that the caller holds, and
// the text of the status file with its path; false when there is none.
bool UpdateRelayTable(std::string& path, std::string& text) {
    GlobalSettings& g = Globals();
    RelayStatistics* stats = g.relayStatistics.get();
    if (!stats) return false;
    std::int64_t now = RelayTickMs();

    // 1. Expiry. The entry moved into a freed slot waits for the next run.
    for (int i = 0; i < stats->relayCount; ++i) {
        RelayEntry& e = stats->relayTable[i];
        if (now - e.windowStart <= stats->expiryMs || (e.state & kRelayThreshold2)) continue;
        std::uint32_t ip = e.ip;
        e = stats->relayTable[stats->relayCount - 1];
        --stats->relayCount;
        ReleaseHeldFiles(*stats, ip);
    }
    // 2. Highest counts first.
    std::stable_sort(stats->relayTable, stats->relayTable + stats->relayCount,
                     [](const RelayEntry& a, const RelayEntry& b) { return a.relayed > b.relayed; });
    // 3. The service loop starts the next run.
    g.monitorWanted = 1;
    // 4. Status file.
    if (g.consolePath.empty()) return false;
    path = g.consolePath.str();
    text = ConsoleText(*stats, now);
    return true;
}

}  // namespace

void RunRelayMonitor() {
    // The status file is written once the global lock is let go, so that the
    // workers' log lines do not wait for it. Runs still write in the order in
    // which they held the lock: the newest text is the one left.
    static std::mutex& writing = *new std::mutex;
    std::unique_lock<std::mutex> writeTurn(writing, std::defer_lock);
    std::string path, text;
    {
        GlobalLockHolder lock;
        if (!UpdateRelayTable(path, text)) return;
        writeTurn.lock();
    }
    // A status display, written again by every run: it need not reach the
    // disk before it replaces the old one.
    WriteFileAtomicUnsynced(path, text);
}
