// The DNS client of every network test: one question over UDP to the
// configured DNS server, its reply parsed into a fixed table of records.
// Queries never block the caller: StartQuery sends, PollReply takes a reply
// when one is there, WaitForReply and WaitForReplies wait on the sockets.
// The questions of a DnsQueryGroup share one socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/udp_socket.h"
#include "text/fixed_text.h"
#include "text/limits.h"

struct MessageContext;

// Header, the longest legal name on the wire (253 characters give 255
// bytes), type and class.
constexpr int kDnsRequestCapacity = 12 + 255 + 4;
constexpr int kDnsDefaultPort = 53;

// Record type codes the parser knows.
constexpr int kDnsTypeA = 1;
constexpr int kDnsTypeNs = 2;
constexpr int kDnsTypeCname = 5;
constexpr int kDnsTypeSoa = 6;
constexpr int kDnsTypePtr = 12;
constexpr int kDnsTypeMx = 15;
constexpr int kDnsTypeTxt = 16;

// The type code of a type name ("A", "mx", ...; any case); 0 for others.
int DnsTypeFromName(std::string_view name) noexcept;
// The name of a type code, or "" for types the parser does not know.
const char* DnsTypeName(int type) noexcept;

class DnsQuery;

// The UDP socket that the questions of one group share (dns_client.cpp).
struct DnsSharedSocket;

// The questions that one message has in flight together, to one server:
// they share one connected UDP socket (one port picked by the kernel for
// the group), and each reply goes to the question whose identifier and
// question it carries. The socket goes with the last of its questions or
// the group, whichever goes last: closed, or, when the server was given by
// its address and every question got its reply, kept for a later group to
// the same server. Used by one thread only.
class DnsQueryGroup {
public:
    DnsQueryGroup() = default;
    DnsQueryGroup(const DnsQueryGroup&) = delete;
    DnsQueryGroup& operator=(const DnsQueryGroup&) = delete;
    DnsQueryGroup(DnsQueryGroup&&) noexcept = default;
    DnsQueryGroup& operator=(DnsQueryGroup&&) noexcept = default;

    // Whether the group's socket is open.
    bool SocketOpen() const;

private:
    std::shared_ptr<DnsSharedSocket> shared_;
    friend class DnsQuery;
};

struct DnsRecord {
    FixedText<kDnsTextWidth> ownerName;  // "(root)" for the root
    FixedText<kDnsTextWidth> text1;
    FixedText<kDnsTextWidth> text2;
    std::uint32_t values[5] = {};
    FixedText<kDnsTypeNameWidth> typeName;
    int type = 0;
    std::uint32_t ttl = 0;
};

class DnsQuery {
public:
    DnsQuery() = default;
    virtual ~DnsQuery();
    DnsQuery(const DnsQuery&) = delete;
    DnsQuery& operator=(const DnsQuery&) = delete;

    // Sends a question for `name` of type `typeName` to `server` ("a.b.c.d",
    // "a.b.c.d:port" or a host name, optionally with ":port"). 1 when sent,
    // 0 with errorText set.
    // With a group, the question goes out on the group's socket when the
    // group has one for the same server text, else on a new socket that the
    // group keeps for its later questions.
    int StartQuery(std::string_view server, std::string_view name, std::string_view typeName,
                   DnsQueryGroup* group = nullptr);
    // 1 once a reply to this question has been received and parsed (and on
    // every call after that); 0 while none has, or after a socket error
    // (errorText set). Datagrams that do not answer this question are dropped.
    int PollReply();
    // Waits up to waitSeconds for the reply, taking it the moment it arrives.
    // 1 when it came; 0 otherwise, with timedOut and "Timed Out" when the wait
    // ran out. A wait of 0 only sends.
    int WaitForReply(int waitSeconds = kDnsDefaultWait);

    // Lets go of the query's socket, or of its place on the shared one, as
    // the destructor does, and clears its result: the object can then serve
    // another question as a new one would.
    void Release();

    // Parses the reply bytes into the header fields and records; used on
    // received replies, and directly on a buffer by tests. At most
    // kDnsReplyCapacity bytes are taken.
    void ParseReply(const std::uint8_t* data, std::size_t length);

    FixedText<kDnsErrorWidth> errorText;
    FixedText<kDnsTextWidth> serverName;
    FixedText<kDnsTextWidth> queryName;
    FixedText<kDnsTextWidth> questionName;
    std::uint8_t request[kDnsRequestCapacity] = {};
    int requestLength = 0;
    std::uint16_t requestId = 0;
    int queryType = 0;
    std::uint8_t reply[kDnsReplyCapacity] = {};
    int replyLength = 0;
    int replyId = 0;
    int replyFlags = 0;
    int qdCount = 0;
    int anCount = 0;
    int nsCount = 0;
    int arCount = 0;
    int recordTotal = 0;
    int qr = 0, opcode = 0, aa = 0, tc = 0, rd = 0, ra = 0, z = 0, rcode = 0;
    std::uint16_t questionType = 0;
    std::uint16_t questionClass = 0;
    DnsRecord records[kDnsMaxRecords];
    int recordCount = 0;
    int answered = 0;
    int timedOut = 0;
    int done = 0;
    // Its low 16 bits are the request's flags field, low byte first: 65537
    // puts 0x0100 (recursion desired) on the wire.
    std::uint32_t flagsWord = 65537;
    std::int64_t startTick = 0;
    std::uint32_t serverAddress = 0;
    std::uint16_t serverPort = kDnsDefaultPort;

    // Whether a datagram answers this query's request: a full header, the
    // request's identifier and the same question (name in any case, type,
    // class).
    bool MatchesRequest(const std::uint8_t* data, std::size_t length) const;
    // Whether the query still has a socket to take its reply from.
    bool SocketOpen() const { return socket_.IsOpen() || shared_ != nullptr; }

private:
    void ClearResult();
    int BuildRequest(std::string_view name, int type);
    int ParseRecords(int pos, int& errorCode);
    // The socket the reply comes in on: the query's own or the shared one.
    UdpSocket* Socket();
    // Leaves the shared socket (no more replies are taken for this query).
    void Detach();
    // Makes `socket` (which has served `uses` groups, this one included) the
    // group's shared socket, with this query waiting on it; `keepable` when
    // it may serve a later group once all its questions are answered.
    void ShareSocket(DnsQueryGroup& group, UdpSocket& socket, int uses, bool keepable);
    // Takes the received datagram as this query's reply.
    void TakeReply(const std::uint8_t* data, int length);
    // Reads the waiting datagrams of the shared socket and hands each to the
    // question it answers: until this query has its reply, or, with
    // untilEmpty, until nothing is waiting. 1 when this query is done.
    int DrainShared(bool untilEmpty);

    UdpSocket socket_;
    std::shared_ptr<DnsSharedSocket> shared_;

    friend int WaitForReplies(DnsQuery* const* queries, int count, int waitSeconds);
};

// Waits on all the queries' sockets at once, up to waitSeconds, taking each
// reply as it arrives. Queries that are done already, never started or null
// are skipped; those still without a reply at the end get timedOut and
// "Timed Out". Returns how many of the queries are done.
int WaitForReplies(DnsQuery* const* queries, int count, int waitSeconds);

// The message's network-time counter (milliseconds).
void StartNetTimer(MessageContext& ctx);
// Adds the time since StartNetTimer to netTime and returns it.
std::int64_t StopNetTimer(MessageContext& ctx);
