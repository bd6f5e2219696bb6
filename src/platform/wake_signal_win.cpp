/*
 * Keeps the count of wake-ups in a Windows semaphore that starts at zero: Post raises it, and Wait
 * or WaitFor takes one.
 */
#include "platform/wake_signal.h"

#include <climits>

#include "platform/win_common.h"

struct WakeSignal::State {
    HANDLE sem;
};

WakeSignal::WakeSignal() : state_(new State{::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr)}) {}

WakeSignal::~WakeSignal() {
    if (state_->sem) ::CloseHandle(state_->sem);
}

void WakeSignal::Post() { ::ReleaseSemaphore(state_->sem, 1, nullptr); }

void WakeSignal::Wait() { ::WaitForSingleObject(state_->sem, INFINITE); }

bool WakeSignal::WaitFor(int ms) {
    // Negative values only poll; cast as it is, -1 would become INFINITE.
    return ::WaitForSingleObject(state_->sem, ms < 0 ? 0 : static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}
