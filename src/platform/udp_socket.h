// UDP sockets and IPv4 name resolution. Addresses are IPv4 in host order,
// first octet highest (10.0.0.1 is 0x0A000001).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Reads a dotted address "a.b.c.d" (exactly four decimal parts).
bool ParseIpv4Address(std::string_view text, std::uint32_t& address);
// Resolves a host name to its first IPv4 address; safe to call from many
// threads at once. Returns 0, or the resolver's error number (nonzero).
int ResolveHostIpv4(std::string_view host, std::uint32_t& address);

class UdpSocket {
public:
    // Results of Receive besides a length.
    static constexpr int kNoData = -1;
    static constexpr int kError = -2;

    UdpSocket() = default;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_), err_(o.err_), nonBlockingLater_(o.nonBlockingLater_) {
        o.fd_ = -1;
    }
    UdpSocket& operator=(UdpSocket&& o) noexcept;
    ~UdpSocket() { Close(); }

    // A non-blocking socket is made so at once on POSIX, without a call of
    // its own; on Windows at Connect or Bind.
    bool Open(bool nonBlocking = false);
    // Fixes the peer: sends go there, and the kernel drops datagrams from
    // any other address or port.
    bool Connect(std::uint32_t address, std::uint16_t port);
    bool SetNonBlocking();
    // Binds to a local address and port (0: a free port; see LocalPort).
    bool Bind(std::uint32_t address, std::uint16_t port);
    // The local port after Bind or Connect (0 when unknown).
    std::uint16_t LocalPort() const;
    // One datagram to or from any peer of an unconnected socket (a server).
    bool SendTo(const void* data, std::size_t n, std::uint32_t address, std::uint16_t port);
    // Like Receive, with the sender's address and port.
    int ReceiveFrom(void* buf, std::size_t n, std::uint32_t& address, std::uint16_t& port);
    // Sends one datagram to the connected peer.
    bool Send(const void* data, std::size_t n);
    // Takes one waiting datagram (cut to n bytes): its length (0 for an empty
    // datagram), kNoData when none is waiting on a non-blocking socket, or
    // kError (see LastError; e.g. the peer's port was unreachable).
    int Receive(void* buf, std::size_t n);
    // Waits until a datagram is waiting, at most timeoutMs: 1 when one is,
    // 0 when the time passed, -1 on error.
    int WaitReadable(int timeoutMs);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // The system error number of the last failed call.
    int LastError() const { return err_; }

    friend int WaitReadable(UdpSocket* const* sockets, int count, bool* ready, int timeoutMs);

private:
    // Switches on a non-blocking mode that Open put off (Windows only).
    bool ApplyNonBlockingLater();

    int fd_ = -1;
    int err_ = 0;
    // Windows: non-blocking mode still to be switched on at Connect or Bind.
    bool nonBlockingLater_ = false;
};

// Waits until at least one of the sockets has a datagram waiting, at most
// timeoutMs. Sets ready[i] for each socket that has one; null or closed
// sockets are skipped. Returns the number of ready sockets, 0 when the time
// passed, -1 on error.
int WaitReadable(UdpSocket* const* sockets, int count, bool* ready, int timeoutMs);
