#include "dns/dns_client.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/random.h"
#include "service/message_context.h"
#include "text/text.h"

namespace {

// Both lookups scan this table and return the first match, so a name or code must not appear
// twice.
struct TypeEntry {
    const char* name;
    int code;
};
constexpr TypeEntry kTypes[] = {
    {"A", kDnsTypeA},     {"NS", kDnsTypeNs}, {"CNAME", kDnsTypeCname}, {"SOA", kDnsTypeSoa},
    {"PTR", kDnsTypePtr}, {"MX", kDnsTypeMx}, {"TXT", kDnsTypeTxt},
};

// Parse error codes (reported in "Unknown error ..." when no text says more).
constexpr int kErrName = 1;
// The length field of a record exceeds kMaxRecordData.
constexpr int kErrTooLong = 2;
// The reply stops before the fixed fields or the data that a question or record announces.
constexpr int kErrPastEnd = 3;
// The data of a record is shorter than its type needs, or a name in it runs past its end.
constexpr int kErrShortData = 4;

// Datagrams read in one go: a flood of foreign ones must not hold the
// caller past its wait.
constexpr int kDnsMaxDrain = 64;

// A group's socket whose every question was answered is kept for the next
// group to the same server, which then sends at once instead of opening and
// connecting a socket of its own. A socket serves a few dozen groups and is
// then closed, so that the source port keeps changing; a socket with a
// question left unanswered or an error seen is never kept, so that nothing
// of an earlier message can still arrive on it.
constexpr int kDnsSocketUses = 32;
constexpr std::size_t kDnsKeptSockets = 16;

struct KeptSocket {
    UdpSocket socket;
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    int uses = 0;
};

struct KeptSockets {
    std::mutex lock;
    std::vector<KeptSocket> sockets;
};

// Never destroyed: a worker may hand a socket back while the process ends.
KeptSockets& Kept() {
    static KeptSockets* kept = new KeptSockets;
    return *kept;
}

bool TakeKeptSocket(std::uint32_t address, std::uint16_t port, UdpSocket& socket, int& uses) {
    KeptSockets& k = Kept();
    std::lock_guard<std::mutex> hold(k.lock);
    for (std::size_t i = k.sockets.size(); i-- > 0;) {
        KeptSocket& s = k.sockets[i];
        if (s.address != address || s.port != port) continue;
        socket = std::move(s.socket);
        uses = s.uses;
        k.sockets.erase(k.sockets.begin() + static_cast<std::ptrdiff_t>(i));
        return true;
    }
    return false;
}

void KeepSocket(UdpSocket& socket, std::uint32_t address, std::uint16_t port, int uses) {
    KeptSockets& k = Kept();
    std::lock_guard<std::mutex> hold(k.lock);
    if (k.sockets.size() >= kDnsKeptSockets) return;  // closed by the caller
    KeptSocket s;
    s.socket = std::move(socket);
    s.address = address;
    s.port = port;
    s.uses = uses;
    k.sockets.push_back(std::move(s));
}

// Network byte order: the bytes 0x01 0x02 give 258. Neither reader checks bounds, so callers must
// first make sure that 2 or 4 bytes are there.
inline int Get16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
inline std::uint32_t Get32(const std::uint8_t* p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit
    // a signed int.
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Appends one byte of a name or text. Control characters are written as
// \DDD so that a hostile name cannot carry a line break into a log line or
// a header built from it.
template <std::size_t N>
bool AppendDataByte(FixedText<N>& out, std::uint8_t b) {
    // The number is decimal with three digits, so a line feed becomes \010. One byte can grow to
    // four characters, and false means the text is full.
    if (b < 0x20 || b == 0x7F) return out.appendFormat("\\%03d", b);
    return out.append(static_cast<char>(b));
}

struct NameResult {
    FixedText<kDnsDecodedNameWidth> text;
    int errPos = 0;
    int errByte = -1;
    bool outOfData = false;  // the name ran into the end of the reply
};

// Decodes the name at pos (labels joined with ".", compression pointers
// followed). On success pos moves past the name as written at pos.
bool DecodeName(const std::uint8_t* msg, int len, int& pos, const char* rootText, int maxLabels, NameResult& out) {
    out.text.clear();
    out.outOfData = false;
    int p = pos;
    int end = -1;
    int jumps = 0;
    int labels = 0;
    auto fail = [&](int at, bool outOfData) {
        out.errPos = at;
        out.errByte = at >= 0 && at < len ? msg[at] : -1;
        out.outOfData = outOfData;
        return false;
    };
    for (;;) {
        if (p >= len) return fail(p, true);
        int b = msg[p];
        if (b == 0) {
            if (end < 0) end = p + 1;
            break;
        }
        if ((b & 0xC0) == 0xC0) {
            if (p + 1 >= len) return fail(p, true);
            if (++jumps > kDnsMaxPointers) return fail(p, false);
            int target = ((b & 0x3F) << 8) | msg[p + 1];
            if (target >= len) return fail(p, false);
            if (end < 0) end = p + 2;
            p = target;
            continue;
        }
        if (b & 0xC0) return fail(p, false);  // the reserved label forms
        if (p + 1 + b > len) return fail(p, true);
        if (++labels > maxLabels) return fail(p, false);
        if (!out.text.empty() && !out.text.append('.')) return fail(p, false);
        for (int i = 0; i < b; ++i) {
            if (!AppendDataByte(out.text, msg[p + 1 + i])) return fail(p, false);
        }
        p += 1 + b;
    }
    if (out.text.empty()) out.text = rootText;
    pos = end;
    return true;
}

}  // namespace

int DnsTypeFromName(std::string_view name) noexcept {
    for (const TypeEntry& t : kTypes) {
        if (EqualsNoCase(name, t.name)) return t.code;
    }
    return 0;
}

// The result points to a string literal and is never null, so callers may keep it.
const char* DnsTypeName(int type) noexcept {
    for (const TypeEntry& t : kTypes) {
        if (t.code == type) return t.name;
    }
    return "";
}

struct DnsSharedSocket {
    UdpSocket socket;
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    FixedText<kDnsTextWidth> serverName;
    // The started questions still waiting for their reply.
    std::vector<DnsQuery*> waiting;
    // Groups served so far, and whether the socket may serve another: the
    // server was given by its address, and every question got its reply.
    int uses = 1;
    bool keepable = false;
    bool clean = true;
    DnsSharedSocket() = default;
    DnsSharedSocket(const DnsSharedSocket&) = delete;
    DnsSharedSocket& operator=(const DnsSharedSocket&) = delete;
    ~DnsSharedSocket() {
        if (keepable && clean && uses < kDnsSocketUses && socket.IsOpen()) KeepSocket(socket, address, port, uses);
    }
};

bool DnsQueryGroup::SocketOpen() const { return shared_ && shared_->socket.IsOpen(); }

DnsQuery::~DnsQuery() { Detach(); }

void DnsQuery::Release() {
    Detach();
    socket_.Close();
    ClearResult();
    timedOut = 0;
    done = 0;
    requestLength = 0;
    startTick = 0;
}

UdpSocket* DnsQuery::Socket() { return shared_ ? &shared_->socket : &socket_; }

void DnsQuery::Detach() {
    if (!shared_) return;
    // A question that leaves without its reply may still get one.
    if (!done) shared_->clean = false;
    std::vector<DnsQuery*>& w = shared_->waiting;
    w.erase(std::remove(w.begin(), w.end(), this), w.end());
    shared_.reset();
}

void DnsQuery::TakeReply(const std::uint8_t* data, int length) {
    done = 1;
    Detach();
    socket_.Close();
    ParseReply(data, static_cast<std::size_t>(length));
}

void DnsQuery::ClearResult() {
    errorText.clear();
    questionName.clear();
    replyLength = 0;
    replyId = replyFlags = 0;
    qdCount = anCount = nsCount = arCount = recordTotal = 0;
    qr = opcode = aa = tc = rd = ra = z = rcode = 0;
    questionType = questionClass = 0;
    // The record after the last one counted may hold a part of one whose
    // parse failed.
    for (int i = 0; i <= recordCount && i < kDnsMaxRecords; ++i) records[i] = DnsRecord();
    recordCount = 0;
    answered = 0;
}

// Checks the whole name first and writes only afterwards, because the copying loop has no bounds
// checks of its own. Returns 0 with errorText set and the request untouched when the name is
// refused.
int DnsQuery::BuildRequest(std::string_view name, int type) {
    const char* reason = nullptr;
    int labels = 0;
    // On the wire each dot becomes a length byte, and a first length byte and a final zero are
    // added, so 253 characters take 255 bytes, just what kDnsRequestCapacity allows.
    if (name.size() > static_cast<std::size_t>(kDnsMaxNameLength)) {
        reason = "longer than 253 characters";
    } else {
        std::size_t start = 0;
        for (;;) {
            std::size_t dot = name.find('.', start);
            std::size_t labelEnd = dot == std::string_view::npos ? name.size() : dot;
            std::size_t labelLength = labelEnd - start;
            // Catches an empty name, a leading dot and two dots in a row. A zero length byte would
            // end the name early on the wire.
            if (labelLength == 0) {
                reason = "empty label";
                break;
            }
            if (labelLength > static_cast<std::size_t>(kDnsMaxLabelLength)) {
                reason = "label longer than 63 characters";
                break;
            }
            if (++labels > kDnsMaxLabels) {
                reason = "more than 40 labels";
                break;
            }
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
    }
    if (reason) {
        errorText.format("Invalid query name [%.300s]: %s.", std::string(name).c_str(), reason);
        return 0;
    }

    // A fresh identifier for each request lets MatchesRequest tell this reply from one to an
    // earlier question.
    requestId = Random16();
    std::uint8_t* r = request;
    r[0] = static_cast<std::uint8_t>(requestId >> 8);
    r[1] = static_cast<std::uint8_t>(requestId);
    r[2] = static_cast<std::uint8_t>(flagsWord & 0xFF);
    r[3] = static_cast<std::uint8_t>((flagsWord >> 8) & 0xFF);
    r[4] = 0;
    r[5] = 1;  // one question
    std::memset(r + 6, 0, 6);
    int pos = 12;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = name.find('.', start);
        std::size_t labelEnd = dot == std::string_view::npos ? name.size() : dot;
        // Each label goes out as its length and its bytes: "ab.c" becomes 2 a b 1 c 0. With type
        // and class that is 10 bytes after the header, so requestLength is 22.
        r[pos++] = static_cast<std::uint8_t>(labelEnd - start);
        std::memcpy(r + pos, name.data() + start, labelEnd - start);
        pos += static_cast<int>(labelEnd - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    r[pos++] = 0;
    r[pos++] = static_cast<std::uint8_t>(type >> 8);
    r[pos++] = static_cast<std::uint8_t>(type);
    r[pos++] = 0;
    r[pos++] = 1;  // class IN
    requestLength = pos;
    return 1;
}

int DnsQuery::StartQuery(std::string_view server, std::string_view name, std::string_view typeName,
                         DnsQueryGroup* group) {
    Release();

    if (server.size() < 3) {
        errorText = "Server length <2 chars";
        return 0;
    }
    serverName = server;
    LowerInPlace(serverName.data(), serverName.size());
    if (serverName.back() == '.') serverName.truncate(serverName.size() - 1);
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    queryName = name;
    queryType = DnsTypeFromName(typeName);

    // A server text that does not fit would be a different server.
    if (server.size() > serverName.capacity()) {
        errorText.format("Couldn't resolve DNS server name/IP [%s][%d]", serverName.c_str(), 0);
        return 0;
    }
    if (!BuildRequest(name, queryType)) return 0;

    // "host" or "host:port".
    std::string_view host = serverName.view();
    serverPort = kDnsDefaultPort;
    std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view portText = host.substr(colon + 1);
        bool digits = !portText.empty() && portText.size() <= 5;
        for (char c : portText) digits = digits && c >= '0' && c <= '9';
        int port = digits ? ParseInt(portText) : 0;
        if (port < 1 || port > 65535) {
            errorText.format("Couldn't resolve DNS server name/IP [%s][%d]", serverName.c_str(), 0);
            return 0;
        }
        serverPort = static_cast<std::uint16_t>(port);
        host = host.substr(0, colon);
    }

    if (group && group->shared_ && group->shared_->socket.IsOpen() && group->shared_->serverName == serverName) {
        shared_ = group->shared_;
        serverAddress = shared_->address;
        serverPort = shared_->port;
        // Each waiting question has an identifier of its own, so that a
        // reply goes to exactly one of them.
        auto taken = [&] {
            for (const DnsQuery* q : shared_->waiting)
                if (q->requestId == requestId) return true;
            return false;
        };
        while (taken()) requestId = Random16();
        request[0] = static_cast<std::uint8_t>(requestId >> 8);
        request[1] = static_cast<std::uint8_t>(requestId);
        // A port-unreachable report for an earlier question fails the next
        // send; that error is not this question's, so it is sent again once.
        if (!shared_->socket.Send(request, static_cast<std::size_t>(requestLength)) &&
            !shared_->socket.Send(request, static_cast<std::size_t>(requestLength))) {
            errorText.format("Socket error #%d sendtoing UDP DNS socket.", shared_->socket.LastError());
            shared_->clean = false;
            shared_.reset();
            return 0;
        }
        shared_->waiting.push_back(this);
        return 1;
    }

    // A kept socket to this server address goes on serving a group.
    if (group && ParseIpv4Address(host, serverAddress)) {
        UdpSocket kept;
        int uses = 0;
        if (TakeKeptSocket(serverAddress, serverPort, kept, uses)) {
            if (kept.Send(request, static_cast<std::size_t>(requestLength))) {
                ShareSocket(*group, kept, uses + 1, true);
                return 1;
            }
            kept.Close();  // a fresh socket tries again
        }
    }

    // Non-blocking from the start: replies are polled, never waited for.
    if (!socket_.Open(true)) {
        errorText.format("Socket error #%d opening UDP DNS socket.", socket_.LastError());
        return 0;
    }
    const bool byAddress = ParseIpv4Address(host, serverAddress);
    if (!byAddress) {
        int err = ResolveHostIpv4(host, serverAddress);
        if (err != 0) {
            errorText.format("Couldn't resolve DNS server name/IP [%s][%d]", serverName.c_str(), err);
            socket_.Close();
            return 0;
        }
    }
    // A connected socket takes datagrams from the server's address and port
    // only; the kernel drops everything else.
    if (!socket_.Connect(serverAddress, serverPort)) {
        errorText.format("Socket error #%d connecting UDP DNS socket.", socket_.LastError());
        socket_.Close();
        return 0;
    }
    if (!socket_.Send(request, static_cast<std::size_t>(requestLength))) {
        errorText.format("Socket error #%d sendtoing UDP DNS socket.", socket_.LastError());
        socket_.Close();
        return 0;
    }
    // The group's later questions to this server go out on this socket.
    if (group) ShareSocket(*group, socket_, 1, byAddress);
    return 1;
}

void DnsQuery::ShareSocket(DnsQueryGroup& group, UdpSocket& socket, int uses, bool keepable) {
    auto shared = std::make_shared<DnsSharedSocket>();
    shared->socket = std::move(socket);
    shared->address = serverAddress;
    shared->port = serverPort;
    shared->serverName = serverName;
    shared->uses = uses;
    shared->keepable = keepable;
    shared->waiting.push_back(this);
    group.shared_ = shared;
    shared_ = std::move(shared);
}

// The question is compared as raw bytes from offset 12, so the name must stand there in the
// uncompressed form BuildRequest wrote. requestLength of 12 or less means no request was built,
// and nothing matches.
bool DnsQuery::MatchesRequest(const std::uint8_t* data, std::size_t length) const {
    if (requestLength <= 12 || length < 12) return false;
    if (Get16(data) != requestId) return false;
    if (Get16(data + 4) < 1) return false;
    std::size_t questionLength = static_cast<std::size_t>(requestLength - 12);
    if (length < 12 + questionLength) return false;
    const std::uint8_t* mine = request + 12;
    const std::uint8_t* theirs = data + 12;
    // Length bytes are below 64 and so unchanged by lower-casing.
    for (std::size_t i = 0; i + 4 < questionLength; ++i) {
        if (LowerChar(static_cast<char>(mine[i])) != LowerChar(static_cast<char>(theirs[i]))) return false;
    }
    // Type and class must match exactly: lower-casing would make the byte 65 equal to 97 and so
    // mix up two types.
    return std::memcmp(mine + questionLength - 4, theirs + questionLength - 4, 4) == 0;
}

int DnsQuery::PollReply() {
    if (done) return 1;
    if (shared_) return DrainShared(false);
    if (!socket_.IsOpen()) return 0;
    for (int i = 0; i < kDnsMaxDrain; ++i) {
        int n = socket_.Receive(reply, sizeof reply);
        if (n == UdpSocket::kNoData) return 0;
        if (n == UdpSocket::kError) {
            errorText.format("Socket error %d", socket_.LastError());
            return 0;
        }
        if (n == 0) {
            errorText = "recv Error: Socket disconnected.";
            return 0;
        }
        if (!MatchesRequest(reply, static_cast<std::size_t>(n))) continue;
        TakeReply(reply, n);
        return 1;
    }
    return 0;
}

int DnsQuery::DrainShared(bool untilEmpty) {
    // Taking its reply detaches this query; the socket must outlive the loop.
    const std::shared_ptr<DnsSharedSocket> shared = shared_;
    std::uint8_t buf[kDnsReplyCapacity];
    for (int i = 0; i < kDnsMaxDrain; ++i) {
        if (done && (!untilEmpty || shared->waiting.empty())) break;
        int n = shared->socket.Receive(buf, sizeof buf);
        if (n == UdpSocket::kNoData) break;
        if (n == UdpSocket::kError || n == 0) {
            // Reported to the question that polls, as on a socket of its own.
            shared->clean = false;
            if (!done) {
                if (n == 0) errorText = "recv Error: Socket disconnected.";
                else errorText.format("Socket error %d", shared->socket.LastError());
            }
            break;
        }
        // A datagram that answers no waiting question is dropped.
        DnsQuery* answered = nullptr;
        for (DnsQuery* q : shared->waiting) {
            if (q->MatchesRequest(buf, static_cast<std::size_t>(n))) {
                answered = q;
                break;
            }
        }
        if (answered) answered->TakeReply(buf, n);
    }
    return done;
}

int DnsQuery::WaitForReply(int waitSeconds) {
    if (done) return 1;
    if (!SocketOpen() || waitSeconds <= 0) return 0;
    startTick = TickMs();
    // A question asked ahead on a shared socket often has its reply in by
    // now: take it without waiting.
    if (shared_ && PollReply()) return 1;
    const std::int64_t limit = static_cast<std::int64_t>(waitSeconds) * 1000;
    for (;;) {
        std::int64_t elapsed = TickMs() - startTick;
        if (elapsed >= limit) break;
        int slice = static_cast<int>(limit - elapsed < 200 ? limit - elapsed : 200);
        if (Socket()->WaitReadable(slice) < 0) SleepMs(slice);
        if (PollReply()) return 1;
    }
    timedOut = 1;
    errorText = "Timed Out";
    return 0;
}

int WaitForReplies(DnsQuery* const* queries, int count, int waitSeconds) {
    auto countDone = [&] {
        int n = 0;
        for (int i = 0; i < count; ++i) n += queries[i] && queries[i]->done ? 1 : 0;
        return n;
    };
    if (count <= 0) return 0;
    if (waitSeconds <= 0) return countDone();
    std::vector<UdpSocket*> sockets(static_cast<std::size_t>(count));
    std::unique_ptr<bool[]> ready(new bool[static_cast<std::size_t>(count)]);
    const std::int64_t start = TickMs();
    const std::int64_t limit = static_cast<std::int64_t>(waitSeconds) * 1000;
    for (int i = 0; i < count; ++i) {
        if (queries[i] && !queries[i]->done && queries[i]->SocketOpen()) queries[i]->startTick = start;
    }
    // Replies to questions asked ahead on a shared socket have often come in
    // by now, in the order asked: take them, until the socket has no more.
    for (int i = 0; i < count; ++i) {
        DnsQuery* q = queries[i];
        if (!q || q->done || !q->shared_) continue;
        if (!q->PollReply()) break;
    }
    for (;;) {
        int pending = 0;
        for (int i = 0; i < count; ++i) {
            DnsQuery* q = queries[i];
            bool waiting = q && !q->done && q->SocketOpen();
            UdpSocket* s = waiting ? q->Socket() : nullptr;
            // A shared socket is waited on once, through its first question.
            for (int k = 0; s && k < i; ++k) {
                if (sockets[static_cast<std::size_t>(k)] == s) s = nullptr;
            }
            sockets[static_cast<std::size_t>(i)] = s;
            pending += waiting ? 1 : 0;
        }
        if (pending == 0) break;
        std::int64_t elapsed = TickMs() - start;
        if (elapsed >= limit) break;
        int slice = static_cast<int>(limit - elapsed < 200 ? limit - elapsed : 200);
        int r = WaitReadable(sockets.data(), count, ready.get(), slice);
        if (r < 0) SleepMs(slice);
        for (int i = 0; i < count; ++i) {
            if (!ready[i]) continue;
            DnsQuery* q = queries[i];
            // Every reply waiting on a shared socket is handed out at once.
            if (q->shared_) q->DrainShared(true);
            else q->PollReply();
        }
    }
    for (int i = 0; i < count; ++i) {
        DnsQuery* q = queries[i];
        if (q && !q->done && q->SocketOpen()) {
            // A reply may have come in during the last slice.
            if (q->PollReply()) continue;
            q->timedOut = 1;
            q->errorText = "Timed Out";
        }
    }
    return countDone();
}

// Header fields and answered are set first and stay even when the records cannot be read. A fault
// in the question or records sets the section counts to 0 and leaves a text in errorText, while
// records read before the fault remain, counted by recordCount.
void DnsQuery::ParseReply(const std::uint8_t* data, std::size_t length) {
    ClearResult();
    int n = length < static_cast<std::size_t>(kDnsReplyCapacity) ? static_cast<int>(length) : kDnsReplyCapacity;
    // The copy is skipped when PollReply passes the member buffer; memmove allows data to point
    // elsewhere into it.
    if (data != reply && n > 0) std::memmove(reply, data, static_cast<std::size_t>(n));
    replyLength = n;
    if (n < 12) {
        errorText.format("Error: reply of %d bytes is shorter than a DNS header.", n);
        return;
    }
    replyId = Get16(reply);
    replyFlags = Get16(reply + 2);
    qdCount = Get16(reply + 4);
    anCount = Get16(reply + 6);
    nsCount = Get16(reply + 8);
    arCount = Get16(reply + 10);
    // Flags of 0x8180, for example, give qr, rd and ra as 1 and the rest as 0.
    qr = (replyFlags >> 15) & 1;
    opcode = (replyFlags >> 11) & 0xF;
    aa = (replyFlags >> 10) & 1;
    tc = (replyFlags >> 9) & 1;
    rd = (replyFlags >> 8) & 1;
    ra = (replyFlags >> 7) & 1;
    z = (replyFlags >> 4) & 7;
    rcode = replyFlags & 0xF;
    recordTotal = anCount + nsCount + arCount;

    // Without an error code, answered needs at least one answer record. Server failure (2) and
    // name error (3) count as unanswered, and other codes as answered whatever the counts say.
    if (rcode == 0) answered = anCount > 0 ? 1 : 0;
    else if (rcode == 2 || rcode == 3) answered = 0;
    else answered = 1;

    if (qdCount == 0) return;
    bool readRecords = true;
    // One oversized section is enough to skip all records, but the question is still read below.
    if (anCount > kDnsMaxRecords || nsCount > kDnsMaxRecords || arCount > kDnsMaxRecords) {
        anCount = nsCount = arCount = recordTotal = 0;
        readRecords = false;
    }
    if (n < 13) return;

    int errorCode = 0;
    int pos = 12;
    NameResult name;
    for (int q = 0; q < qdCount && errorCode == 0; ++q) {
        if (!DecodeName(reply, n, pos, "", kDnsMaxLabels, name)) {
            errorText.appendFormat("Error with curloc while getting an RR: cl=%d wh=%d len=%d rrd=%.60s.", name.errPos,
                                   name.errByte, static_cast<int>(name.text.size()), name.text.c_str());
            errorCode = kErrName;
            break;
        }
        if (pos + 4 > n) {
            errorCode = kErrPastEnd;
            break;
        }
        // Only the first question is kept. Others are decoded just to find where the records
        // start.
        if (q == 0) {
            questionName = name.text;
            questionType = static_cast<std::uint16_t>(Get16(reply + pos));
            questionClass = static_cast<std::uint16_t>(Get16(reply + pos + 2));
        }
        pos += 4;
    }
    if (errorCode == 0) {
        if (!readRecords || questionType == 0 || questionClass == 0) return;
        if (ParseRecords(pos, errorCode)) return;
    }
    qdCount = anCount = nsCount = arCount = recordTotal = 0;
    if (errorText.empty()) {
        if (errorCode == kErrPastEnd) errorText = "Error: the reply ends inside a record.";
        else errorText.format("Unknown error occurred while extracting records; cl=%d", errorCode);
    }
}

// Reads the answer, authority and additional records from pos. Returns 1
// when they were read (or, in a truncated reply, as many as it holds), 0 on
// an error with errorCode set.
int DnsQuery::ParseRecords(int pos, int& errorCode) {
    const int n = replyLength;
    const std::uint8_t* msg = reply;
    DnsRecord scratch;
    NameResult name;
    auto nameError = [&](bool fromData) {
        if (fromData && tc && name.outOfData) return false;
        errorText.appendFormat("Error with curloc while getting an RR: cl=%d wh=%d len=%d rrd=%.60s.", name.errPos,
                               name.errByte, static_cast<int>(name.text.size()), name.text.c_str());
        errorCode = kErrName;
        return true;
    };
    for (int i = 0; i < recordTotal; ++i) {
        DnsRecord& rec = recordCount < kDnsMaxRecords ? records[recordCount] : scratch;
        rec = DnsRecord();
        // A truncated reply is read as far as it goes.
        if (tc && pos >= n) return 1;
        if (!DecodeName(msg, n, pos, "(root)", kDnsMaxRecordLabels, name)) {
            if (!nameError(true)) return 1;
            return 0;
        }
        rec.ownerName = name.text;
        if (pos + 10 > n) {
            if (tc) return 1;
            errorCode = kErrPastEnd;
            return 0;
        }
        int type = Get16(msg + pos);
        rec.ttl = Get32(msg + pos + 4);
        int dataLength = Get16(msg + pos + 8);
        pos += 10;
        if (dataLength > kDnsMaxRecordData) {
            errorText.appendFormat(kDnsRecordTooLongLog, dataLength);
            errorCode = kErrTooLong;
            return 0;
        }
        if (pos + dataLength > n) {
            if (tc) return 1;
            errorCode = kErrPastEnd;
            return 0;
        }
        const int dataEnd = pos + dataLength;
        rec.type = type;
        rec.typeName = DnsTypeName(type);
        int p = pos;
        // A name inside the record data; it must not run past the data.
        auto dataName = [&](FixedText<kDnsTextWidth>& out) {
            if (!DecodeName(msg, n, p, "<root>", kDnsMaxRecordLabels, name)) {
                nameError(false);
                return false;
            }
            if (p > dataEnd) {
                errorCode = kErrShortData;
                return false;
            }
            out = name.text;
            return true;
        };
        auto need = [&](int bytes) {
            if (p + bytes > dataEnd) {
                errorCode = kErrShortData;
                return false;
            }
            return true;
        };
        bool ok = true;
        switch (type) {
        case kDnsTypeA:
            ok = need(4);
            if (ok) {
                rec.text1 = rec.ownerName;
                rec.values[0] = Get32(msg + p);
                rec.text2.format("%d.%d.%d.%d", msg[p], msg[p + 1], msg[p + 2], msg[p + 3]);
            }
            break;
        case kDnsTypeNs:
        case kDnsTypePtr:
            ok = dataName(rec.text1);
            break;
        case kDnsTypeCname:
            rec.text1 = rec.ownerName;
            ok = dataName(rec.text2);
            break;
        case kDnsTypeSoa:
            ok = dataName(rec.text1) && dataName(rec.text2) && need(20);
            if (ok) {
                for (int v = 0; v < 5; ++v) rec.values[v] = Get32(msg + p + 4 * v);
            }
            break;
        case kDnsTypeMx:
            ok = need(2);
            if (ok) {
                rec.values[0] = static_cast<std::uint32_t>(Get16(msg + p));
                p += 2;
                ok = dataName(rec.text1);
            }
            break;
        case kDnsTypeTxt: {
            int strings = 0;
            bool full = false;
            while (ok && p < dataEnd) {
                int len = msg[p];
                ok = need(1 + len);
                if (!ok) break;
                if (strings < kDnsMaxTxtStrings && !full) {
                    // Each string whole or not at all; once one does not fit,
                    // none after it is added, so the order stays.
                    FixedText<kDnsTextWidth> piece;
                    piece.append('"');
                    bool fits = true;
                    for (int k = 0; k < len && fits; ++k) fits = AppendDataByte(piece, msg[p + 1 + k]);
                    fits = fits && piece.append('"');
                    if (fits && (strings == 0 || rec.text1.append(' ')) && rec.text1.append(piece.view())) {
                        ++strings;
                    } else {
                        if (strings > 0 && rec.text1.back() == ' ') rec.text1.truncate(rec.text1.size() - 1);
                        full = true;
                    }
                }
                p += 1 + len;
            }
            break;
        }
        default:
            rec.text1.format("Unknown type #%d [len=%d]", type, dataLength);
            break;
        }
        if (!ok) {
            rec = DnsRecord();
            if (errorCode == 0) errorCode = kErrShortData;
            if (errorText.empty() && errorCode == kErrShortData) {
                errorText.format("Error: record data of type %d too short [len=%d].", type, dataLength);
            }
            return 0;
        }
        if (&rec != &scratch) ++recordCount;
        pos = dataEnd;
    }
    return 1;
}

// There is one start time per message, so timers cannot be nested: a second start replaces the
// first.
void StartNetTimer(MessageContext& ctx) { ctx.netTimerStart = TickMs(); }

// The start time is left as it is, so each start needs exactly one stop; a second stop would add
// the same span again.
std::int64_t StopNetTimer(MessageContext& ctx) {
    std::int64_t ticks = TickMs() - ctx.netTimerStart;
    if (ticks < 0) ticks = 0;
    ctx.netTime += ticks;
    return ticks;
}
