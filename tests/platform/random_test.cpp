#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Far more draws than one refill of the per-thread store holds.
TEST(Random, ValuesKeepVaryingAcrossRefills) {
    std::set<std::uint16_t> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(Random16());
    EXPECT_GT(seen.size(), 950u);
    std::set<std::uint32_t> wide;
    for (int i = 0; i < 1000; ++i) wide.insert(Random32());
    EXPECT_GT(wide.size(), 995u);
}

#ifndef _WIN32
// A child made by fork must not hand out the bytes its parent still holds.
TEST(Random, ForkedChildDrawsOtherBytesThanItsParent) {
    (void)Random16();  // the store is filled now, most of it unused
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::uint32_t values[8];
        for (std::uint32_t& v : values) v = Random32();
        bool ok = ::write(fds[1], values, sizeof values) == static_cast<ssize_t>(sizeof values);
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    std::vector<std::uint32_t> mine(8);
    for (std::uint32_t& v : mine) v = Random32();
    std::vector<std::uint32_t> child(8);
    std::size_t got = 0;
    char* to = reinterpret_cast<char*>(child.data());
    while (got < 8 * sizeof(std::uint32_t)) {
        ssize_t r = ::read(fds[0], to + got, 8 * sizeof(std::uint32_t) - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 8 * sizeof(std::uint32_t));
    EXPECT_NE(mine, child);
}
#endif

}  // namespace
