// Outgoing-spam detection: Hijack.CFG, the relay count per sender and the
// two-stage quarantine.
#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <string>

#include "actions/action_codes.h"
#include "actions/actions.h"
#include "actions/notify.h"
#include "hijack/hijack.h"
#include "hijack/hold_files.h"
#include "mailserver/mail_fields.h"
#include "mailserver/mailserver.h"
#include "mailserver/queue_edit.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

// Decides whether outgoing mail may pass by counting, for each sender, the recipients that are not
// local, and moves the files of mail over a limit into hold1 or hold2. LoadHijackConfiguration
// fills the message's limits and allow lists, CreateRelayStatistics takes its expiry time from
// them, and CheckRelayRate then needs both. The counts live in the process-wide RelayStatistics
// under the global lock, which the retries of a file move may let go for a while.
// UpdateRelayStatistics and RecordVirusLogLine feed the same object with recent messages and log
// lines, and do nothing while it is absent.
std::int64_t (*relayClock)() = nullptr;

std::string ProductPath(std::string_view name) {
    return JoinPath(JoinPath(Globals().installDir.view(), kProductFolder), name);
}

bool IsOn(std::string_view w) { return EqualsNoCase(w, "ON"); }
bool IsOff(std::string_view w) { return EqualsNoCase(w, "OFF"); }

// Minutes to milliseconds, kept within an int.
int MinutesToMs(int minutes) {
    // The product is formed in 64 bits because an int would overflow early: 35791 minutes give
    // 2147460000 ms and still fit, 35792 give 2147520000 and are cut to INT_MAX.
    long long ms = static_cast<long long>(minutes) * 60000LL;
    if (ms > INT_MAX) return INT_MAX;
    if (ms < INT_MIN) return INT_MIN;
    return static_cast<int>(ms);
}

// Resolves the configured log path, fills in its date and stores it for the whole process. A path
// with a colon or a leading separator is taken as it stands; any other is placed under the
// installation folder.
void SetLogFile(std::string_view value) {
    std::string path(value);
    if (path.find(':') == std::string::npos && (path.empty() || path[0] != kPathSeparator))
        path = JoinPath(Globals().installDir.view(), path);
    // Only a run of at least four '#' is a date pattern, and only the first such run is filled in.
    // Four give month and day, and up to four more take digits of the year: on 5 March 2024
    // "hj########.log" becomes "hj03052024.log". Any '#' past the eighth stays in the name.
    std::size_t hashes = path.find("####");
    if (hashes != std::string::npos) {
        LocalTime t = GetLocalTime();
        std::size_t end = hashes + 4;
        int extra = 0;
        while (end < path.size() && path[end] == '#' && extra < 4) {
            ++end;
            ++extra;
        }
        std::string date = FormatString("%-2.2d%-2.2d", t.month, t.day);
        if (extra) date += FormatString("%-4.4d", t.year).substr(0, static_cast<std::size_t>(extra));
        path.replace(hashes, end - hashes, date);
    }
    {
        // The lock covers only the store, since other threads use the same path; the folder check
        // and the console output below work on the local copy.
        GlobalLockHolder lock;
        Globals().hijackLogPath = path;
    }
    PrintDiagnostic("           Log File: %s - Path is %s.\n\n", path.c_str(),
                    IsLogFolderValid(path) ? "Valid" : "** Invalid **");
}

void SetLogLevel(MessageContext& ctx, std::string_view value) {
    int level = LogLevelOfWord(value);
    const bool known = level >= 0;
    // An unknown word selects level 100, and the warning is logged only once the lock has been
    // released.
    if (!known) level = 100;
    {
        GlobalLockHolder lock;
        Globals().hijackLogLevel = level;
    }
    if (!known) LOG_HIJACK(ctx, 20, "Warning: Log Level in CFG file invalid; setting to debug level.");
}

// Appends while there is room; after that each further value replaces the last slot and count
// stays at max. Loops that run up to count therefore stay inside the table, however many lines the
// file has.
template <class List>
void AppendOverwritingLast(List& list, int& count, int max, std::string_view value) {
    if (count >= max) {
        list[max - 1] = value;
        return;
    }
    list[count++] = value;
}

// Takes the minutes from the second word and the count from the third: "RELAYTHRESHOLD1 10 50"
// gives a window of 600000 ms and a limit of 50. A missing number becomes 0, which makes
// CheckRelayRate refuse the settings and let the mail pass.
void SetThreshold(MessageContext& ctx, std::string_view* w, std::size_t words, int which) {
    int minutes = words > 1 ? ParseInt(w[1]) : 0;
    int count = words > 2 ? ParseInt(w[2]) : 0;
    int ms = MinutesToMs(minutes);
    if (which == 1) {
        ctx.relayWindow1Ms = ms;
        ctx.relayLimit1 = count;
        LOG_HIJACK(ctx, 100, "CFG: Setting relay threshold1 to %d E-mails in %dms", count, ms);
    } else {
        ctx.relayWindow2Ms = ms;
        ctx.relayLimit2 = count;
        LOG_HIJACK(ctx, 100, "CFG: Setting relay threshold2 to %d E-mails in %dms", count, ms);
    }
}

// Applies one normalized line to the message's settings. Keywords match in any case and unknown
// ones are ignored. A repeated single setting overwrites the earlier one, while the allow lines
// add up in their lists.
void ApplyLine(MessageContext& ctx, std::string_view line) {
    std::string_view w[4];
    std::size_t words = SplitWords(line, w, 4);
    if (words == 0) return;
    std::string_view key = w[0];
    // A copy, because the log calls below need a terminated string and a view into the line does
    // not end in a null.
    std::string value(words > 1 ? w[1] : std::string_view());
    if (EqualsNoCase(key, "LOGFILE")) {
        if (!value.empty()) SetLogFile(value);
    } else if (EqualsNoCase(key, "LOGLEVEL")) {
        SetLogLevel(ctx, value);
    } else if (EqualsNoCase(key, "LOG_OK")) {
        // NONE is the only word that acts here; any other leaves logHijackOn as it was.
        if (EqualsNoCase(value, "NONE")) {
            ctx.logHijackOn = 0;
            LOG_HIJACK(ctx, 100, "CFG: Setting LOG_OK level to %s", value.c_str());
        }
    } else if (EqualsNoCase(key, "RELAYTHRESHOLD1")) {
        SetThreshold(ctx, w, words, 1);
    } else if (EqualsNoCase(key, "RELAYTHRESHOLD2")) {
        SetThreshold(ctx, w, words, 2);
    } else if (EqualsNoCase(key, "ALLOWIP") || EqualsNoCase(key, "IPALLOW")) {
        // An empty entry would be the start of every address.
        if (value.empty()) return;
        AppendOverwritingLast(ctx.allowedIps, ctx.allowedIpCount, kMaxAllowedIps, value);
        LOG_HIJACK(ctx, 100, "CFG: Allowing IP %s.", value.c_str());
    } else if (EqualsNoCase(key, "ALLOWADDR")) {
        if (value.empty()) return;
        AppendOverwritingLast(ctx.allowedAddresses, ctx.allowedAddressCount, kMaxAllowedAddresses, value);
        LOG_HIJACK(ctx, 100, "CFG: Allowing addr %s.", value.c_str());
    } else if (EqualsNoCase(key, "HIJNOTIFY")) {
        // A word that is neither ON nor OFF leaves the setting unchanged; HIJADDR below works the
        // same way.
        if (IsOn(value)) {
            ctx.hijackNotify = 1;
            LOG_HIJACK(ctx, 100, "CFG: Setting HIJNOTIFY = ON");
        } else if (IsOff(value)) {
            ctx.hijackNotify = 0;
            LOG_HIJACK(ctx, 100, "CFG: Setting HIJNOTIFY = OFF");
        }
    } else if (EqualsNoCase(key, "HIJADDR")) {
        if (IsOn(value)) {
            ctx.hijackByAddress = 1;
            LOG_HIJACK(ctx, 100, "CFG: Setting HIJADDR = ON");
        } else if (IsOff(value)) {
            ctx.hijackByAddress = 0;
            LOG_HIJACK(ctx, 100, "CFG: Setting HIJADDR = OFF");
        }
    }
}

// The low 32 bits of a high-resolution counter: part of every hold name.
std::uint32_t HoldStamp() {
    // The low 32 bits of a nanosecond count repeat after about 4.3 seconds, so the stamp alone is
    // not unique. The hold name also carries the address and the file's own name, and HoldMessage
    // refuses a target that exists.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns.count()) & 0xffffffffu);
}

// Tells the administrator about a sender that reached threshold 2.
void SendHijackNotification(MessageContext& ctx) {
    SendTemplateMessage(ctx, ProductPath("HijackNotify.eml"), 0, LogId::Hijack);
}

// The envelope follows its data file: when that cannot go, both stay in the
// work folder.
void MovePairIntoErrorFolder(MessageContext& ctx) {
    // The envelope also goes when the data file no longer exists, as there is then nothing left in
    // the work folder for it to stay with.
    if (MoveIntoErrorFolder(ctx, ctx.dataPath.view()) || !FileExists(ctx.dataPath.view()))
        MoveIntoErrorFolder(ctx, ctx.envelopePath.view());
}

// Moves a file of the message into a hold folder, retrying while it is
// busy; the waits between tries let other threads have the global lock.
bool MoveIntoHold(std::string_view from, std::string_view to) {
    if (MoveFileNoReplace(from, to)) return true;
    for (int i = 0; i < HoldMoveTries(); ++i) {
        // Waiting cannot help when the source is gone or the target name is taken, so only a file
        // that is still there with a free target is tried again.
        if (!FileExists(from) || FileExists(to)) return false;
        // Other threads may change the relay table during this wait. A caller must not use a
        // RelayEntry pointer from before the call, as entries can be moved or dropped meanwhile.
        SleepOutsideGlobalLock(HoldMoveDelayMs());
        if (MoveFileNoReplace(from, to)) return true;
    }
    return false;
}

// Both files of the message into a hold folder. stage 1: hold1, 2: hold2.
// A pair that cannot be held goes to the error folder whole.
void HoldMessage(MessageContext& ctx, std::string_view folder, std::uint32_t stamp, int stage) {
    // Both files get the same address and stamp in front of their own names, so the pair can still
    // be matched in the hold folder. MoveHold1ToHold2 finds files by this same "<address>IP."
    // start, so the two must change together.
    std::string ip = IpText(ctx.remoteIpNum);
    std::string dataName = FileNameOf(ctx.dataPath.view());
    std::string envName = FileNameOf(ctx.envelopePath.view());
    std::string dataTarget = JoinPath(folder, FormatString("%sIP.%x.%s", ip.c_str(), stamp, dataName.c_str()));
    std::string envTarget = JoinPath(folder, FormatString("%sIP.%x.%s", ip.c_str(), stamp, envName.c_str()));
    // Everything that can be known beforehand is checked before the first move, so that a missing
    // file or a taken name does not split the pair. An empty hold folder also ends here, and the
    // message goes to the error folder.
    if (ctx.holdDir.empty() || ctx.dataPath.empty() || ctx.envelopePath.empty() || !FileExists(ctx.dataPath.view()) ||
        !FileExists(ctx.envelopePath.view()) || FileExists(dataTarget) || FileExists(envTarget)) {
        LOG_HIJACK(ctx, 100, stage == 2 ? "Hijack File Move Error # 2" : "Hijack File Move Error # 6");
        MovePairIntoErrorFolder(ctx);
        return;
    }
    // Nothing has moved yet if this fails, so both files can still go to the error folder from
    // their original places.
    if (!MoveIntoHold(ctx.dataPath.view(), dataTarget)) {
        if (stage == 2)
            LOG_HIJACK(ctx, 100, "Couldn't move file from %s to %s.", ctx.dataPath.c_str(), dataTarget.c_str());
        else
            LOG_HIJACK(ctx, 100, "Hijack File Move Error # 4");
        MovePairIntoErrorFolder(ctx);
        return;
    }
    // From here the data file is already under its hold name, so a failure has to deal with
    // dataTarget and no longer with ctx.dataPath.
    if (!MoveIntoHold(ctx.envelopePath.view(), envTarget)) {
        if (stage == 2)
            LOG_HIJACK(ctx, 100, "Couldn't move file from %s to %s.", ctx.envelopePath.c_str(), envTarget.c_str());
        else
            LOG_HIJACK(ctx, 100, "Hijack File Move Error # 5 orig: %s, data: %s", ctx.envelopePath.c_str(),
                       ctx.dataPath.c_str());
        // The data file is held already: it joins its envelope in the error
        // folder, or goes back to it in the work folder, so that the pair
        // stays together.
        if (MoveIntoErrorFolder(ctx, ctx.envelopePath.view())) MoveIntoErrorFolder(ctx, dataTarget, dataName);
        else MoveFileNoReplace(dataTarget, ctx.dataPath.view());
    }
}

// Every file of the address in hold1 follows into hold2.
void MoveHold1ToHold2(MessageContext& ctx, std::string_view hold1, std::string_view hold2, std::uint32_t ip) {
    std::vector<std::string> names = ListFiles(hold1, IpText(ip) + "IP.*");
    if (names.empty()) {
        LOG_HIJACK(ctx, 100, "No E-mails to move from hold1 to hold2.");
        return;
    }
    for (const std::string& name : names) {
        std::string from = JoinPath(hold1, name);
        std::string to = JoinPath(hold2, name);
        // A file that cannot be moved is logged and stays in hold1, and the loop goes on with the
        // others.
        if (FileExists(to) || !MoveIntoHold(from, to)) LOG_HIJACK(ctx, 100, "Hijack File Move Error # 3");
    }
}

}  // namespace

std::int64_t RelayTickMs() { return relayClock ? relayClock() : TickMs(); }
void SetRelayClockForTests(std::int64_t (*clock)()) { relayClock = clock; }

// Returns 1 when the file could be opened, whatever its lines hold, and 0 when not. Clearing the
// filter bit affects this message only, as the settings belong to its context.
int LoadHijackConfiguration(MessageContext& ctx) {
    std::string path = ProductPath("Hijack.CFG");
    File file;
    if (!file.Open(path, FileMode::ReadSettings)) {
        ctx.enabledFilters &= ~kFilterHijack;
        PrintDiagnostic("Hijack:    Not installed (no %s file).\n\n", path.c_str());
        return 0;
    }
    PrintDiagnostic("Hijack:    Config file found (%s).\n", path.c_str());
    LineReader reader(&file);
    FixedText<LineReader::kMaxLine + 1> line;
    bool continuation = false;
    while (reader.ReadLine(line)) {
        // The rest of an over-long line is no line of its own.
        bool skip = continuation;
        // A piece without a newline was cut at the buffer's size, unless it is the last line of
        // the file. The next piece is then skipped, and so on until one ends in a newline. The
        // first piece is still applied as a line.
        continuation = !line.view().ends_with('\n') && !reader.AtEnd();
        if (skip) continue;
        std::string normal = NormalizeConfigLine(line.view());
        if (normal.empty()) continue;
        ApplyLine(ctx, normal);
    }
    return 1;
}

// Creates the shared counters once. The test and the store happen under one lock, so two workers
// starting together cannot both create them; later calls return at once.
void CreateRelayStatistics(MessageContext& ctx) {
    GlobalLockHolder lock;
    GlobalSettings& g = Globals();
    if (g.relayStatistics) return;
    // A failed allocation leaves the pointer null rather than throwing. CheckRelayRate then lets
    // mail pass, and the next call here tries again.
    RelayStatistics* stats = new (std::nothrow) RelayStatistics();
    if (!stats) {
        LogVirusLine(ctx, kLineNormal, 20, "Couldn't create fm: %d", LastSystemError());
        return;
    }
    // The settings of the message that gets here first are used, so its configuration must be
    // loaded by then. CheckRelayRate refreshes the expiry later and fills in folders that were
    // still empty.
    stats->expiryMs = ctx.relayWindow1Ms;
    stats->monitorInstallDir = g.installDir.view();
    stats->monitorHoldDir = ctx.holdDir.view();
    g.relayStatistics.reset(stats);
    g.monitorWanted = 1;
}

void UpdateRelayStatistics(MessageContext& ctx) {
    GlobalLockHolder lock;
    RelayStatistics* stats = Globals().relayStatistics.get();
    if (!stats) return;
    ++stats->messagesProcessed;
    RecentMessage& r = stats->recentMessages.Push();
    // Push hands back a slot that still holds the oldest record, so it is cleared before it is
    // filled.
    r = RecentMessage();
    r.sender = ctx.sender.view();
    r.recipient = ctx.recips[0].address.view();
    r.subject = ctx.subject.view();
    // The flag must be set before messageFlags is copied into the record below, or the record
    // would lack it.
    if (ctx.directionFlags & kDirIncoming) ctx.messageFlags |= kMsgIncoming;
    r.time = GetLocalTime();
    r.flags = ctx.messageFlags;
    // The count stops at the ring's size; from then on each new record replaces the oldest.
    if (stats->recentCount < kRecentMessageCount) ++stats->recentCount;
    // The two tests are independent: a message with both flags raises both counters.
    if (r.flags & kMsgJunkFired) ++stats->spamMessages;
    if (r.flags & kMsgVirusFound) ++stats->virusMessages;
}

void RecordVirusLogLine(std::string_view head, std::string_view text) {
    GlobalLockHolder lock;
    RelayStatistics* stats = Globals().relayStatistics.get();
    if (!stats) return;
    // "head text", cut to 127 characters.
    FixedText<kRecentTextWidth>& line = stats->recentVirusLines.Push();
    line = head;
    // Each append is limited to the room left. With a capacity of 127, a head of 40 characters and
    // the space leave 86 for the text; a head that fills the line leaves neither space nor text.
    if (line.size() < line.capacity()) line.append(' ');
    line.append(text.substr(0, line.capacity() - line.size()));
    if (stats->virusLineCount < kRecentVirusLineCount) ++stats->virusLineCount;
}

// The line of a sender that passed a threshold and goes to hold1 or hold2.
static void LogQuarantining(MessageContext& ctx, const char* tag, const std::string& key, int limit, std::int64_t windowMs,
                     int stage) {
    // Turns the window back into whole minutes for the log line: 600000 ms print as 10.
    int minutes = static_cast<int>(windowMs / 60000);
    if (ctx.hijackByAddress)
        LOG_HIJACK(ctx, 40,
                   "Outgoing from %-16.16s (SENDER: %s) Sent over %d E-mails within %d minutes; quarantining to hold%d.",
                   tag, key.c_str(), limit, minutes, stage);
    else
        LOG_HIJACK(ctx, 40, "Outgoing from %-16.16s Sent over %d E-mails within %d minutes; quarantining to hold%d.", tag,
                   limit, minutes, stage);
}

// Settings and allow lists come first, then the count of remote recipients, then the sender's
// entry and its limits. Each early exit before the entry returns 1, so such mail passes without
// being counted.
int CheckRelayRate(MessageContext& ctx) {
    // The pipeline holds the lock already; it is re-entrant.
    GlobalLockHolder lock;
    GlobalSettings& g = Globals();
    if (ctx.remoteIp.empty()) GetRemoteIp(ctx);
    std::string tagText = ctx.remoteIp.str() + ":";
    const char* tag = tagText.c_str();
    const char* ipText = ctx.remoteIp.c_str();

    // All four values must be positive. This also makes the casts of the limits to unsigned
    // further down harmless, since a negative limit would turn into a huge one.
    if (ctx.relayWindow1Ms <= 0 || ctx.relayWindow2Ms <= 0 || ctx.relayLimit1 <= 0 || ctx.relayLimit2 <= 0) {
        LOG_HIJACK(ctx, 10, "ERROR: One of thresholds is invalid (less than 1); disabling Brellum Hijack.");
        return 1;
    }
    RelayStatistics* stats = g.relayStatistics.get();
    if (!stats) {
        LOG_HIJACK(ctx, 10, "ERROR: Brellum Console not found; disabling Brellum Hijack.");
        return 1;
    }
    // The monitor expires windows by the settings in force now.
    stats->expiryMs = ctx.relayWindow1Ms;
    if (stats->monitorHoldDir.empty()) stats->monitorHoldDir = ctx.holdDir.view();
    if (stats->monitorInstallDir.empty()) stats->monitorInstallDir = g.installDir.view();

    // An entry is compared with the start of the address, so "10.0.0." lets that whole range pass.
    for (int i = 0; i < ctx.allowedIpCount; ++i) {
        std::string_view allowed = ctx.allowedIps[i].view();
        if (!allowed.empty() && StartsWithNoCase(ctx.remoteIp.view(), allowed)) {
            LOG_HIJACK(ctx, 100, "Allowing IP address %s.", ipText);
            return 1;
        }
    }
    for (int i = 0; i < ctx.allowedAddressCount; ++i) {
        std::string_view allowed = ctx.allowedAddresses[i].view();
        if (allowed.empty()) continue;
        // The envelope sender is whatever the client claimed; it counts only
        // when the session authenticated as that very address.
        if (StartsWithNoCase(ctx.sender.view(), allowed) && !ctx.authUser.empty() &&
            EqualsNoCase(ctx.authUser.view(), ctx.sender.view())) {
            LOG_HIJACK(ctx, 30, "Allowing outgoing E-mail with return address of %s.", ctx.sender.c_str());
            return 1;
        }
        // Here the login alone decides: an authenticated user whose name starts with the entry
        // passes whatever envelope sender was given.
        if (!ctx.authUser.empty() && StartsWithNoCase(ctx.authUser.view(), allowed)) {
            LOG_HIJACK(ctx, 30, "Allowing outgoing E-mail with authenticated user %s.", ctx.authUser.c_str());
            return 1;
        }
    }

    std::uint32_t remote = 0;
    // The count is by recipient, not by message: one message to five outside addresses and two
    // local ones adds 5 to the sender's total. At most kMaxCountedRecips recipients are looked at.
    int recipients = std::min(ctx.recipCount, kMaxCountedRecips);
    for (int i = 0; i < recipients; ++i) {
        if (ctx.recips[i].recipFlags & kRecipLocal) continue;
        LOG_HIJACK(ctx, 30, "%s is not local.", ctx.recips[i].address.c_str());
        ++remote;
    }
    if (remote == 0) {
        LogLine(ctx, LogId::Hijack, kLineOk, 30, "Incoming from %-16.16s OK.", tag);
        return 1;
    }
    LOG_HIJACK(ctx, 100, "IP %s is relaying.  Checking for spammer.", ipText);
    std::uint32_t stamp = HoldStamp();

    // The sender's entry.
    std::string_view who = ctx.authUser.empty() ? ctx.sender.view() : ctx.authUser.view();
    RelayEntry* table = stats->relayTable;
    RelayEntry* entry = nullptr;
    for (int i = 0; i < stats->relayCount && !entry; ++i) {
        RelayEntry& e = table[i];
        if (!ctx.hijackByAddress) {
            if (e.ip == ctx.remoteIpNum) entry = &e;
        } else if (!e.key.empty()) {
            if (StartsWithNoCase(who, e.key.view())) entry = &e;
        } else if (who.empty() && e.ip == ctx.remoteIpNum) {
            // Mail without any sender is counted per address among itself.
            entry = &e;
        }
    }
    if (!entry) {
        // The last slot is never used, so the table is full at kRelayTableSize - 1 entries. The
        // message that meets a full table passes uncounted, and the entries not held for good are
        // dropped to make room for later senders.
        if (stats->relayCount + 1 >= kRelayTableSize) {
            LOG_HIJACK(ctx, 100, "Hit maximum of %d IPs in list...", kRelayTableSize);
            // Senders held for good stay held.
            int kept = 0;
            for (int i = 0; i < stats->relayCount; ++i) {
                if (table[i].state & kRelayThreshold2) {
                    // kept never runs ahead of i, so moving entries down overwrites only ones
                    // already dealt with, and their order stays.
                    if (kept != i) table[kept] = table[i];
                    ++kept;
                }
            }
            stats->relayCount = kept;
            return 1;
        }
        entry = &table[stats->relayCount++];
        *entry = RelayEntry();
        entry->ip = ctx.remoteIpNum;
        if (ctx.hijackByAddress) entry->key = who;
        entry->windowStart = RelayTickMs();
        entry->relayed = 0;
    }

    // The new recipients are added before the window tests, so those tests already see the total
    // with this message in it.
    entry->relayed += remote;
    std::int64_t now = RelayTickMs();
    // A window ends only when its time is up and the total is still below the limit. With limit
    // 20, 15 earlier and 2 new recipients give 17 and start a new window; 19 and 2 give 21, and
    // the count runs on.
    if (now - entry->windowStart > ctx.relayWindow1Ms && entry->relayed < static_cast<std::uint32_t>(ctx.relayLimit1)) {
        LOG_HIJACK(ctx, 100, "%s hit 1st timer without sending maximum (%d) E-mails; resetting.", ipText,
                   ctx.relayLimit1);
        // The new window starts with this message's own recipients, not with 0, because they
        // belong to it. Since windowStart is now as well, the second window's test below cannot
        // also fire.
        entry->relayed = remote;
        entry->windowStart = now;
    }
    if (now - entry->windowStart > ctx.relayWindow2Ms && entry->relayed < static_cast<std::uint32_t>(ctx.relayLimit2)) {
        LOG_HIJACK(ctx, 100, "%s hit 2nd timer hit without sending maximum (%d) E-mails; resetting.", ipText,
                   ctx.relayLimit2);
        entry->relayed = remote;
        entry->windowStart = now;
    }
    // Copied because the entry is given up before the quarantine line is logged.
    const std::string key = entry->key.str();

    // The higher stage is tested first, as a total above both limits would also satisfy the test
    // for hold1. With limits 20 and 50, a total of 20 passes, 21 to 50 go to hold1, and 51 goes to
    // hold2.
    if (entry->relayed > static_cast<std::uint32_t>(ctx.relayLimit2)) {
        std::string hold2 = JoinPath(ctx.holdDir.view(), "hold2");
        // Without a hold folder the joined path would not lie under one, so nothing is created;
        // HoldMessage then sends the pair to the error folder.
        if (!ctx.holdDir.empty()) CreateFolders(hold2);
        entry->state |= kRelayThreshold2;
        const bool first = !(entry->state & kRelayThreshold2Logged);
        bool notify = false;
        if (first) {
            // The logged and notified bits are set before the file moves, which may let go of the
            // lock. Another message of the same sender handled meanwhile then finds them set and
            // does not repeat the log line, the hold1 move or the notification.
            entry->state |= kRelayThreshold2Logged;
            entry->windowStart = now;
            if (ctx.hijackNotify && !(entry->state & kRelayNotified)) {
                entry->state |= kRelayNotified;
                notify = true;
            }
        }
        // The moves below may let other threads have the lock for a while:
        // the entry is not touched after this point.
        entry = nullptr;
        HoldMessage(ctx, hold2, stamp, 2);
        // Only the first message over the limit brings the earlier mail along from hold1; later
        // ones go straight to hold2.
        if (first) {
            LogQuarantining(ctx, tag, key, ctx.relayLimit2, ctx.relayWindow2Ms, 2);
            if (!ctx.holdDir.empty())
                MoveHold1ToHold2(ctx, JoinPath(ctx.holdDir.view(), "hold1"), hold2, ctx.remoteIpNum);
            if (notify) SendHijackNotification(ctx);
        }
        LOG_HIJACK(ctx, 30, "Outgoing from %-16.16s threshold 2 reached; SPAM: HOLDING PERMANENTLY", tag);
        // The result is 0 even when the files ended up in the error folder, as HoldMessage reports
        // no failure to its caller.
        return 0;
    }
    // Reaching the limit exactly still passes; only a total above it is held.
    if (entry->relayed <= static_cast<std::uint32_t>(ctx.relayLimit1)) {
        LogLine(ctx, LogId::Hijack, kLineOk, 30, "Outgoing from %-16.16s OK.", tag);
        return 1;
    }

    // The bit keeps the quarantine line to the first message held at this stage; later ones write
    // only the shorter line below.
    if (!(entry->state & kRelayThreshold1)) {
        LogQuarantining(ctx, tag, key, ctx.relayLimit1, ctx.relayWindow1Ms, 1);
        entry->state |= kRelayThreshold1;
    }
    // The action and the file moves below may let other threads change the table, so the entry is
    // not used from here on.
    entry = nullptr;
    LOG_HIJACK(ctx, 30, "Outgoing from %-16.16s; threshold 1 reached; holding temporarily.", tag);
    std::string hold1 = JoinPath(ctx.holdDir.view(), "hold1");
    if (!ctx.holdDir.empty()) CreateFolders(hold1);
    // A held message goes back to the spool without passing here again, so
    // it gets its weight line and its action now.
    if (ctx.passOn == 1 && ctx.messageAction != kActionDigest && ctx.messageAction != kActionAlert &&
        ctx.messageAction != kActionBounce) {
        AddWeightLine(ctx);
        // This must come before the files are moved, while the message still lies at its own
        // paths. The action may change passOn, which is why it is tested again afterwards.
        FinalAction(ctx, ctx.messageAction);
        // The action took the message away itself.
        if (ctx.passOn != 1) return 0;
    }
    // Also reached when passOn was not 1 or the action was one of the three left out above: such
    // mail is held without a weight line or an action from here.
    HoldMessage(ctx, hold1, stamp, 1);
    return 0;
}
