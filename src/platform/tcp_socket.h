// TCP client connections (and a loopback listener for the fake servers of
// the tests). Every wait has a time-out, so a silent peer cannot hang the
// calling thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

class TcpSocket {
public:
    // Results of the receive calls.
    static constexpr int kDone = 1;
    static constexpr int kTimeout = 0;
    static constexpr int kError = -1;   // an error, or the peer closed early
    static constexpr int kCancelled = -2;

    TcpSocket() = default;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    TcpSocket(TcpSocket&& o) noexcept : fd_(o.fd_), err_(o.err_), cancel_(o.cancel_) { o.fd_ = -1; }
    TcpSocket& operator=(TcpSocket&& o) noexcept;
    ~TcpSocket() { Close(); }

    // Every wait of this socket gives up early once *flag is nonzero (checked
    // a few times a second). Null: no cancelling.
    void SetCancelFlag(const std::atomic<int>* flag) { cancel_ = flag; }

    // Resolves host (a name, an IPv4 or an IPv6 address) with getaddrinfo,
    // which is safe to call from many threads, and connects to the first
    // address that answers within timeoutMs.
    bool Connect(std::string_view host, std::uint16_t port, int timeoutMs);
    // Sends all n bytes, waiting at most timeoutMs whenever the peer does not
    // take data.
    bool SendAll(const void* data, std::size_t n, int timeoutMs);
    // Receives exactly n bytes; timeoutMs bounds every wait for more data.
    // kDone, kTimeout, kError (also when the peer closed before n bytes) or
    // kCancelled.
    int ReceiveExact(void* buf, std::size_t n, int timeoutMs);
    // Receives what has arrived (at least one byte, at most n), waiting at
    // most timeoutMs: the count, 0 when the peer closed, or kError,
    // kCancelled or kSomeTimeout.
    static constexpr long kSomeTimeout = -3;
    long ReceiveSome(void* buf, std::size_t n, int timeoutMs);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // The system error number of the last failed call (ETIMEDOUT after a
    // time-out, ECANCELED after a cancel).
    int LastError() const { return err_; }

private:
    friend class TcpListener;
    // 1 when the socket is ready for `events`, 0 after timeoutMs, -1 on
    // error, -2 when cancelled.
    int WaitFor(short events, int timeoutMs);

    int fd_ = -1;
    int err_ = 0;
    const std::atomic<int>* cancel_ = nullptr;
};

// A listening socket on 127.0.0.1 (tests' fake servers).
class TcpListener {
public:
    TcpListener() = default;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener() { Close(); }

    // Listens on 127.0.0.1:port; port 0 picks a free one (see Port).
    bool Listen(std::uint16_t port);
    std::uint16_t Port() const { return port_; }
    // Waits at most timeoutMs for a connection: true with `out` connected.
    bool Accept(TcpSocket& out, int timeoutMs);
    void Close();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};
