/*
 * Runs TCP over non-blocking Winsock sockets: an operation is tried first, and on WSAEWOULDBLOCK
 * WaitFor calls select until the socket is ready, the time is up or the cancel flag is set.
 * Winsock errors are turned into errno numbers before they reach err_, so callers see one
 * numbering. Connect and Listen start the network library before creating a socket; the other
 * calls work on sockets that exist already.
 */
#include "platform/tcp_socket.h"

#include "platform/net_headers.h"

#include "platform/platform_internal.h"

#include <cerrno>
#include <string>

#include "platform/clock.h"

namespace {

// Longest single wait, so that a cancel flag is seen soon.
constexpr int kCancelSliceMs = 200;

bool SetNonBlocking(SOCKET s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// Reads the thread's last Winsock error, so it must run before another Winsock call, such as the
// one in Close, can replace it.
int LastWinsockErrno() { return ErrnoFromWinsock(::WSAGetLastError()); }

// select() on one socket: readable for POLLIN, writable for POLLOUT, and an
// error (a failed connect) always counts as ready.
int SelectOne(SOCKET s, short events, int timeoutMs) {
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (events & POLLIN) FD_SET(s, &rd);
    if (events & POLLOUT) FD_SET(s, &wr);
    // Winsock reports a failed connect in the exception set, not the write set; without this a
    // refused connection would look like a time-out.
    FD_SET(s, &ex);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return ::select(0, &rd, &wr, &ex, &tv);
}

}  // namespace

int TcpSocket::WaitFor(short events, int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = 0;
    // Slices count against one fixed deadline: 500 ms with a cancel flag gives waits of about 200,
    // 200 and 100 ms.
    std::int64_t deadline = TickMs() + timeoutMs;
    for (;;) {
        if (cancel_ && cancel_->load() != 0) {
            err_ = ECANCELED;
            return -2;
        }
        std::int64_t left = deadline - TickMs();
        if (left < 0) left = 0;
        int slice = static_cast<int>(left);
        if (cancel_ && slice > kCancelSliceMs) slice = kCancelSliceMs;
        int r = SelectOne(SocketOf(fd_), events, slice);
        if (r < 0) {
            err_ = LastWinsockErrno();
            return -1;
        }
        if (r > 0) return 1;
        // A select that ends empty before the deadline was only a slice; the loop then looks at
        // the cancel flag again.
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
    // getaddrinfo fails until Winsock has been started, so this comes before the name is resolved.
    if (!StartNetworkLibrary()) {
        err_ = ENETDOWN;
        return false;
    }
    std::string name(host);
    std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &list) != 0) {
        err_ = EHOSTUNREACH;
        return false;
    }
    bool connected = false;
    for (addrinfo* a = list; a && !connected; a = a->ai_next) {
        // Not inherited by the external programs the service starts.
        SOCKET s = ::WSASocketA(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        if (s == INVALID_SOCKET) {
            err_ = LastWinsockErrno();
            continue;
        }
        // Stored before the next step can fail, so that Close finds the socket and WaitFor can use
        // it.
        fd_ = static_cast<int>(s);
        if (!SetNonBlocking(s)) {
            err_ = LastWinsockErrno();
            Close();
            continue;
        }
        int r = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
        // A non-blocking connect under way is reported by Winsock as WSAEWOULDBLOCK, where POSIX
        // systems use EINPROGRESS.
        if (r != 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) {
            err_ = LastWinsockErrno();
            Close();
            continue;
        }
        if (r != 0) {
            int w = WaitFor(POLLOUT, timeoutMs);
            if (w != 1) {
                Close();
                // After a cancel no further address is tried; after a time-out the next one gets
                // the full timeoutMs again.
                if (w == -2) break;
                continue;
            }
            int soErr = 0;
            int len = sizeof soErr;
            // Ready may also mean failed. SO_ERROR gives the outcome as a Winsock number, which
            // still has to be translated.
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0 || soErr != 0) {
                err_ = soErr ? ErrnoFromWinsock(soErr) : LastWinsockErrno();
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
        // send takes an int length, so large buffers go in pieces of at most 268435456 bytes:
        // 600000000 bytes need at least three calls.
        int chunk = n > 0x10000000u ? 0x10000000 : static_cast<int>(n);
        int r = ::send(SocketOf(fd_), p, chunk, 0);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            // The time-out limits each stall, not the whole transfer, since every wait starts
            // afresh.
            if (WaitFor(POLLOUT, timeoutMs) != 1) return false;
            continue;
        }
        err_ = r < 0 ? LastWinsockErrno() : EPIPE;
        return false;
    }
    return true;
}

long TcpSocket::ReceiveSome(void* buf, std::size_t n, int timeoutMs) {
    if (fd_ < 0) {
        err_ = EBADF;
        return kError;
    }
    if (n == 0) return 0;
    // The cap only shortens one read, which is allowed: the caller gets the count that really
    // arrived.
    int chunk = n > 0x10000000u ? 0x10000000 : static_cast<int>(n);
    for (;;) {
        int r = ::recv(SocketOf(fd_), static_cast<char*>(buf), chunk, 0);
        if (r >= 0) return r;
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            err_ = LastWinsockErrno();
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
        ::closesocket(SocketOf(fd_));
        // Marks the socket closed, so a second Close, or the destructor after it, does nothing.
        fd_ = -1;
    }
}

bool TcpListener::Listen(std::uint16_t port) {
    Close();
    if (!StartNetworkLibrary()) return false;
    SOCKET s = ::WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return false;
    fd_ = static_cast<int>(s);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sin;
    // The steps depend on their order: getsockname can name the system's choice for port 0 only
    // after bind. Any failure closes the socket again.
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 || ::listen(s, 16) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sin), &len) != 0 || !SetNonBlocking(s)) {
        Close();
        return false;
    }
    port_ = ntohs(sin.sin_port);
    return true;
}

bool TcpListener::Accept(TcpSocket& out, int timeoutMs) {
    if (fd_ < 0) return false;
    if (SelectOne(SocketOf(fd_), POLLIN, timeoutMs < 0 ? 0 : timeoutMs) <= 0) return false;
    SOCKET s = ::accept(SocketOf(fd_), nullptr, nullptr);
    if (s == INVALID_SOCKET) return false;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // The receive and send loops rely on calls that do not block. No TcpSocket owns the handle
    // yet, so it is closed by hand on failure.
    if (!SetNonBlocking(s)) {
        ::closesocket(s);
        return false;
    }
    // Until here a failed accept leaves the connection held by out untouched.
    out.Close();
    out.fd_ = static_cast<int>(s);
    out.err_ = 0;
    return true;
}

void TcpListener::Close() {
    if (fd_ >= 0) {
        ::closesocket(SocketOf(fd_));
        fd_ = -1;
    }
    port_ = 0;
}
