// DNS servers for tests, on loopback only: nothing a test asks ever leaves
// the machine or reaches its own resolver.
//
// DnsTestServer runs a real dnsmasq on 127.0.0.1 on a free port. It is
// authoritative for the zone "test" (every name a test gives must end in
// ".test") and knows only the records the test adds: no upstream server,
// no /etc/hosts, no resolv.conf. Names it does not know get NXDOMAIN with
// the zone's SOA in the authority section. An A record also answers the
// PTR query of its address.
//
// ScriptedDnsResponder answers each query with whatever datagrams the test
// hands it: wrong identifiers, other questions, short or broken replies,
// nothing at all. DnsReplyBuilder makes such datagrams.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/udp_socket.h"
#include "support/temp_dir.h"

class DnsTestServer {
public:
    DnsTestServer();
    ~DnsTestServer();
    DnsTestServer(const DnsTestServer&) = delete;
    DnsTestServer& operator=(const DnsTestServer&) = delete;

    // Records; add them before Start. Several A records of one name give
    // one answer with all of them.
    void AddA(std::string_view name, std::string_view address);
    void AddMx(std::string_view name, std::string_view exchange, int preference);
    void AddTxt(std::string_view name, const std::vector<std::string>& strings);
    void AddCname(std::string_view alias, std::string_view target);
    // Any other dnsmasq option line.
    void AddConfigLine(std::string_view line);

    // Whether dnsmasq can run here: always on POSIX (where a missing dnsmasq
    // is an error of the installation); on Windows only under wine, with
    // the Linux machine's dnsmasq.
    static bool CanRunHere();
    // Writes the configuration, starts dnsmasq and waits until it answers.
    // False with error() set when it could not be started.
    bool Start();
    void Stop();

    std::uint16_t port() const { return port_; }
    // The server text for the DNS client: "127.0.0.1:<port>".
    std::string server() const;
    const std::string& error() const { return error_; }

private:
    // Starts dnsmasq on port_; portTaken when another process had the port.
    bool StartOnce(bool& portTaken);
    // dnsmasq's configuration for port_ and the records.
    std::string ConfigText() const;

    TempDir dir_;
    std::vector<std::string> lines_;
    std::vector<std::string> subnets_;
    std::string error_;
    // Read by responder threads that forward to this server.
    std::atomic<std::uint16_t> port_{0};
    int pid_ = -1;
};

// One datagram the responder sends back.
struct ScriptedDatagram {
    std::vector<std::uint8_t> bytes;
    // Sent from another socket (another port) than the one the query went to.
    bool fromOtherPort = false;
};

class ScriptedDnsResponder {
public:
    // Called on the responder's thread for every query received.
    using Handler = std::function<std::vector<ScriptedDatagram>(const std::vector<std::uint8_t>& query)>;

    explicit ScriptedDnsResponder(Handler handler);
    ~ScriptedDnsResponder();
    ScriptedDnsResponder(const ScriptedDnsResponder&) = delete;
    ScriptedDnsResponder& operator=(const ScriptedDnsResponder&) = delete;

    std::uint16_t port() const { return port_; }
    std::string server() const;
    int queriesSeen() const { return queries_.load(); }
    // The source port of the last query received (0 before the first).
    std::uint16_t lastQueryPort() const { return lastPort_.load(); }

private:
    void Run();

    Handler handler_;
    UdpSocket socket_;
    UdpSocket other_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::atomic<std::uint16_t> lastPort_{0};
    std::thread thread_;
};

// The wire form of a dotted name ("a.b" -> 1 a 1 b 0); "" is the root.
std::vector<std::uint8_t> EncodeDnsName(std::string_view name);
// Record data.
std::vector<std::uint8_t> DnsRdataA(std::string_view address);
std::vector<std::uint8_t> DnsRdataName(std::string_view name);
std::vector<std::uint8_t> DnsRdataMx(int preference, std::string_view exchange);
std::vector<std::uint8_t> DnsRdataTxt(const std::vector<std::string>& strings);

// Builds DNS replies byte by byte.
class DnsReplyBuilder {
public:
    // A reply to the query: its identifier and question, flags 0x8180
    // (response, recursion desired and available) with the rcode.
    static DnsReplyBuilder ReplyTo(const std::vector<std::uint8_t>& query, int rcode = 0);
    // An empty reply with the given identifier and no question.
    explicit DnsReplyBuilder(std::uint16_t id = 0, std::uint16_t flags = 0x8180);

    DnsReplyBuilder& Id(std::uint16_t id);
    DnsReplyBuilder& Flags(std::uint16_t flags);
    DnsReplyBuilder& Question(std::string_view name, int type, int cls = 1);
    // Records; the owner as a dotted name or as raw wire bytes (pointers).
    DnsReplyBuilder& Answer(std::string_view owner, int type, const std::vector<std::uint8_t>& rdata, std::uint32_t ttl = 60);
    DnsReplyBuilder& Authority(std::string_view owner, int type, const std::vector<std::uint8_t>& rdata, std::uint32_t ttl = 60);
    DnsReplyBuilder& AnswerRaw(const std::vector<std::uint8_t>& owner, int type, const std::vector<std::uint8_t>& rdata,
                               std::uint32_t ttl = 60);
    // Bytes after everything else, counted in no section.
    DnsReplyBuilder& Raw(const std::vector<std::uint8_t>& bytes);
    // Header counts to write instead of the real ones (-1 keeps a count).
    DnsReplyBuilder& Counts(int qd, int an, int ns, int ar);

    std::vector<std::uint8_t> Build() const;

private:
    DnsReplyBuilder& Record(int section, const std::vector<std::uint8_t>& owner, int type,
                            const std::vector<std::uint8_t>& rdata, std::uint32_t ttl);

    std::uint16_t id_ = 0;
    std::uint16_t flags_ = 0x8180;
    std::vector<std::uint8_t> question_;
    int qd_ = 0;
    std::vector<std::uint8_t> sections_[3];
    int counts_[3] = {0, 0, 0};
    std::vector<std::uint8_t> raw_;
    int forced_[4] = {-1, -1, -1, -1};
};

// For the dnsmasq runners: a free UDP port on loopback (0 when none; another
// process may take it before dnsmasq does, which then tries another), and
// whether our own DNS server on a loopback port answers within timeoutMs
// (it is asked for DnsProbeName(), a name that every server this process
// starts holds and no other process's does).
std::uint16_t PickFreeLoopbackPort();
bool LoopbackDnsAnswers(std::uint16_t port, int timeoutMs);
std::string DnsProbeName();

// The identifier of a query datagram.
std::uint16_t DnsQueryId(const std::vector<std::uint8_t>& query);
// The question of a query datagram: its name in lower case and its type.
bool ReadDnsQuestion(const std::vector<std::uint8_t>& query, std::string& name, int& type);
