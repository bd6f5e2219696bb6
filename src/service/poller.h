// The queue poller: the service's main loop.
#pragma once

#include <string_view>

struct MessageContext;

struct PollerOptions {
    // Make one pass over the proc folder, wait for the workers and return.
    bool once = false;
};

// Runs the poller until serviceRunning drops to 0 (or after one pass).
// Returns 0 after a normal stop, 1 after a fatal start-up error, and -1
// when the service's key or image path cannot be read.
int RunPoller(const PollerOptions& options);
// Writes "FATAL ERROR: %s\n\n" to the product folder's diags.txt; returns 1.
int WriteFatalError(std::string_view text);
// Starts a worker for a data file in the work folder.
void StartWorker(MessageContext& serviceCtx, std::string_view dataPath);
// Wakes the poller when a worker took its arguments or ended, so that its
// waits end at once instead of at the next tick.
void NotifyPoller();
// Starts a relay monitor run on a worker thread.
void StartRelayMonitor();
// Called by a worker before it counts its message done: the poller, woken
// by the count, then finds the thread free for the next message instead of
// starting another. Does nothing on other threads.
void MarkWorkerFree();
// How many threads the poller has started (for messages and relay monitor
// runs, which share them).
int PollerThreadsStarted();
