#include "support/failing_moves.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>

namespace {

// Reads a NUL-terminated path from the address space of the thread or
// program that asked for the rename.
std::string ReadPath(pid_t pid, unsigned long long address) {
    std::string path;
    char buf[256];
    while (path.size() < 4096) {
        iovec local{buf, sizeof buf};
        iovec remote{reinterpret_cast<void*>(address + path.size()), sizeof buf};
        const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0) break;
        const void* end = std::memchr(buf, '\0', static_cast<std::size_t>(n));
        if (end) return path.append(buf, static_cast<const char*>(end) - buf);
        path.append(buf, static_cast<std::size_t>(n));
    }
    return path;
}

bool ReadMemory(pid_t pid, unsigned long long address, void* to, std::size_t n) {
    iovec local{to, n};
    iovec remote{reinterpret_cast<void*>(address), n};
    return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

bool WriteMemory(pid_t pid, unsigned long long address, const void* from, std::size_t n) {
    iovec local{const_cast<void*>(from), n};
    iovec remote{reinterpret_cast<void*>(address), n};
    return ::process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

std::int64_t MsOf(const timespec& t) { return std::int64_t{t.tv_sec} * 1000 + (t.tv_nsec + 999999) / 1000000; }

// The given system calls go to the listener; everything else runs.
int InstallFilter(const std::vector<long>& calls) {
    std::vector<sock_filter> code;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // Equal: on to the notify at the end; else to the next comparison.
        const auto toNotify = static_cast<unsigned char>(calls.size() - i);
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(calls[i]), toNotify, 0));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// Whether a thread of this process asked (its file descriptors are ours).
bool OwnThread(pid_t tid) { return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

}  // namespace

// Whether this kernel lets a thread hand its renames to a listener (a
// container's own seccomp profile may not). Tried once, on a thread that
// ends right after.
bool FailingMoves::Supported() {
    static const bool supported = [] {
        int fd = -1;
        std::thread probe([&] { fd = InstallFilter({SYS_renameat2}); });
        probe.join();
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }();
    return supported;
}

bool FailingMoves::Refuse(const std::string& target) {
    for (Rule& r : rules_) {
        if (target.size() >= r.suffix.size() &&
            target.compare(target.size() - r.suffix.size(), r.suffix.size(), r.suffix) == 0)
            return r.tries.fetch_add(1) < r.failures;
    }
    return false;
}

bool FailingMoves::Run(const std::function<void()>& body) {
    // Moves are renames that never replace (RENAME_NOREPLACE); the others
    // are replacements, and with them the plain renames. The time calls only
    // when asked: a program outliving the listener gets ENOSYS for them.
    std::vector<long> calls = {SYS_renameat2};
    if (kind_ == Kind::Replace) calls.insert(calls.end(), {SYS_rename, SYS_renameat});
    if (simulate_) calls.insert(calls.end(), {SYS_nanosleep, SYS_clock_nanosleep, SYS_clock_gettime, SYS_poll, SYS_ppoll});
    timespec base{};
    ::clock_gettime(CLOCK_MONOTONIC, &base);
    auto simulatedNow = [&] {
        const std::int64_t ns = std::int64_t{base.tv_sec} * 1000000000 + base.tv_nsec + advancedMs_.load() * 1000000;
        timespec now{};
        now.tv_sec = static_cast<time_t>(ns / 1000000000);
        now.tv_nsec = static_cast<long>(ns % 1000000000);
        return now;
    };

    std::promise<int> listener;
    std::future<int> listenerFd = listener.get_future();
    std::atomic<bool> done{false};
    // The filter belongs to this thread and what it starts; the helper
    // below is not under it.
    std::thread worker([&] {
        const int fd = InstallFilter(calls);
        listener.set_value(fd);
        if (fd >= 0) body();
        done = true;
    });
    const int fd = listenerFd.get();
    if (fd < 0) {
        worker.join();
        return false;
    }
    // The answer to one call: true to let it run, false to return `value`
    // (or the error `error`) without running it.
    auto decide = [&](const seccomp_notif& q, long long& value, int& error) {
        const pid_t pid = static_cast<pid_t>(q.pid);
        const auto& a = q.data.args;
        const long nr = q.data.nr;
        if (nr == SYS_renameat2 || nr == SYS_rename || nr == SYS_renameat) {
            const bool move = nr == SYS_renameat2 && a[4] == 1;
            if (move != (kind_ == Kind::Move)) return true;
            const unsigned long long target = nr == SYS_rename ? a[1] : a[3];
            if (!Refuse(ReadPath(pid, target))) return true;
            error = EACCES;
            return false;
        }
        if (nr == SYS_clock_gettime) {
            if (a[0] != CLOCK_MONOTONIC) return true;
            const timespec now = simulatedNow();
            if (!WriteMemory(pid, a[1], &now, sizeof now)) return true;
            return false;
        }
        if (nr == SYS_nanosleep || nr == SYS_clock_nanosleep) {
            timespec asked{};
            const bool absolute = nr == SYS_clock_nanosleep && (a[1] & TIMER_ABSTIME);
            if (nr == SYS_clock_nanosleep && a[0] != CLOCK_MONOTONIC && (absolute || a[0] != CLOCK_REALTIME))
                return true;
            if (!ReadMemory(pid, nr == SYS_nanosleep ? a[0] : a[2], &asked, sizeof asked)) return true;
            std::int64_t ms = MsOf(asked);
            if (absolute) ms = ms > MsOf(simulatedNow()) ? ms - MsOf(simulatedNow()) : 0;
            ++sleeps_;
            advancedMs_ += ms;
            return false;
        }
        // poll or ppoll: answered only while quiet, only for our own threads
        // (whose descriptors this thread can look at), only when nothing is
        // ready and the wait has an end.
        std::int64_t waitMs = -1;
        if (nr == SYS_poll) {
            waitMs = static_cast<int>(a[2]);
        } else if (a[2] != 0) {
            timespec t{};
            if (!ReadMemory(pid, a[2], &t, sizeof t)) return true;
            waitMs = MsOf(t);
        }
        if (!quiet_ || waitMs <= 0 || a[1] > 64 || !OwnThread(pid)) return true;
        pollfd fds[64];
        const std::size_t n = static_cast<std::size_t>(a[1]);
        if (!ReadMemory(pid, a[0], fds, n * sizeof(pollfd))) return true;
        if (::poll(fds, n, 0) != 0) return true;
        if (quietLeftMs_.load() < waitMs) {
            quiet_ = false;
            quietOver_ = true;
            return true;
        }
        quietLeftMs_ -= waitMs;
        advancedMs_ += waitMs;
        value = 0;
        return false;
    };
    // A program started under the filter may outlive the body; its calls
    // are answered until the body is done and no question is pending.
    while (true) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready <= 0 || !(p.revents & POLLIN)) {
            if (done) break;
            continue;
        }
        seccomp_notif request;
        std::memset(&request, 0, sizeof request);
        if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
        seccomp_notif_resp response;
        std::memset(&response, 0, sizeof response);
        response.id = request.id;
        long long value = 0;
        int error = 0;
        if (decide(request, value, error)) {
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        } else {
            response.val = value;
            response.error = -error;
        }
        ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    worker.join();
    // Renames that come later (a detached thread still ending) see ENOSYS,
    // which the platform's move answers with its link-and-unlink way.
    ::close(fd);
    return true;
}
