/*
 * Blocks the stop and user signals, then collects them with sigwait on a detached thread that
 * calls the handler for one signal at a time.
 */
#include "platform/signals.h"

#include <csignal>
#include <pthread.h>
#include <thread>

bool StartControlThread(std::function<void(int code)> handler) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    // New threads inherit this mask. A thread started earlier could still take a signal with its
    // default action, which ends the process.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Writing to a closed connection then fails with EPIPE instead of ending the process.
    sigaction(SIGPIPE, &ignore, nullptr);
    try {
        std::thread([set, handler = std::move(handler)] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) != 0) continue;
                handler(sig == SIGUSR1 ? kControlUser128 : kControlStop);
            }
        }).detach();
    } catch (...) {
        return false;
    }
    return true;
}
