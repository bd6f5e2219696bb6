// Stop and user-control signals of the service.
#pragma once

#include <atomic>

// SIGTERM and SIGINT set *running to 0 (the service control handler's stop);
// SIGUSR1 sets *userControl to 1. SIGPIPE is ignored.
void InstallServiceSignals(std::atomic<int>* running, std::atomic<int>* userControl);
