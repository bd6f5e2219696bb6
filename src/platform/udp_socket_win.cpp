/*
 * Implements the UDP socket on Winsock and turns its failures into errno numbers in err_. Open
 * makes a blocking socket and only notes a wish for non-blocking mode; Connect fixes the peer and
 * then switches the mode, so Send and Receive, which name no peer, come after it. WaitReadable
 * waits on several sockets at once, and a negative fd_ marks a closed one. ParseIpv4Address gives
 * addresses in host byte order, as Connect takes them.
 */
#include "platform/udp_socket.h"

#include "platform/net_headers.h"

#include "platform/platform_internal.h"

#include <cerrno>
#include <string>

bool ParseIpv4Address(std::string_view text, std::uint32_t& address) {
    // Exactly a.b.c.d with decimal parts of at most 255.
    if (text.empty() || text.size() > 15) return false;
    std::uint32_t out = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        unsigned v = 0;
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            // Stops at the fourth digit, so v cannot pass 9999, let alone overflow.
            if (++digits > 3) return false;
        }
        // inet_pton refuses leading zeros as well.
        if (v > 255 || (digits > 1 && text[i - digits] == '0')) return false;
        out = (out << 8) | v;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    address = out;
    return true;
}

bool UdpSocket::Open(bool nonBlocking) {
    Close();
    if (!StartNetworkLibrary()) {
        err_ = ENETDOWN;
        return false;
    }
    // Not inherited: the service starts external programs.
    SOCKET s = ::WSASocketA(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        err_ = ErrnoFromWinsock(::WSAGetLastError());
        return false;
    }
    fd_ = static_cast<int>(s);
    // Switched on after the connect, as the socket always was here: wine's
    // server has been seen to fail an assertion on a connect of a UDP socket
    // that is non-blocking already.
    nonBlockingLater_ = nonBlocking;
    return true;
}

bool UdpSocket::ApplyNonBlockingLater() {
    if (!nonBlockingLater_) return true;
    // Cleared before the try, so a later Connect on this socket does not switch again.
    nonBlockingLater_ = false;
    return SetNonBlocking();
}

bool UdpSocket::Connect(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(address);
    if (::connect(SocketOf(fd_), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
        err_ = ErrnoFromWinsock(::WSAGetLastError());
        return false;
    }
    return ApplyNonBlockingLater();
}

bool UdpSocket::SetNonBlocking() {
    u_long on = 1;
    if (::ioctlsocket(SocketOf(fd_), FIONBIO, &on) != 0) {
        err_ = ErrnoFromWinsock(::WSAGetLastError());
        return false;
    }
    return true;
}

bool UdpSocket::Send(const void* data, std::size_t n) {
    int r = ::send(SocketOf(fd_), static_cast<const char*>(data), static_cast<int>(n), 0);
    if (r >= 0) {
        // A short count is a failure: the rest cannot follow as it could on a stream.
        if (static_cast<std::size_t>(r) == n) return true;
        err_ = EMSGSIZE;
        return false;
    }
    err_ = ErrnoFromWinsock(::WSAGetLastError());
    return false;
}

int UdpSocket::Receive(void* buf, std::size_t n) {
    if (fd_ < 0) {
        err_ = EBADF;
        return kError;
    }
    int r = ::recv(SocketOf(fd_), static_cast<char*>(buf), static_cast<int>(n), 0);
    // Zero is an empty datagram, not the end of a stream.
    if (r >= 0) return r;
    int e = ::WSAGetLastError();
    if (e == WSAEWOULDBLOCK) return kNoData;
    // A datagram longer than the buffer arrives cut, as on POSIX.
    if (e == WSAEMSGSIZE) return static_cast<int>(n);
    // Windows reports an unreachable port of a connected peer as a reset.
    err_ = e == WSAECONNRESET ? ECONNREFUSED : ErrnoFromWinsock(e);
    return kError;
}

void UdpSocket::Close() {
    if (fd_ >= 0) {
        ::closesocket(SocketOf(fd_));
        fd_ = -1;
    }
}

int WaitReadable(UdpSocket* const* sockets, int count, bool* ready, int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = 0;
    fd_set readable;
    FD_ZERO(&readable);
    int used = 0;
    for (int i = 0; i < count; ++i) {
        ready[i] = false;
        UdpSocket* s = sockets[i];
        // A Winsock fd_set is an array of handles, so FD_SETSIZE limits how many sockets fit, not
        // their values. Entries that are null, closed or past the limit stay not ready.
        if (s && s->fd_ >= 0 && used < FD_SETSIZE) {
            FD_SET(SocketOf(s->fd_), &readable);
            ++used;
        }
    }
    // Winsock's select fails on empty sets instead of sleeping.
    if (used == 0) return -1;
    // 2500 ms becomes 2 s and 500000 us.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    int r = ::select(0, &readable, nullptr, nullptr, &tv);
    if (r < 0) return -1;
    int n = 0;
    // select has left only the readable sockets in the set; after a timeout it is empty and the
    // result is 0.
    for (int i = 0; i < count; ++i) {
        UdpSocket* s = sockets[i];
        if (s && s->fd_ >= 0 && FD_ISSET(SocketOf(s->fd_), &readable)) {
            ready[i] = true;
            ++n;
        }
    }
    return n;
}
