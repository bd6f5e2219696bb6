#include "platform/wake_signal.h"

#include <cerrno>
#include <ctime>
#include <semaphore.h>

// glibc's semaphore counts its sleepers: a post with none makes no futex
// call, and a wait that finds a post takes it without one.
struct WakeSignal::State {
    sem_t sem;
};

WakeSignal::WakeSignal() : state_(new State) { ::sem_init(&state_->sem, 0, 0); }

WakeSignal::~WakeSignal() { ::sem_destroy(&state_->sem); }

void WakeSignal::Post() { ::sem_post(&state_->sem); }

void WakeSignal::Wait() {
    while (::sem_wait(&state_->sem) != 0 && errno == EINTR) {
    }
}

bool WakeSignal::WaitFor(int ms) {
    if (::sem_trywait(&state_->sem) == 0) return true;
    if (ms <= 0) return false;
    timespec until;
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    for (;;) {
        if (::sem_clockwait(&state_->sem, CLOCK_MONOTONIC, &until) == 0) return true;
        if (errno != EINTR) return false;
    }
}
