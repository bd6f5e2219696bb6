/*
 * Holds the TCP socket code that needs no system calls of its own: handing over a descriptor, and
 * an exact read looped over ReceiveSome.
 */
#include "platform/tcp_socket.h"

#include <cerrno>

TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
    if (this != &o) {
        Close();
        fd_ = o.fd_;
        err_ = o.err_;
        cancel_ = o.cancel_;
        o.fd_ = -1;
    }
    return *this;
}


int TcpSocket::ReceiveExact(void* buf, std::size_t n, int timeoutMs) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        // Each piece gets the full time-out anew: with 1000 ms, three slow pieces may take nearly
        // 3 s.
        long r = ReceiveSome(p, n, timeoutMs);
        if (r == kSomeTimeout) return kTimeout;
        if (r == kCancelled) return kCancelled;
        if (r == 0) {
            err_ = ECONNRESET;  // closed before all bytes came
            return kError;
        }
        if (r < 0) return kError;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return kDone;
}

