// Fault guards on POSIX: the handlers of the processor-fault signals jump
// back (siglongjmp) into the innermost guard of the faulting thread. They run
// on an alternate signal stack, so a stack overflow is caught too.
#include "platform/fault_guard.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>

#include "platform/fault_stack.h"
#include "platform/locks.h"
#include "platform/platform_internal.h"
#include "text/format.h"
#include "text/limits.h"

#if defined(__clang__) || defined(__GNUC__)
// The stack walk reads raw stack words that a sanitizer would report. Keeping these functions out
// of line stops their bodies from being merged into a checked caller.
#define BRELLUM_NO_SANITIZE __attribute__((no_sanitize("address", "undefined"), noinline))
#else
#define BRELLUM_NO_SANITIZE
#endif

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t kAltStackSize = kFaultAltStackSize;

// One per running RunGuarded call, living in that call's own stack frame. prev links nested
// guards, so a fault unwinds to the innermost one only.
struct GuardFrame {
    sigjmp_buf jump;
    FaultInfo* info = nullptr;
    GuardFrame* prev = nullptr;
};

// Everything the handler touches is plain data with constant initialisation,
// so reading it from a signal handler never runs a TLS constructor.
struct ThreadGuardState {
    // Null means that no guard is active on this thread, and the handler then passes the signal
    // on.
    GuardFrame* top = nullptr;
    bool ready = false;
    // Both bounds stay 0 when the system cannot report the stack; FrameUsable then refuses every
    // address and no stack word is read.
    std::uintptr_t stackLow = 0;
    std::uintptr_t stackHigh = 0;
    unsigned char* mem = nullptr;  // alternate stack followed by the raw stack copy
    std::size_t memSize = 0;
    // True only when our own memory was registered, so the thread's end does not switch off a
    // stack set up by others.
    bool ownsAltStack = false;
    FaultStack record;
};

constinit thread_local ThreadGuardState tState;

// The actions found at installation, indexed by signal number, for faults outside a guard.
struct sigaction gPrevious[NSIG];
std::once_flag gInstallOnce;

// Frees the thread's guard memory when the thread ends.
struct ThreadGuardRelease {
    ~ThreadGuardRelease() {
        if (!tState.ready) return;
        if (tState.ownsAltStack) {
            stack_t cur{};
            // The alternate stack has to be switched off before its memory is unmapped, or a later
            // signal would be delivered onto unmapped pages. It is left alone if someone has
            // replaced it since.
            if (::sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == tState.mem && !(cur.ss_flags & SS_ONSTACK)) {
                stack_t off{};
                off.ss_flags = SS_DISABLE;
                ::sigaltstack(&off, nullptr);
            }
        }
        if (tState.mem) ::munmap(tState.mem, tState.memSize);
        tState.mem = nullptr;
        // The record's raw pointer refers to the mapping just released.
        tState.record = FaultStack{};
        tState.ready = false;
    }
};

void ReRaiseUnguarded(int sig, const siginfo_t* si) {
    // Put back what was there before us (the default action in a plain
    // build) so the process ends as it would have without a guard.
    struct sigaction sa = gPrevious[sig];
    // With SIG_IGN put back, a raised signal would be dropped and the process would carry on, so
    // the default action takes its place.
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN) {
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
    }
    ::sigaction(sig, &sa, nullptr);
    // A faulting instruction faults again on return; a sent signal does not.
    if (si == nullptr || si->si_code <= 0) ::raise(sig);
}

// Accepts fp only if it is aligned and four whole words starting there lie inside the stack. With
// 8-byte words and a stackHigh of 0x8000 the highest accepted value is 0x7FE0. The first test
// keeps the subtraction from wrapping when the bounds are unknown.
BRELLUM_NO_SANITIZE bool FrameUsable(std::uintptr_t fp) {
    constexpr std::uintptr_t w = sizeof(std::uintptr_t);
    return tState.stackHigh >= 4 * w && fp % w == 0 && fp >= tState.stackLow && fp <= tState.stackHigh - 4 * w;
}

// Walks the frame-pointer chain from the faulting frame. Reads only inside
// the thread's own stack and only while each next frame lies above the last.
BRELLUM_NO_SANITIZE void WalkFrames(std::uintptr_t pc, std::uintptr_t fp, FaultInfo& info) {
    FaultStack& rec = tState.record;
    rec.frameCount = 0;
    rec.low = rec.high = 0;
    rec.raw = nullptr;
    rec.rawSize = 0;
    rec.stackOverflow = 0;
    // An access into the guard area just below the stack is an overflow.
    constexpr std::uintptr_t kGuardArea = 1024 * 1024;
    // The comparison with kGuardArea comes first so that the later subtraction cannot wrap below
    // zero.
    if (info.signal == SIGSEGV && tState.stackLow > kGuardArea && info.accessAddress < tState.stackLow &&
        info.accessAddress >= tState.stackLow - kGuardArea)
        rec.stackOverflow = 1;
    std::uintptr_t code = pc;
    while (rec.frameCount < FaultStack::kMaxFrames) {
        // The faulting frame is recorded before fp is checked, so the fault address is kept even
        // when the frame pointer is garbage.
        FaultFrame& f = rec.frames[rec.frameCount++];
        f.code = code;
        f.frame = fp;
        f.arg0 = f.arg1 = 0;
        if (!FrameUsable(fp)) break;
        // Layout assumed at a frame pointer: the caller's frame pointer, the return address, then
        // the two words stored as arg0 and arg1.
        const volatile std::uintptr_t* p = reinterpret_cast<const volatile std::uintptr_t*>(fp);
        f.arg0 = p[2];
        f.arg1 = p[3];
        if (rec.low == 0 || fp < rec.low) rec.low = fp;
        if (fp > rec.high) rec.high = fp;
        std::uintptr_t next = p[0];
        std::uintptr_t ret = p[1];
        if (ret == 0) break;
        if (info.frameCount < static_cast<int>(sizeof info.frames / sizeof info.frames[0]))
            info.frames[info.frameCount++] = reinterpret_cast<void*>(ret);
        // Requiring strictly rising addresses also ends the walk on a damaged chain that loops.
        if (next <= fp || !FrameUsable(next)) break;
        code = ret;
        fp = next;
    }
    // Needs at least two usable frames, since a single one leaves low equal to high. The copy
    // stops short of high, so the words of the outermost frame are not in it.
    if (tState.mem && rec.high > rec.low && rec.high - rec.low < FaultStack::kMaxRaw) {
        unsigned char* dst = tState.mem + kAltStackSize;
        const volatile unsigned char* src = reinterpret_cast<const volatile unsigned char*>(rec.low);
        std::size_t n = rec.high - rec.low;
        // A plain loop is used because a sanitizer may intercept memcpy and check its source.
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
        rec.raw = dst;
        rec.rawSize = n;
    }
}

// Runs on the faulting thread. Under a guard it fills that guard's FaultInfo and the thread's
// record, then jumps and never returns; without one it restores the earlier action and returns.
extern "C" void BrellumFaultHandler(int sig, siginfo_t* si, void* ucv) {
    GuardFrame* g = tState.top;
    if (g == nullptr) {
        int savedErrno = errno;
        ReRaiseUnguarded(sig, si);
        errno = savedErrno;
        return;
    }
    FaultInfo& info = *g->info;
    info.signal = sig;
    info.code = si ? si->si_code : 0;
    // Both stay 0 on processors not listed below; the walk then records one empty frame and stops.
    std::uintptr_t pc = 0, fp = 0;
    const ucontext_t* uc = static_cast<const ucontext_t*>(ucv);
#if defined(__x86_64__)
    pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    fp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
    // Bit 1 of a page fault's error code marks a write.
    if (sig == SIGSEGV && uc->uc_mcontext.gregs[REG_TRAPNO] == 14)
        info.isWrite = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#elif defined(__i386__)
    pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
    fp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_EBP]);
    if (sig == SIGSEGV && uc->uc_mcontext.gregs[REG_TRAPNO] == 14)
        info.isWrite = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#elif defined(__aarch64__)
    pc = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
    // Register x29 is the frame pointer on AArch64. isWrite is not determined here and stays 0.
    fp = static_cast<std::uintptr_t>(uc->uc_mcontext.regs[29]);
#else
    (void)uc;
#endif
    info.faultAddress = pc;
    // For the other signals si_addr is not a data address, so accessAddress stays 0.
    if ((sig == SIGSEGV || sig == SIGBUS) && si) info.accessAddress = reinterpret_cast<std::uintptr_t>(si->si_addr);
    // Must come before the jump, after which the guard's further calls overwrite the faulting
    // frames.
    WalkFrames(pc, fp, info);
    // Also restores the signal mask saved by sigsetjmp. Without that the signal would stay blocked
    // on this thread and the next fault could not be caught.
    siglongjmp(g->jump, 1);
}

void InstallHandlers() {
    for (int sig : kSignals) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = BrellumFaultHandler;
        // SA_ONSTACK is what moves the handler to the alternate stack; on an overflowed stack it
        // would have no room to run.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, &gPrevious[sig]);
    }
}

void PrepareThread() {
    if (tState.ready) return;
    // Passing this declaration registers the destructor for the thread's end. It is done here, in
    // normal code, and not in the handler.
    static thread_local ThreadGuardRelease release;
    (void)&release;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        std::size_t size = 0;
        if (::pthread_attr_getstack(&attr, &addr, &size) == 0) {
            tState.stackLow = reinterpret_cast<std::uintptr_t>(addr);
            tState.stackHigh = tState.stackLow + size;
        }
        ::pthread_attr_destroy(&attr);
    }
    // One mapping of 192 KiB: 128 for the alternate stack, then 64 for the raw copy.
    std::size_t size = kAltStackSize + FaultStack::kMaxRaw;
    void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // If the mapping fails the guard still works, but without an alternate stack of its own and
    // without a raw copy.
    if (mem != MAP_FAILED) {
        tState.mem = static_cast<unsigned char*>(mem);
        tState.memSize = size;
        // Keep an alternate stack someone else (a sanitizer) already set up.
        stack_t cur{};
        if (::sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_DISABLE)) {
            stack_t ss{};
            ss.ss_sp = mem;
            ss.ss_size = kAltStackSize;
            ss.ss_flags = 0;
            tState.ownsAltStack = ::sigaltstack(&ss, nullptr) == 0;
        }
    }
    // Set even when a step above failed, so setup is not tried again on each guarded call.
    tState.ready = true;
}

}  // namespace

// The reference is to this thread's live record, which the next RunGuarded call on the thread
// clears; copy what must outlast it.
const FaultStack& LastFaultStack() { return tState.record; }

std::uint32_t FaultExceptionCode(const FaultInfo& info) {
    switch (info.signal) {
        case 0: return 0xE06D7363u;
        case SIGSEGV: return tState.record.stackOverflow ? 0xC00000FDu : 0xC0000005u;
        case SIGBUS: return info.code == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
        case SIGILL: return info.code == ILL_PRVOPC || info.code == ILL_PRVREG ? 0xC0000096u : 0xC000001Du;
        case SIGFPE:
            // Codes without a case of their own, such as FPE_FLTINV, take the default.
            switch (info.code) {
                case FPE_INTDIV: return 0xC0000094u;
                case FPE_INTOVF: return 0xC0000095u;
                case FPE_FLTDIV: return 0xC000008Eu;
                case FPE_FLTOVF: return 0xC0000091u;
                case FPE_FLTUND: return 0xC0000093u;
                case FPE_FLTRES: return 0xC000008Fu;
                default: return 0xC0000090u;
            }
        default: return 0xC0000001u;
    }
}

const char* FaultSignalName(const FaultInfo& info) {
    switch (info.signal) {
        case 0: return "C++ exception";
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        default: return "signal";
    }
}

bool FaultIsAccessViolation(const FaultInfo& info) { return info.signal == SIGSEGV || info.signal == SIGBUS; }

// The order matters: handlers and thread setup first, then cleared results, then the jump target,
// and only then is the guard made visible to the handler.
bool RunGuarded(const std::function<void()>& fn, FaultInfo& info) {
    std::call_once(gInstallOnce, InstallHandlers);
    PrepareThread();
    info = FaultInfo{};
    // Cleared up front, so after a C++ exception no frames of an earlier fault remain.
    tState.record.frameCount = 0;
    tState.record.low = tState.record.high = 0;
    tState.record.raw = nullptr;
    tState.record.rawSize = 0;
    tState.record.stackOverflow = 0;

    GuardFrame frame;
    frame.info = &info;
    frame.prev = tState.top;
    // Taken before sigsetjmp and never changed afterwards, so its value is still valid after the
    // jump back.
    const int depthAtEntry = GlobalLockDepth();
    // Returns 0 on the direct call and 1 when the handler jumps here.
    if (sigsetjmp(frame.jump, 1) != 0) {
        // The normal removal below was skipped by the jump; leaving top as it was would point the
        // handler at a frame that is about to vanish.
        tState.top = frame.prev;
        // The jump runs no destructors, so scoped holds of the global lock are still counted and
        // have to be undone by depth.
        ReleaseLocksTakenInside(depthAtEntry);
        return false;
    }
    // Only now is the jump buffer filled; a fault before this line goes to the outer guard, if
    // there is one.
    tState.top = &frame;
    bool ok = RunCatching(fn, info);
    tState.top = frame.prev;
    if (!ok) ReleaseLocksTakenInside(depthAtEntry);
    return ok;
}
