#include "support/dns_server.h"

#include <chrono>
#include <cstring>
#include <random>

#include <algorithm>

#include "platform/udp_socket.h"

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;

std::string Subnet24(std::string_view address) {
    std::size_t dot = address.rfind('.');
    if (dot == std::string_view::npos) return std::string();
    return std::string(address.substr(0, dot)) + ".0/24";
}

// High byte first; only the low 16 bits are kept, so 0x1234 becomes 12 34.
void Put16(std::vector<std::uint8_t>& v, int x) {
    v.push_back(static_cast<std::uint8_t>((x >> 8) & 0xFF));
    v.push_back(static_cast<std::uint8_t>(x & 0xFF));
}

void Put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    Put16(v, static_cast<int>(x >> 16));
    Put16(v, static_cast<int>(x & 0xFFFF));
}

// Backslash-escapes quotes and backslashes so that they don't end the quoted value early: a"b
// becomes "a\"b".
std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// ---- DnsTestServer ----

DnsTestServer::DnsTestServer() = default;

DnsTestServer::~DnsTestServer() { Stop(); }

void DnsTestServer::AddA(std::string_view name, std::string_view address) {
    lines_.push_back("host-record=" + std::string(name) + "," + std::string(address));
    std::string subnet = Subnet24(address);
    // Addresses that share a /24 leave a single entry, in order of first use.
    if (!subnet.empty() && std::find(subnets_.begin(), subnets_.end(), subnet) == subnets_.end()) {
        subnets_.push_back(subnet);
    }
}

// The preference goes last in the option line, whereas DnsRdataMx puts it first in the wire form.
void DnsTestServer::AddMx(std::string_view name, std::string_view exchange, int preference) {
    lines_.push_back("mx-host=" + std::string(name) + "," + std::string(exchange) + "," + std::to_string(preference));
}

void DnsTestServer::AddTxt(std::string_view name, const std::vector<std::string>& strings) {
    std::string line = "txt-record=" + std::string(name);
    for (const std::string& s : strings) line += "," + Quote(s);
    lines_.push_back(line);
}

void DnsTestServer::AddCname(std::string_view alias, std::string_view target) {
    lines_.push_back("cname=" + std::string(alias) + "," + std::string(target));
}

void DnsTestServer::AddConfigLine(std::string_view line) { lines_.emplace_back(line); }

// ---- shared by the dnsmasq runners ----

// A free UDP port on loopback: the kernel picks one for a bound socket,
// which is then closed. Another process may take it before dnsmasq does;
// Start then tries again with another.
std::uint16_t PickFreeLoopbackPort() {
    UdpSocket s;
    if (!s.Open() || !s.Bind(kLoopback, 0)) return 0;
    return s.LocalPort();
}

// Asks the SOA of "test" once; true when any reply came within timeoutMs.
// The name only this process's servers hold: a probe answered from it
// comes from our own dnsmasq, not from another test's that held the port
// while ours was still starting (and is about to give up on it).
std::string DnsProbeName() {
    static const std::string name = [] {
        std::random_device rd;
        return "probe-" + std::to_string(rd()) + "-" + std::to_string(rd()) + ".test";
    }();
    return name;
}

bool LoopbackDnsAnswers(std::uint16_t port, int timeoutMs) {
    UdpSocket s;
    if (!s.Open() || !s.Connect(kLoopback, port)) return false;
    std::vector<std::uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::vector<std::uint8_t> name = EncodeDnsName(DnsProbeName());
    q.insert(q.end(), name.begin(), name.end());
    q.insert(q.end(), {0, 16, 0, 1});  // TXT
    if (!s.Send(q.data(), q.size()) || s.WaitReadable(timeoutMs) <= 0) return false;
    std::uint8_t buf[1024];
    // Our own reply: the probe's id, no error code and an answer.
    const int n = s.Receive(buf, sizeof buf);
    return n >= 12 && buf[0] == 0x12 && buf[1] == 0x34 && (buf[3] & 0x0f) == 0 && (buf[6] | buf[7]) != 0;
}

bool DnsTestServer::Start() {
    error_.clear();
    if (pid_ > 0) return true;
    for (int attempt = 0; attempt < 8; ++attempt) {
        port_ = PickFreeLoopbackPort();
        if (port_ == 0) {
            error_ = "cannot find a free port";
            return false;
        }
        bool portTaken = false;
        if (StartOnce(portTaken)) return true;
        if (!portTaken) return false;
    }
    if (error_.empty()) error_ = "no free port for dnsmasq";
    return false;
}

std::string DnsTestServer::ConfigText() const {
    std::string conf;
    std::string zone = "auth-zone=test";
    for (const std::string& s : subnets_) zone += "," + s;
    conf += "port=" + std::to_string(port_) + "\n";
    conf += "listen-address=127.0.0.1\nbind-interfaces\n";
    // Nothing but the records below: no upstream, no hosts file, no DHCP.
    conf += "no-resolv\nno-hosts\nno-poll\n";
    conf += "auth-server=ns.brellum.test,127.0.0.1\n";
    conf += zone + "\n";
    conf += "auth-soa=2024010101,hostmaster.brellum.test,1200,180,1209600\n";
    conf += "auth-ttl=60\n";
    for (const std::string& l : lines_) conf += l + "\n";
    conf += "txt-record=" + DnsProbeName() + ",up\n";
    return conf;
}

std::string DnsTestServer::server() const { return "127.0.0.1:" + std::to_string(port_); }

// ---- ScriptedDnsResponder ----

ScriptedDnsResponder::ScriptedDnsResponder(Handler handler) : handler_(std::move(handler)) {
    if (socket_.Open() && socket_.Bind(kLoopback, 0)) port_ = socket_.LocalPort();
    if (other_.Open()) other_.Bind(kLoopback, 0);
    thread_ = std::thread([this] { Run(); });
}

// The join must finish before the members go away, since Run uses the sockets and the handler
// until it sees stop_.
ScriptedDnsResponder::~ScriptedDnsResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void ScriptedDnsResponder::Run() {
    if (port_ == 0) return;
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
        if (socket_.WaitReadable(20) <= 0) continue;
        std::uint32_t from = 0;
        std::uint16_t fromPort = 0;
        int n = socket_.ReceiveFrom(buf.data(), buf.size(), from, fromPort);
        if (n < 0) continue;
        lastPort_ = fromPort;
        ++queries_;
        std::vector<std::uint8_t> query(buf.begin(), buf.begin() + n);
        for (const ScriptedDatagram& d : handler_(query))
            (d.fromOtherPort ? other_ : socket_).SendTo(d.bytes.data(), d.bytes.size(), from, fromPort);
    }
}

std::string ScriptedDnsResponder::server() const { return "127.0.0.1:" + std::to_string(port_); }

// ---- wire helpers ----

std::vector<std::uint8_t> EncodeDnsName(std::string_view name) {
    std::vector<std::uint8_t> out;
    // A trailing dot adds no label: "a.b." encodes like "a.b", and "." like the empty name, as a
    // single zero byte.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        std::size_t end = dot == std::string_view::npos ? name.size() : dot;
        out.push_back(static_cast<std::uint8_t>(end - start));
        out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                   name.begin() + static_cast<std::ptrdiff_t>(end));
        start = end + 1;
    }
    out.push_back(0);
    return out;
}

std::vector<std::uint8_t> DnsRdataA(std::string_view address) {
    std::uint32_t a = 0;
    ParseIpv4Address(address, a);
    // Most significant byte first: 0x7F000001 becomes 7F 00 00 01.
    return {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
            static_cast<std::uint8_t>(a)};
}

std::vector<std::uint8_t> DnsRdataName(std::string_view name) { return EncodeDnsName(name); }

std::vector<std::uint8_t> DnsRdataMx(int preference, std::string_view exchange) {
    std::vector<std::uint8_t> out;
    Put16(out, preference);
    std::vector<std::uint8_t> n = EncodeDnsName(exchange);
    out.insert(out.end(), n.begin(), n.end());
    return out;
}

// Each string gets its own length byte, so "ab" and "c" become 2 a b 1 c. An empty list gives
// empty record data.
std::vector<std::uint8_t> DnsRdataTxt(const std::vector<std::string>& strings) {
    std::vector<std::uint8_t> out;
    for (const std::string& s : strings) {
        out.push_back(static_cast<std::uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

DnsReplyBuilder::DnsReplyBuilder(std::uint16_t id, std::uint16_t flags) : id_(id), flags_(flags) {}

DnsReplyBuilder DnsReplyBuilder::ReplyTo(const std::vector<std::uint8_t>& query, int rcode) {
    // The rcode fills the low four bits of the flags: 3 gives 0x8183.
    DnsReplyBuilder b(DnsQueryId(query), static_cast<std::uint16_t>(0x8180 | (rcode & 0xF)));
    // Everything after the 12-byte header is copied unparsed and counted as one question, so the
    // query should carry exactly one and nothing behind it. A query with no more than a header
    // gives a reply without a question.
    if (query.size() > 12) {
        b.question_.assign(query.begin() + 12, query.end());
        b.qd_ = 1;
    }
    return b;
}

DnsReplyBuilder& DnsReplyBuilder::Id(std::uint16_t id) {
    id_ = id;
    return *this;
}

DnsReplyBuilder& DnsReplyBuilder::Flags(std::uint16_t flags) {
    flags_ = flags;
    return *this;
}

// Replaces an earlier question, including one copied by ReplyTo, so the count stays 1.
DnsReplyBuilder& DnsReplyBuilder::Question(std::string_view name, int type, int cls) {
    question_ = EncodeDnsName(name);
    Put16(question_, type);
    Put16(question_, cls);
    qd_ = 1;
    return *this;
}

// Section 0 is answer, 1 authority and 2 additional. Each has its own buffer, so answers and
// authority records may be added in mixed order and still come out grouped. The class is always 1
// (IN), and the length field comes from the size of the data.
DnsReplyBuilder& DnsReplyBuilder::Record(int section, const std::vector<std::uint8_t>& owner, int type,
                                         const std::vector<std::uint8_t>& rdata, std::uint32_t ttl) {
    std::vector<std::uint8_t>& s = sections_[section];
    s.insert(s.end(), owner.begin(), owner.end());
    Put16(s, type);
    Put16(s, 1);
    Put32(s, ttl);
    Put16(s, static_cast<int>(rdata.size()));
    s.insert(s.end(), rdata.begin(), rdata.end());
    ++counts_[section];
    return *this;
}

DnsReplyBuilder& DnsReplyBuilder::Answer(std::string_view owner, int type, const std::vector<std::uint8_t>& rdata,
                                         std::uint32_t ttl) {
    return Record(0, EncodeDnsName(owner), type, rdata, ttl);
}

DnsReplyBuilder& DnsReplyBuilder::Authority(std::string_view owner, int type, const std::vector<std::uint8_t>& rdata,
                                            std::uint32_t ttl) {
    return Record(1, EncodeDnsName(owner), type, rdata, ttl);
}

// The owner bytes are used unchanged, so C0 0C can stand for a pointer to offset 12, where the
// question name begins.
DnsReplyBuilder& DnsReplyBuilder::AnswerRaw(const std::vector<std::uint8_t>& owner, int type,
                                            const std::vector<std::uint8_t>& rdata, std::uint32_t ttl) {
    return Record(0, owner, type, rdata, ttl);
}

DnsReplyBuilder& DnsReplyBuilder::Raw(const std::vector<std::uint8_t>& bytes) {
    raw_.insert(raw_.end(), bytes.begin(), bytes.end());
    return *this;
}

DnsReplyBuilder& DnsReplyBuilder::Counts(int qd, int an, int ns, int ar) {
    forced_[0] = qd;
    forced_[1] = an;
    forced_[2] = ns;
    forced_[3] = ar;
    return *this;
}

std::vector<std::uint8_t> DnsReplyBuilder::Build() const {
    std::vector<std::uint8_t> out;
    Put16(out, id_);
    Put16(out, flags_);
    int counts[4] = {qd_, counts_[0], counts_[1], counts_[2]};
    // A negative override keeps the real count. With one question and one answer, Counts(-1, 5,
    // -1, -1) writes 1, 5, 0, 0 while the body stays unchanged.
    for (int i = 0; i < 4; ++i) Put16(out, forced_[i] >= 0 ? forced_[i] : counts[i]);
    out.insert(out.end(), question_.begin(), question_.end());
    for (const auto& s : sections_) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), raw_.begin(), raw_.end());
    return out;
}

// High byte first: 12 34 gives 0x1234. A datagram shorter than two bytes gives 0.
std::uint16_t DnsQueryId(const std::vector<std::uint8_t>& query) {
    if (query.size() < 2) return 0;
    return static_cast<std::uint16_t>((query[0] << 8) | query[1]);
}

bool ReadDnsQuestion(const std::vector<std::uint8_t>& query, std::string& name, int& type) {
    std::size_t pos = 12;
    name.clear();
    while (pos < query.size() && query[pos] != 0) {
        const std::size_t n = query[pos++];
        if (pos + n > query.size()) return false;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(query.data() + pos), n);
        pos += n;
    }
    if (pos + 5 > query.size()) return false;
    type = (query[pos + 1] << 8) | query[pos + 2];
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return true;
}
