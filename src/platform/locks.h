// The process-wide locks. Windows critical sections are re-entrant, so these
// are recursive mutexes. The global lock counts how deeply the current
// thread holds it, so that a fault guard can release it after a fault.
#pragma once

#include <mutex>

class GlobalLockHolder {
public:
    GlobalLockHolder();
    ~GlobalLockHolder();
    GlobalLockHolder(const GlobalLockHolder&) = delete;
    GlobalLockHolder& operator=(const GlobalLockHolder&) = delete;
};

void LockGlobal();
void UnlockGlobal();
// How often the current thread holds the global lock.
int GlobalLockDepth();
// Releases every hold of the current thread (after a caught fault).
void ReleaseGlobalLockOfThisThread();

// Guards the one-time creation of the shared scanning-engine objects.
std::recursive_mutex& EngineLock();
