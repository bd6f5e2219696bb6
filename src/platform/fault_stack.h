// What a fault guard saw of the faulting thread's stack, for the crash
// report: the stack is overwritten once the guard has returned, so the
// frames, their words and a copy of the stack are taken in the handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/limits.h"

struct FaultInfo;

struct FaultFrame {
    std::uintptr_t code = 0;   // fault address for the first frame, then return addresses
    std::uintptr_t frame = 0;  // the frame pointer of that frame
    std::uintptr_t arg0 = 0;   // the two words above the frame's return address
    std::uintptr_t arg1 = 0;
};

struct FaultStack {
    static constexpr int kMaxFrames = kCrashStackFrames;
    static constexpr std::size_t kMaxRaw = kCrashRawStackBytes;

    FaultFrame frames[kMaxFrames];
    int frameCount = 0;
    std::uintptr_t low = 0;    // lowest and highest frame address walked
    std::uintptr_t high = 0;
    // A copy of the stack from low to high, taken when it spans less than
    // kMaxRaw bytes; rawSize is 0 otherwise.
    const unsigned char* raw = nullptr;
    std::size_t rawSize = 0;
    // The access fell just below the thread's stack.
    int stackOverflow = 0;
};

// The stack record of the last fault caught by a guard on this thread (empty
// when none was caught, or after a C++ exception).
const FaultStack& LastFaultStack();

// The exception code the crash report shows for a fault: the code the same
// fault has on Windows (access violation 0xC0000005 and so on), which is what
// administrators know from the logs. 0xE06D7363 for a C++ exception. Call it
// on the thread that caught the fault (a stack overflow is told apart by that
// thread's LastFaultStack()).
std::uint32_t FaultExceptionCode(const FaultInfo& info);
// "SIGSEGV", "SIGFPE", ... or "C++ exception".
const char* FaultSignalName(const FaultInfo& info);
// Whether the fault was a bad memory access (the report then says where).
bool FaultIsAccessViolation(const FaultInfo& info);
