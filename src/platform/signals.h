// Stop and user-control signals of the service. The signals are blocked in
// every thread and taken by one control thread, which plays the part of the
// service control dispatcher: the handler runs on an ordinary thread and may
// do ordinary work.
#pragma once

#include <functional>

// Control codes handed to the handler.
constexpr int kControlStop = 1;      // SIGTERM, SIGINT
constexpr int kControlUser128 = 128; // SIGUSR1

// Blocks the signals in the calling thread (call before any thread starts)
// and starts the control thread. False when the thread cannot be started.
bool StartControlThread(std::function<void(int code)> handler);
