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
#include <future>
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

// Every renameat2 goes to the listener; everything else runs.
int InstallFilter() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

}  // namespace

// Whether this kernel lets a thread hand its renames to a listener (a
// container's own seccomp profile may not). Tried once, on a thread that
// ends right after.
bool FailingMoves::Supported() {
    static const bool supported = [] {
        int fd = -1;
        std::thread probe([&] { fd = InstallFilter(); });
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
    std::promise<int> listener;
    std::future<int> listenerFd = listener.get_future();
    std::atomic<bool> done{false};
    // The filter belongs to this thread and what it starts; the helper
    // below is not under it.
    std::thread worker([&] {
        const int fd = InstallFilter();
        listener.set_value(fd);
        if (fd >= 0) body();
        done = true;
    });
    const int fd = listenerFd.get();
    if (fd < 0) {
        worker.join();
        return false;
    }
    // A program started under the filter may outlive the body; its renames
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
        // Moves are renames that never replace (RENAME_NOREPLACE); an
        // exchange of two files is none.
        const bool move = request.data.args[4] == 1;
        if (move && Refuse(ReadPath(static_cast<pid_t>(request.pid), request.data.args[3]))) {
            response.error = -EACCES;
        } else {
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        }
        ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    worker.join();
    // Renames that come later (a detached thread still ending) see ENOSYS,
    // which the platform's move answers with its link-and-unlink way.
    ::close(fd);
    return true;
}
