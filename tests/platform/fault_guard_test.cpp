/*
 * Makes real faults happen inside RunGuarded and checks that it returns false with the fault
 * described in FaultInfo, while a clean run returns true. A signal is reported with its number,
 * code and addresses; an escaped C++ exception leaves signal at 0 and fills what. The lock tests
 * check that the global lock goes back to the depth it had when the guard was entered. The last
 * test shows the limit: a fault on a thread without a guard still ends the process.
 */
#include "platform/fault_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/fault_stack.h"
#include "platform/locks.h"
#include "support/fault_codes.h"

namespace {

// The pointer itself is volatile too, so the compiler cannot see that it is null and drop or
// replace the write.
volatile int* volatile gNull = nullptr;
volatile int gZero = 0;
volatile int gSink = 0;

__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull() { *gNull = 1; }

__attribute__((noinline)) bool DivideByZero() {
#if defined(__x86_64__) || defined(__i386__)
    int zero = gZero;
    int q;
    // Done in assembly because dividing by zero is undefined in C++ and may be optimised away. eax
    // is set to 1, cltd extends it into edx, and idivl by 0 traps.
    asm volatile("movl $1, %%eax\n\tcltd\n\tidivl %1" : "=&a"(q) : "r"(zero) : "edx", "cc");
    gSink = q;
    return true;
#else
    return false;  // no integer division trap on this processor
#endif
}

__attribute__((noinline)) int Recurse(int n) {
    // The volatile pad, read again after the call, keeps the recursion from becoming a loop that
    // never uses up the stack.
    volatile char pad[512];
    pad[0] = static_cast<char>(n);
    if (gZero == 0) return Recurse(n + 1) + pad[0];
    return pad[0];
}

// Whether another thread can take the global lock within a generous time.
bool GlobalLockIsFree() {
    // Shared with the detached thread, which may still wait for the lock after this function has
    // given up and returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done] {
        LockGlobal();
        UnlockGlobal();
        *done = true;
    }).detach();
    for (int i = 0; i < 3000 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return *done;
}

TEST(FaultGuard, CleanRunReturnsTrue) {
    FaultInfo info;
    int ran = 0;
    EXPECT_TRUE(RunGuarded([&] { ran = 1; }, info));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(info.signal, 0);
}

TEST(FaultGuard, NullWriteIsCaughtAsWriteAccess) {
    FaultInfo info;
    EXPECT_FALSE(RunGuarded([] { WriteThroughNull(); }, info));
    EXPECT_EQ(info.signal, SIGSEGV);
    EXPECT_EQ(info.accessAddress, 0u);
    EXPECT_NE(info.faultAddress, 0u);
#if defined(__x86_64__) || defined(__i386__)
    EXPECT_EQ(info.isWrite, 1);
#endif
    // The frame chain reaches back through the guard into this test.
    EXPECT_GT(info.frameCount, 1);
    const FaultStack& st = LastFaultStack();
    ASSERT_GT(st.frameCount, 1);
    EXPECT_EQ(st.frames[0].code, info.faultAddress);
    // The stack grows downwards, so a caller's frame lies at a higher address.
    for (int i = 1; i < st.frameCount; ++i) EXPECT_GT(st.frames[i].frame, st.frames[i - 1].frame);
    EXPECT_EQ(st.rawSize, st.high - st.low);
}

TEST(FaultGuard, DivisionTrapIsCaught) {
    FaultInfo info;
    // Stays true if the trap cuts the assignment short. Without a trap the throw makes the guard
    // return false all the same, and the test is skipped.
    bool trapped = true;
    EXPECT_FALSE(RunGuarded([&] {
        trapped = DivideByZero();
        if (!trapped) throw std::runtime_error("no trap");
    }, info));
    if (!trapped) GTEST_SKIP() << "no integer division trap here";
    EXPECT_EQ(info.signal, SIGFPE);
    EXPECT_EQ(info.code, IntegerDivisionFaultCode());
    EXPECT_EQ(FaultExceptionCode(info), 0xC0000094u);
    EXPECT_EQ(info.isWrite, 0);
}

TEST(FaultGuard, StackOverflowIsCaught) {
    FaultInfo info;
    std::uint32_t code = 0;
    std::thread t([&] {
        EXPECT_FALSE(RunGuarded([] { gSink = Recurse(0); }, info));
        code = FaultExceptionCode(info);
    });
    t.join();
    EXPECT_EQ(info.signal, SIGSEGV);
    // A stack overflow raises the same signal as a null write; this code tells them apart.
    EXPECT_EQ(code, 0xC00000FDu);
}

TEST(FaultGuard, FaultWhileHoldingGlobalLockLeavesItFree) {
    FaultInfo info;
    EXPECT_FALSE(RunGuarded([] {
        GlobalLockHolder hold;
        LockGlobal();
        WriteThroughNull();
    }, info));
    EXPECT_EQ(GlobalLockDepth(), 0);
    EXPECT_TRUE(GlobalLockIsFree());
}

TEST(FaultGuard, FaultInInnerGuardKeepsTheCallersHold) {
    GlobalLockHolder outer;
    FaultInfo info;
    EXPECT_FALSE(RunGuarded([] {
        LockGlobal();
        WriteThroughNull();
    }, info));
    // Back from 2 to the caller's 1, not to 0.
    EXPECT_EQ(GlobalLockDepth(), 1);
}

TEST(FaultGuard, NestedGuardsCatchAtTheInnermost) {
    FaultInfo outer, inner, second;
    int after = 0;
    EXPECT_TRUE(RunGuarded([&] {
        EXPECT_FALSE(RunGuarded([] { WriteThroughNull(); }, inner));
        after = 1;
    }, outer));
    EXPECT_EQ(after, 1);
    EXPECT_EQ(inner.signal, SIGSEGV);
    EXPECT_EQ(outer.signal, 0);

    // Once the inner guard has returned, a fault goes to the outer one.
    EXPECT_FALSE(RunGuarded([&] {
        EXPECT_TRUE(RunGuarded([] {}, inner));
        WriteThroughNull();
    }, second));
    EXPECT_EQ(second.signal, SIGSEGV);
}

TEST(FaultGuard, EscapedExceptionIsDescribed) {
    FaultInfo info;
    EXPECT_FALSE(RunGuarded([] { throw std::runtime_error("bad header"); }, info));
    EXPECT_EQ(info.signal, 0);
    EXPECT_STREQ(info.what, "bad header");
    EXPECT_FALSE(RunGuarded([] { throw 42; }, info));
    EXPECT_STRNE(info.what, "");
}

TEST(FaultGuard, ThreadsCatchTheirOwnFaults) {
    std::atomic<int> caught{0};
    std::thread threads[4];
    for (auto& t : threads)
        t = std::thread([&] {
            for (int i = 0; i < 50; ++i) {
                FaultInfo info;
                if (!RunGuarded([] { WriteThroughNull(); }, info) && info.signal == SIGSEGV) ++caught;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(caught.load(), 200);
}

TEST(FaultGuardDeathTest, FaultWithoutGuardEndsTheProcess) {
    // This style starts the test program again for the child, which runs the guard line before the
    // check anew and so has the handlers installed too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FaultInfo info;
    RunGuarded([] {}, info);  // handlers are installed from here on
    EXPECT_DEATH(std::thread([] { WriteThroughNull(); }).join(), "");
}

}  // namespace
