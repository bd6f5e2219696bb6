// Process-wide values. Every subsystem keeps its process-wide fields in a
// record of its own (<subsystem>/*_fields.h); GlobalSettings is all of them.
// Values that the poller and the workers hand to each other without the
// global lock are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "actions/action_fields.h"
#include "hijack/hijack_fields.h"
#include "junkmail/junk_fields.h"
#include "mailserver/mail_fields.h"
#include "platform/file.h"
#include "text/fixed_text.h"
#include "text/limits.h"
#include "virus/virus_fields.h"

constexpr const char* kMailServerName = "SmarterMail";
constexpr const char* kProductFolder = "Brellum";

struct CoreGlobals {
    // Folders.
    FixedText<kPathWidth> installDir;
    FixedText<kPathWidth> spoolPath;
    FixedText<kPathWidth> procDir;
    FixedText<kPathWidth> workDir;
    FixedText<kPathWidth> reviewDir;
    FixedText<kPathWidth> errorDir;
    FixedText<kPathWidth> spoolDir;
    FixedText<kPathWidth> consolePath;

    // Poller state.
    std::atomic<int> serviceRunning{0};
    std::atomic<int> runningWorkers{0};
    std::atomic<int> workersSinceMonitor{0};
    std::atomic<int> argsPending{0};
    std::atomic<int> monitorWanted{0};
    std::atomic<int> avgReady{0};
    std::atomic<int> avgReloadWanted{0};
    std::int64_t lastAvgUpdate = 0;
    std::atomic<int> snfStarted{0};
    std::atomic<int> diagCount{0};
    FixedText<kPathWidth> blklstPath;
    File blklstFile;
    // Set once the first worker has run the first-worker steps.
    std::atomic<int> relayStatsActive{0};
    std::atomic<int> relayStatsCreated{0};

    // Main configuration (process-wide part). Every worker re-reads the file
    // and writes these while the poller reads them.
    std::atomic<int> waitForMail{5000};
    std::atomic<int> waitForThreads{1500};
    std::atomic<int> waitBetweenThreads{1};
    std::atomic<int> autoReview{0};
    std::atomic<int> winsockCleanup{0};
    std::atomic<int> avgUpdate{1};
    std::atomic<int> avgUpdateInterval{86400};
    // The AVG update server, "host:port" (AVGUPDATESERVER); empty: no download.
    FixedText<kAvgServerWidth> avgUpdateServer;
    std::atomic<int> inviteFix{0};
    std::atomic<int> postiniFix{0};
    FixedText<kCharsetNameWidth> bannedCharsets[kMaxBannedCharsets];
    int bannedCharsetCount = 0;
    int homeRegion = 3;
    int startupDone = 0;

    // Process-wide log settings.
    FixedText<kLogPathWidth> junkLogPath;
    FixedText<kLogPathWidth> hijackLogPath;
    // The paths under the global lock; the levels and the switch are read
    // without it.
    std::atomic<int> hijackLogLevel{30};
    FixedText<kLogPathWidth> confirmLogPath;
    std::atomic<int> confirmLogLevel{30};
    std::atomic<int> eventLogOn{0};
};

struct GlobalSettings : CoreGlobals, MailServerGlobals, JunkGlobals, ActionGlobals, VirusGlobals, HijackGlobals {};

// The version text, "4.12.11".
const char* VersionText();

// The one GlobalSettings of the process.
GlobalSettings& Globals();
// Puts every process-wide value back to its start value (tests and -once runs).
void ResetGlobals();
