/*
 * Pairs a process-wide recursive mutex with a per-thread count of holds, so that a thread can drop
 * all its holds at once.
 */
#include "platform/locks.h"

namespace {
std::recursive_mutex& GlobalMutex() {
    static std::recursive_mutex m;
    return m;
}
thread_local int tlsDepth = 0;
}  // namespace

void LockGlobal() {
    GlobalMutex().lock();
    ++tlsDepth;
}

void UnlockGlobal() {
    // Unlocking a mutex not held is undefined; after a full release, a GlobalLockHolder's
    // destructor ends here harmlessly.
    if (tlsDepth <= 0) return;
    --tlsDepth;
    GlobalMutex().unlock();
}

int GlobalLockDepth() { return tlsDepth; }

void ReleaseGlobalLockOfThisThread() {
    while (tlsDepth > 0) UnlockGlobal();
}

GlobalLockHolder::GlobalLockHolder() { LockGlobal(); }
GlobalLockHolder::~GlobalLockHolder() { UnlockGlobal(); }

std::recursive_mutex& EngineLock() {
    static std::recursive_mutex m;
    return m;
}
