/*
 * Runs TCP over non-blocking descriptors: a connect, send or receive is tried first, and when it
 * would block, WaitFor polls until the socket is ready, the time is up or the cancel flag is set.
 * Connect, SendAll and ReceiveSome share that wait and leave the reason for a failure in err_. The
 * listener passes accepted descriptors, already non-blocking, straight into a TcpSocket.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"

namespace {

// Longest single poll, so that a cancel flag is seen soon.
constexpr int kCancelSliceMs = 200;

bool SetNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

int TcpSocket::WaitFor(short events, int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = 0;
    // The deadline is fixed once, so interrupted or sliced polls do not lengthen the wait. With
    // 500 ms and a cancel flag, the polls last about 200, 200 and 100 ms.
    std::int64_t deadline = TickMs() + timeoutMs;
    for (;;) {
        // Tested before each poll, so a flag that is already set wins even over a ready socket.
        if (cancel_ && cancel_->load() != 0) {
            err_ = ECANCELED;
            return -2;
        }
        std::int64_t left = deadline - TickMs();
        if (left < 0) left = 0;
        int slice = static_cast<int>(left);
        if (cancel_ && slice > kCancelSliceMs) slice = kCancelSliceMs;
        pollfd p{};
        p.fd = fd_;
        p.events = events;
        int r = ::poll(&p, 1, slice);
        if (r < 0) {
            if (errno == EINTR) continue;
            err_ = errno;
            return -1;
        }
        // An error or hang-up counts as ready: the next call reports it.
        if (r > 0) return 1;
        // An empty poll may only be the end of a slice; it is a time-out once the deadline has
        // passed.
        if (TickMs() >= deadline) {
            err_ = ETIMEDOUT;
            return 0;
        }
    }
}

bool TcpSocket::Connect(std::string_view host, std::uint16_t port, int timeoutMs) {
    Close();
    if (host.empty()) {
        err_ = EINVAL;
        return false;
    }
    std::string name(host);
    std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // Resolver results are not errno numbers; only EAI_SYSTEM leaves the cause in errno.
        err_ = rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
        return false;
    }
    bool connected = false;
    for (addrinfo* a = list; a && !connected; a = a->ai_next) {
        // Close-on-exec: the service starts external programs, which must
        // not inherit the connection.
        fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd_ < 0) {
            err_ = errno;
            continue;
        }
        if (!SetNonBlocking(fd_)) {
            err_ = errno;
            Close();
            continue;
        }
        int r = ::connect(fd_, a->ai_addr, a->ai_addrlen);
        // EINPROGRESS means the connection is still being made; a result of 0 means it is already
        // up and needs no wait.
        if (r != 0 && errno != EINPROGRESS) {
            err_ = errno;
            Close();
            continue;
        }
        if (r != 0) {
            // Each address gets the whole time-out: two silent ones at 5000 ms take about 10 s.
            // Name resolution comes on top of that.
            int w = WaitFor(POLLOUT, timeoutMs);
            int soErr = 0;
            socklen_t len = sizeof soErr;
            if (w != 1) {
                Close();
                // A cancel ends the whole search, while a time-out or an error moves on to the
                // next address.
                if (w == -2) break;
                continue;
            }
            // A failed connect also makes the socket ready, so only SO_ERROR tells success from
            // refusal.
            if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
                err_ = soErr ? soErr : errno;
                Close();
                continue;
            }
        }
        connected = true;
    }
    ::freeaddrinfo(list);
    return connected;
}

bool TcpSocket::SendAll(const void* data, std::size_t n, int timeoutMs) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        if (fd_ < 0) {
            err_ = EBADF;
            return false;
        }
        // Without MSG_NOSIGNAL, sending on a broken connection would raise SIGPIPE, which by
        // default ends the process; with it the call fails with EPIPE.
        ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitFor(POLLOUT, timeoutMs) != 1) return false;
            continue;
        }
        err_ = r < 0 ? errno : EPIPE;
        return false;
    }
    return true;
}

long TcpSocket::ReceiveSome(void* buf, std::size_t n, int timeoutMs) {
    if (fd_ < 0) {
        err_ = EBADF;
        return kError;
    }
    // This is the same value as for a closed peer, so a caller must ask for at least one byte to
    // tell them apart.
    if (n == 0) return 0;
    for (;;) {
        ssize_t r = ::recv(fd_, buf, n, 0);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            err_ = errno;
            return kError;
        }
        int w = WaitFor(POLLIN, timeoutMs);
        if (w == 0) return kSomeTimeout;
        if (w == -2) return kCancelled;
        if (w < 0) return kError;
    }
}

void TcpSocket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool TcpListener::Listen(std::uint16_t port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    // getsockname reads the bound address back into sin, which is how port 0 turns into the port
    // the system picked.
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0 || !SetNonBlocking(fd_)) {
        Close();
        return false;
    }
    port_ = ntohs(sin.sin_port);
    return true;
}

bool TcpListener::Accept(TcpSocket& out, int timeoutMs) {
    if (fd_ < 0) return false;
    pollfd p{};
    p.fd = fd_;
    p.events = POLLIN;
    int r;
    do {
        r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return false;
    // The old connection of out is dropped only once a new one is in hand; its cancel flag stays
    // as it was.
    out.Close();
    out.fd_ = fd;
    out.err_ = 0;
    return true;
}

void TcpListener::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    port_ = 0;
}
