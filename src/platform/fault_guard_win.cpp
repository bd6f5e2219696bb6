// Fault guards on Windows: a vectored exception handler takes the processor
// faults of a thread inside a guard, records them and resumes the thread in
// a small routine that jumps back into the innermost guard. C++ exceptions,
// breakpoints and single steps are left to their usual handlers.
#include "platform/fault_guard.h"

#include "platform/win_common.h"

#include <csignal>
#include <malloc.h>
#include <mutex>

#include "platform/fault_stack.h"
#include "platform/locks.h"
#include "platform/platform_internal.h"

namespace {

struct GuardFrame {
    void* jump[5];  // __builtin_setjmp buffer
    FaultInfo* info = nullptr;
    GuardFrame* prev = nullptr;
};

struct ThreadGuardState {
    GuardFrame* top = nullptr;
    std::uintptr_t stackLow = 0;
    std::uintptr_t stackHigh = 0;
    unsigned char raw[FaultStack::kMaxRaw];
    FaultStack record;
    CONTEXT walkContext;
    // Set while the handler walks a stack: a fault in the walk (a stack
    // broken by the first fault) ends the walk through walkJump.
    int walking = 0;
    void* walkJump[5];
};

constinit thread_local ThreadGuardState* tState = nullptr;
std::once_flag gInstallOnce;

ThreadGuardState& State() {
    if (!tState) {
        // Freed with the thread's other thread-local data.
        static thread_local ThreadGuardState state;
        tState = &state;
    }
    return *tState;
}

int SignalOf(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_STACK_OVERFLOW:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_GUARD_PAGE: return SIGSEGV;
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION: return SIGILL;
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_STACK_CHECK: return SIGFPE;
        default: return 0;
    }
}

bool InStack(const ThreadGuardState& st, std::uintptr_t sp) {
    constexpr std::uintptr_t w = sizeof(std::uintptr_t);
    return st.stackHigh >= 2 * w && sp % w == 0 && sp >= st.stackLow && sp <= st.stackHigh - 2 * w;
}

// Walks the faulting thread's stack from the fault with the unwind data of
// the code's modules (64-bit code keeps no frame-pointer chain): each frame
// gives its code address (the fault, then the return addresses), its stack
// pointer and the two words above its return address. The walk stops where
// the stack pointer leaves the thread's stack or does not grow.
void WalkFrames(ThreadGuardState& st, const CONTEXT& faultContext, FaultInfo& info, bool overflow) {
    FaultStack& rec = st.record;
    rec = FaultStack{};
    rec.stackOverflow = overflow ? 1 : 0;
    // Kept off the stack, which may be all but used up.
    CONTEXT& c = st.walkContext;
    c = faultContext;
    while (rec.frameCount < FaultStack::kMaxFrames) {
        const std::uintptr_t sp = static_cast<std::uintptr_t>(c.Rsp);
        FaultFrame& f = rec.frames[rec.frameCount++];
        f.code = static_cast<std::uintptr_t>(c.Rip);
        f.frame = sp;
        if (!InStack(st, sp)) break;
        if (rec.low == 0 || sp < rec.low) rec.low = sp;
        if (sp > rec.high) rec.high = sp;
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION fn = ::RtlLookupFunctionEntry(c.Rip, &imageBase, nullptr);
        if (fn) {
            void* handlerData = nullptr;
            DWORD64 establisher = 0;
            ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, c.Rip, fn, &c, &handlerData, &establisher, nullptr);
        } else {
            // A leaf function: the return address is on top of the stack.
            c.Rip = *reinterpret_cast<const volatile DWORD64*>(sp);
            c.Rsp += sizeof(DWORD64);
        }
        const std::uintptr_t next = static_cast<std::uintptr_t>(c.Rsp);
        if (next <= sp || !InStack(st, next)) break;
        const volatile std::uintptr_t* above = reinterpret_cast<const volatile std::uintptr_t*>(next);
        f.arg0 = above[0];
        f.arg1 = above[1];
        if (c.Rip == 0) break;
        if (info.frameCount < static_cast<int>(sizeof info.frames / sizeof info.frames[0]))
            info.frames[info.frameCount++] = reinterpret_cast<void*>(c.Rip);
    }
    if (rec.high > rec.low && rec.high - rec.low < FaultStack::kMaxRaw) {
        const volatile unsigned char* src = reinterpret_cast<const volatile unsigned char*>(rec.low);
        std::size_t n = rec.high - rec.low;
        for (std::size_t i = 0; i < n; ++i) st.raw[i] = src[i];
        rec.raw = st.raw;
        rec.rawSize = n;
    }
}

// Entered from the handler with the guard's jump buffer as its argument: it
// touches no thread-local data and next to no stack.
[[noreturn]] __attribute__((noinline)) void JumpBack(void** jump) { __builtin_longjmp(jump, 1); }

// Resumes the thread in JumpBack(jump) just below the frame that faulted,
// where the exception dispatch has already had room (as if JumpBack had been
// called there).
void ResumeInJumpBack(CONTEXT* ctx, void** jump) {
    std::uintptr_t sp = (static_cast<std::uintptr_t>(ctx->Rsp) - 128) & ~static_cast<std::uintptr_t>(15);
    ctx->Rsp = sp - 8;
    ctx->Rcx = reinterpret_cast<DWORD64>(jump);
    ctx->Rip = reinterpret_cast<DWORD64>(&JumpBack);
}

LONG CALLBACK FaultHandler(EXCEPTION_POINTERS* ep) {
    const EXCEPTION_RECORD* er = ep->ExceptionRecord;
    int sig = SignalOf(er->ExceptionCode);
    if (sig == 0 || tState == nullptr || tState->top == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    ThreadGuardState& st = *tState;
#if defined(__x86_64__)
    CONTEXT* ctx = ep->ContextRecord;
    if (st.walking) {
        ResumeInJumpBack(ctx, st.walkJump);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    FaultInfo& info = *st.top->info;
    info.signal = sig;
    info.code = static_cast<int>(er->ExceptionCode);
    info.faultAddress = reinterpret_cast<std::uintptr_t>(er->ExceptionAddress);
    if (er->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && er->NumberParameters >= 2) {
        info.isWrite = er->ExceptionInformation[0] == 1 ? 1 : 0;
        info.accessAddress = static_cast<std::uintptr_t>(er->ExceptionInformation[1]);
    }
    st.walking = 1;
    if (__builtin_setjmp(st.walkJump) == 0)
        WalkFrames(st, *ctx, info, er->ExceptionCode == EXCEPTION_STACK_OVERFLOW);
    st.walking = 0;
    ResumeInJumpBack(ctx, st.top->jump);
    return EXCEPTION_CONTINUE_EXECUTION;
#else
    (void)st;
    return EXCEPTION_CONTINUE_SEARCH;
#endif
}

void Install() { ::AddVectoredExceptionHandler(1, FaultHandler); }

}  // namespace

const FaultStack& LastFaultStack() { return State().record; }

std::uint32_t FaultExceptionCode(const FaultInfo& info) {
    // The code is the system's own exception code here.
    return info.signal == 0 ? 0xE06D7363u : static_cast<std::uint32_t>(info.code);
}

const char* FaultSignalName(const FaultInfo& info) {
    switch (info.signal) {
        case 0: return "C++ exception";
        case SIGSEGV: return "SIGSEGV";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        default: return "signal";
    }
}

bool FaultIsAccessViolation(const FaultInfo& info) { return info.signal == SIGSEGV; }

bool RunGuarded(const std::function<void()>& fn, FaultInfo& info) {
    std::call_once(gInstallOnce, Install);
    ThreadGuardState& st = State();
    if (st.stackHigh == 0) {
        ULONG_PTR low = 0, high = 0;
        ::GetCurrentThreadStackLimits(&low, &high);
        st.stackLow = static_cast<std::uintptr_t>(low);
        st.stackHigh = static_cast<std::uintptr_t>(high);
    }
    info = FaultInfo{};
    st.record = FaultStack{};

    GuardFrame frame;
    frame.info = &info;
    frame.prev = st.top;
    const int depthAtEntry = GlobalLockDepth();
    if (__builtin_setjmp(frame.jump) != 0) {
        ThreadGuardState& again = State();
        again.top = frame.prev;
        // The overflow used up the stack's guard page: put it back.
        if (again.record.stackOverflow) ::_resetstkoflw();
        ReleaseLocksTakenInside(depthAtEntry);
        return false;
    }
    st.top = &frame;
    bool ok = RunCatching(fn, info);
    st.top = frame.prev;
    if (!ok) ReleaseLocksTakenInside(depthAtEntry);
    return ok;
}
