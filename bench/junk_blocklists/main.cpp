// Blocklist benchmark: one message with 3 ip4r zones over 4 Received hops
// and 2 dnsbl tests, against the DNS server named on the command line
// (bench/junk_blocklists.sh starts a dnsmasq on loopback for it). Prints the
// time of the whole test run, the message's network time and the time of
// one plain round trip to the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dns/dns_client.h"
#include "junkmail/junkmail.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/message_context.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy. With an even count it takes the upper middle value, so 20 rounds give v[10].
// An empty list has no valid element to return.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A UDP relay in front of the DNS server that holds every reply back for
// delayMs, each query on its own thread, so that a round trip costs a
// known time and queries asked one after another show up in the total.
class DelayRelay {
public:
    // Binding with port 0 lets the system pick a free port, and getsockname then reads back which
    // one it was. The thread starts last because Run uses the socket, the server port and the
    // delay as soon as it begins.
    DelayRelay(std::uint16_t serverPort, int delayMs) : serverPort_(serverPort), delayMs_(delayMs) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // The order matters: raise the flag, wait for the thread, then close. Run joins its workers
    // before it returns, so no thread can still be sending through the socket when it is closed.
    ~DelayRelay() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

private:
    void Run() {
        std::vector<std::thread> workers;
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit lets the loop look at stop_ again when no query comes in. Without it
            // the destructor could wait forever on an idle socket.
            if (::poll(&p, 1, 50) != 1) continue;
            std::vector<unsigned char> q(4096);
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            q.resize(static_cast<std::size_t>(n));
            // q and from are copied into the worker because the loop's own variables are gone
            // before the reply is due. Capturing this is sound since the workers are joined before
            // the object goes away.
            workers.emplace_back([this, q, from] {
                // A socket per query means that whatever arrives on it answers this query, so
                // replies need not be matched to clients by their DNS id.
                int s = ::socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(serverPort_);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ::sendto(s, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                pollfd p{s, POLLIN, 0};
                std::vector<unsigned char> r(4096);
                // After 2 seconds without a reply m is -1 and the worker ends silently. To the
                // client this looks like a lost datagram.
                ssize_t m = ::poll(&p, 1, 2000) == 1 ? ::recv(s, r.data(), r.size(), 0) : -1;
                ::close(s);
                if (m <= 0) return;
                // The hold starts once the server has answered, so a trip costs the server's time
                // plus delayMs. Each worker sleeps on its own, so at 20 ms, 14 queries sent
                // together wait about 20 ms in all, but about 280 ms when asked in turn. The reply
                // leaves through fd_, so it comes from the address the client asked.
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
                ::sendto(fd_, r.data(), static_cast<std::size_t>(m), 0, reinterpret_cast<const sockaddr*>(&from),
                         sizeof from);
            });
        }
        for (std::thread& t : workers) t.join();
    }

    std::uint16_t serverPort_;
    int delayMs_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s server work-folder [rounds]\n", argv[0]);
        return 2;
    }
    const std::string dnsmasq = argv[1];
    const std::string work = argv[2];
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 20;
    // The hold time can be given as a fourth argument, and is 20 ms otherwise.
    const int delayMs = argc > 4 ? std::atoi(argv[4]) : 20;
    const std::size_t colon = dnsmasq.rfind(':');
    DelayRelay relay(static_cast<std::uint16_t>(std::atoi(dnsmasq.c_str() + colon + 1)), delayMs);
    const std::string server = "127.0.0.1:" + std::to_string(relay.port());
    const std::string data = JoinPath(work, "m1.eml");
    WriteFileAtomic(data,
                    "Received: from a.bench.test ([198.51.100.1]) by mx\r\n"
                    "Received: from b.bench.test ([198.51.100.2]) by a\r\n"
                    "Received: from c.bench.test ([198.51.100.3]) by b\r\n"
                    "Received: from d.bench.test ([198.51.100.4]) by c\r\n"
                    "Subject: benchmark\r\n\r\nbody\r\n");
    std::vector<double> runs, nets, trips;
    for (int r = 0; r < rounds; ++r) {
        // Each round parses the same lines into a new context after resetting the lookup settings,
        // so no tests or results add up from round to round.
        auto ctx = std::make_unique<MessageContext>();
        ResetJunkMailLookupSettings();
        for (const std::string& line :
             {std::string("DNS ") + server, std::string("HOPHIGH 3"), std::string("Z1 ip4r z1.bench.test 127.0.0.2 1"),
              std::string("Z2 ip4r z2.bench.test 127.0.0.2 1"), std::string("Z3 ip4r z3.bench.test 127.0.0.2 1"),
              std::string("D1 dnsbl %RHSBL%.d1.bench.test * 1"), std::string("D2 dnsbl %HELO%.d2.bench.test * 1")})
            ParseJunkMailLine(*ctx, line);
        ctx->sender = "bob@sender.bench.test";
        ctx->dataPath = data;
        auto start = Clock::now();
        // The network timer brackets exactly the test run, and netTime is read only after the
        // timer has stopped. The wall time in runs covers the same stretch.
        StartNetTimer(*ctx);
        RunJunkMailTests(*ctx);
        StopNetTimer(*ctx);
        runs.push_back(MsSince(start));
        nets.push_back(static_cast<double>(ctx->netTime));

        // The comparison trip goes through the same relay, so it carries the same hold time as the
        // lookups in the test run.
        DnsQuery q;
        auto t0 = Clock::now();
        if (q.StartQuery(server, "one.bench.test", "A")) q.WaitForReply(3);
        trips.push_back(MsSince(t0));
    }
    // The 12 is three zones times the four Received addresses. These counts are fixed text, so a
    // change to the test lines or the message has to be repeated here.
    std::printf("questions per message: 12 ip4r + 2 dnsbl + 1 reverse lookup, %d rounds, replies held %d ms\n",
                rounds, delayMs);
    std::printf("test run (median): %.3f ms; netTime (median): %.0f ms; one round trip (median): %.3f ms\n",
                Median(runs), Median(nets), Median(trips));
    return 0;
}
