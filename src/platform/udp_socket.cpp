// The parts of the UDP layer that are the same on every system.
#include "platform/udp_socket.h"

#include "platform/net_headers.h"

#include <string>

#include "platform/platform_internal.h"

// Returns the first IPv4 entry of the resolver's list; address is written only when the result is
// 0.
int ResolveHostIpv4(std::string_view host, std::uint32_t& address) {
    if (host.empty()) return EAI_NONAME;
    if (!StartNetworkLibrary()) return EAI_FAIL;
    std::string name(host);
    addrinfo hints{};
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) return rc;
    int result = EAI_NONAME;
    for (addrinfo* p = list; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr) {
            const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            address = ntohl(sin->sin_addr.s_addr);
            result = 0;
            break;
        }
    }
    ::freeaddrinfo(list);
    return result;
}


UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
        Close();
        fd_ = o.fd_;
        err_ = o.err_;
        nonBlockingLater_ = o.nonBlockingLater_;
        o.fd_ = -1;
    }
    return *this;
}


int UdpSocket::WaitReadable(int timeoutMs) {
    UdpSocket* self = this;
    bool ready = false;
    // Passes itself as a list of one to the free function, which the leading :: selects over this
    // member of the same name.
    int r = ::WaitReadable(&self, 1, &ready, timeoutMs);
    return r > 0 ? 1 : r;
}


namespace {

// Builds the socket address for Bind and SendTo, turning host order into network order.
sockaddr_in Ipv4(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(address);
    return sin;
}

}  // namespace

bool UdpSocket::Bind(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sin = Ipv4(address, port);
    if (::bind(SocketOf(fd_), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
        err_ = LastSocketError();
        return false;
    }
    return ApplyNonBlockingLater();
}

std::uint16_t UdpSocket::LocalPort() const {
    sockaddr_in sin{};
    SocketLength len = sizeof sin;
    if (fd_ < 0 || ::getsockname(SocketOf(fd_), reinterpret_cast<sockaddr*>(&sin), &len) != 0) return 0;
    return ntohs(sin.sin_port);
}

bool UdpSocket::SendTo(const void* data, std::size_t n, std::uint32_t address, std::uint16_t port) {
    sockaddr_in sin = Ipv4(address, port);
    auto r = ::sendto(SocketOf(fd_), static_cast<const char*>(data), static_cast<int>(n), 0,
                      reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
    // A datagram goes out as a unit, so a short count is treated as a failure and reported as
    // EMSGSIZE.
    if (r < 0 || static_cast<std::size_t>(r) != n) {
        err_ = r < 0 ? LastSocketError() : EMSGSIZE;
        return false;
    }
    return true;
}

int UdpSocket::ReceiveFrom(void* buf, std::size_t n, std::uint32_t& address, std::uint16_t& port) {
    sockaddr_in sin{};
    SocketLength len = sizeof sin;
    auto r = ::recvfrom(SocketOf(fd_), static_cast<char*>(buf), static_cast<int>(n), 0,
                        reinterpret_cast<sockaddr*>(&sin), &len);
    if (r < 0) {
        err_ = LastSocketError();
        // Nothing waiting is a normal result on a non-blocking socket, though err_ is set then
        // too. Both names are tested because their numbers can differ between systems.
        return err_ == EWOULDBLOCK || err_ == EAGAIN ? kNoData : kError;
    }
    // The sender is filled in only after a successful receive; on kNoData or kError both outputs
    // keep their old values.
    address = ntohl(sin.sin_addr.s_addr);
    port = ntohs(sin.sin_port);
    return static_cast<int>(r);
}
