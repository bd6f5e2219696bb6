#include "platform/udp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/platform_internal.h"

// POSIX sockets need no start-up call, so this succeeds at once.
bool StartNetworkLibrary() { return true; }

bool ParseIpv4Address(std::string_view text, std::uint32_t& address) {
    // inet_pton takes exactly a.b.c.d, none of inet_aton's short or octal forms.
    if (text.empty() || text.size() > 15) return false;
    char buf[16];
    text.copy(buf, text.size());
    buf[text.size()] = '\0';
    in_addr a{};
    if (::inet_pton(AF_INET, buf, &a) != 1) return false;
    address = ntohl(a.s_addr);
    return true;
}

bool UdpSocket::Open(bool nonBlocking) {
    Close();
    // Close-on-exec: the service starts external programs, which must not
    // inherit the sockets.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd_ < 0) {
        err_ = errno;
        return false;
    }
    return true;
}

// The socket is made non-blocking at once here.
bool UdpSocket::ApplyNonBlockingLater() { return true; }

bool UdpSocket::Connect(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(address);
    // For UDP this sends nothing; it sets the destination and makes the kernel drop datagrams from
    // other senders.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
        err_ = errno;
        return false;
    }
    return true;
}

bool UdpSocket::SetNonBlocking() {
    // F_SETFL replaces the whole set of status flags, so the present ones are read and kept.
    int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        err_ = errno;
        return false;
    }
    return true;
}

bool UdpSocket::Send(const void* data, std::size_t n) {
    for (;;) {
        ssize_t r = ::send(fd_, data, n, MSG_NOSIGNAL);
        if (r >= 0) {
            if (static_cast<std::size_t>(r) == n) return true;
            err_ = EMSGSIZE;
            return false;
        }
        if (errno == EINTR) continue;
        err_ = errno;
        return false;
    }
}

int UdpSocket::Receive(void* buf, std::size_t n) {
    if (fd_ < 0) {
        err_ = EBADF;
        return kError;
    }
    for (;;) {
        ssize_t r = ::recv(fd_, buf, n, 0);
        // Zero means an empty datagram, not a closed connection as with TCP. A datagram longer
        // than n is cut to n bytes.
        if (r >= 0) return static_cast<int>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return kNoData;
        err_ = errno;
        return kError;
    }
}

void UdpSocket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Returns how many sockets are ready, 0 on a timeout or a signal, and -1 when no entry is usable
// or poll fails. The array ready must hold count entries.
int WaitReadable(UdpSocket* const* sockets, int count, bool* ready, int timeoutMs) {
    if (timeoutMs < 0) timeoutMs = 0;
    // Most waits are on a handful of sockets; only large batches allocate.
    constexpr int kSmall = 64;
    pollfd small[kSmall];
    std::vector<pollfd> large;
    pollfd* fds = small;
    if (count > kSmall) {
        large.resize(static_cast<std::size_t>(count));
        fds = large.data();
    }
    int used = 0;
    for (int i = 0; i < count; ++i) {
        ready[i] = false;
        UdpSocket* s = sockets[i];
        fds[i].fd = s && s->fd_ >= 0 ? s->fd_ : -1;  // poll ignores negative descriptors
        fds[i].events = POLLIN;
        fds[i].revents = 0;
        if (fds[i].fd >= 0) ++used;
    }
    // With nothing to watch, poll would just sleep for the whole timeout.
    if (used == 0) return -1;
    int r = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
    if (r < 0) return errno == EINTR ? 0 : -1;
    int n = 0;
    for (int i = 0; i < count; ++i) {
        // An error or hang-up is "readable" too: Receive then reports it.
        if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLERR | POLLHUP))) {
            ready[i] = true;
            ++n;
        }
    }
    return n;
}
