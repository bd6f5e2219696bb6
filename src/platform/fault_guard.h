// Fault guards: a processor fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) or an
// escaped C++ exception inside the guarded code is caught and described
// instead of ending the process. Breakpoint and single-step traps (SIGTRAP)
// are not handled.
#pragma once

#include <cstdint>
#include <functional>

struct FaultInfo {
    int signal = 0;               // 0 for a C++ exception
    int code = 0;                 // si_code of the signal
    std::uintptr_t faultAddress = 0;   // the instruction that faulted
    std::uintptr_t accessAddress = 0;  // the address that was accessed
    int isWrite = 0;              // an access fault was a write
    void* frames[64] = {};        // return addresses, innermost first
    int frameCount = 0;
    char what[256] = {};          // text of a C++ exception
};

// Runs fn. Returns true when it ran to its end; false after a fault, with
// info filled. After a fault, the holds of the global lock taken inside the
// guard are released (all of them when the guard was entered without it).
bool RunGuarded(const std::function<void()>& fn, FaultInfo& info);
