// The parts of the UDP layer that are the same on every system.
#include "platform/udp_socket.h"

#include "platform/net_headers.h"

#include <string>

#include "platform/platform_internal.h"

int ResolveHostIpv4(std::string_view host, std::uint32_t& address) {
    if (host.empty()) return EAI_NONAME;
    if (!StartNetworkLibrary()) return EAI_FAIL;
    std::string name(host);
    addrinfo hints{};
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
        o.fd_ = -1;
    }
    return *this;
}


int UdpSocket::WaitReadable(int timeoutMs) {
    UdpSocket* self = this;
    bool ready = false;
    int r = ::WaitReadable(&self, 1, &ready, timeoutMs);
    return r > 0 ? 1 : r;
}

