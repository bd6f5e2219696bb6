// The AVG scanning engine as the poller sees it: starting the engine, the
// periodic download of new databases from the update server, and putting a
// downloaded set in place. The engine itself is the file scanner of the
// virus subsystem (virus/engines.h: AvgEngine(), AvgInstance(),
// InstallAvgEngine), which reports itself as not available unless another
// implementation is installed.
#pragma once

#include <string>
#include <string_view>

#include "text/limits.h"

struct MessageContext;

// The four database files of the engine.
constexpr const char* kAvgDatabaseFiles[4] = {"incavi.avm", "microavi.avg", "miniavi.avg", "avi7.avg"};
// Port of the update server when AVGUPDATESERVER names none.
constexpr int kAvgDefaultPort = 25;

// installDir/Brellum/scanners/AVG/db
std::string AvgDatabaseFolder();

// Main loop step: while avgReady is 0, starts the file scanner's instance
// with its databases (StartAvgEngine of the virus subsystem, which sets
// avgReady). Each kind of failure is appended to diags.txt once, not on
// every pass. Returns avgReady.
int TryStartAvgEngine(MessageContext& serviceCtx);
// Main loop step: when the engine is ready, AVGUPDATE is on, an update
// server is configured and the interval has passed, deletes leftover ".0"
// and ".1" files and starts the download thread (never two at once).
// Returns 1 when a download was started.
int MaybeStartAvgDownload();
// True while the download thread runs.
bool AvgDownloadRunning();
// Waits at most timeoutMs for the download thread to end; true when it has.
bool WaitForAvgDownload(int timeoutMs);
// True when a downloaded set waits to be put in place and no download is
// still writing one.
bool AvgReloadDue();
// Main loop step, called once the workers have drained: renames each
// downloaded ".1" file over its database file, clears avgReloadWanted and
// reloads the engine's databases. Returns 1, or 0 when the reload failed or
// a download still runs.
int ReloadAvgDatabases();
// Stop: cancels and joins a running download, releases the engine instance,
// clears avgReady and forgets which errors were reported.
void ReleaseAvgEngine();

// Splits "host:port", "[v6address]:port" or "host" (port kAvgDefaultPort).
// False for an empty host or a port outside 1..65535.
bool ParseUpdateServer(std::string_view text, std::string& host, int& port);
