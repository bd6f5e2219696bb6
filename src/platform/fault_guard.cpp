// The parts of the fault guards that are the same on every system.
#include "platform/fault_guard.h"

#include <exception>

#include "platform/locks.h"
#include "platform/platform_internal.h"
#include "text/format.h"

// Kept out of line so that the guard's own frame holds nothing the jump
// could leave stale.
__attribute__((noinline)) bool RunCatching(const std::function<void()>& fn, FaultInfo& info) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        FormatText(info.what, sizeof info.what, "%s", e.what());
    } catch (...) {
        FormatText(info.what, sizeof info.what, "%s", "unknown exception");
    }
    return false;
}


// Holds the thread had when it entered the guard belong to its caller and
// stay.
void ReleaseLocksTakenInside(int depthAtEntry) {
    if (depthAtEntry <= 0) {
        ReleaseGlobalLockOfThisThread();
        return;
    }
    while (GlobalLockDepth() > depthAtEntry) UnlockGlobal();
}

