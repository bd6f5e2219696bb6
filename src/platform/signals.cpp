/*
 * Turns SIGTERM and SIGINT into a 0 in the caller's running flag and SIGUSR1 into a 1 in its user
 * flag.
 */
#include "platform/signals.h"

#include <csignal>

namespace {
std::atomic<int>* runningFlag = nullptr;
std::atomic<int>* userFlag = nullptr;

extern "C" void OnStop(int) {
    if (runningFlag) runningFlag->store(0);
}
extern "C" void OnUser(int) {
    if (userFlag) userFlag->store(1);
}
}  // namespace

void InstallServiceSignals(std::atomic<int>* running, std::atomic<int>* userControl) {
    // Set before the handlers are installed, so that a signal arriving at once finds them. Both
    // flags must outlive the handlers.
    runningFlag = running;
    userFlag = userControl;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = OnStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (userControl) {
        sa.sa_handler = OnUser;
        sigaction(SIGUSR1, &sa, nullptr);
    }
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
}
