// DNS lookups of the junk-mail engine: the remote host's reverse name and
// the blocklist tests. The ip4r questions of every examined hop are sent
// during the Received walk (the first hop's while its reverse lookup waits)
// and collected together with the dnsbl questions; the rhsbl questions go
// out with them too and are taken by their tests later. So a message waits
// for its blocklists once, not once per kind. All of a message's questions
// (reverse name, blocklists, listing texts) go out on one shared socket.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "actions/variables.h"
#include "dns/dns_client.h"
#include "junkmail/junkmail.h"
#include "mailserver/mailserver.h"
#include "platform/clock.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/text.h"

// A query object is about 38 KB, most of it the record table, which a new
// object writes in full. A worker's finished ones are kept for its next
// questions instead, each released first, so that it holds no socket.
struct QueryRelease {
    void operator()(DnsQuery* q) const noexcept;
};
using QueryPtr = std::unique_ptr<DnsQuery, QueryRelease>;

namespace {

struct SpareQueries {
    static constexpr int kRoom = 16;
    DnsQuery* spare[kRoom] = {};
    int count = 0;
    SpareQueries() = default;
    SpareQueries(const SpareQueries&) = delete;
    SpareQueries& operator=(const SpareQueries&) = delete;
    ~SpareQueries() {
        while (count > 0) delete spare[--count];
    }
};
thread_local SpareQueries spareQueries;

// A query object that is like a new one; null when none can be made.
QueryPtr MakeQuery() {
    SpareQueries& s = spareQueries;
    if (s.count > 0) return QueryPtr(s.spare[--s.count]);
    return QueryPtr(new (std::nothrow) DnsQuery);
}

}  // namespace

void QueryRelease::operator()(DnsQuery* q) const noexcept {
    SpareQueries& s = spareQueries;
    if (s.count == SpareQueries::kRoom) {
        delete q;
        return;
    }
    q->Release();
    s.spare[s.count++] = q;
}

// One question of the message's blocklist batch.
struct BlocklistLookup {
    QueryPtr query;
    std::string name;
    // Tests that produce the same name share this entry, so this is only the first of them; the
    // log lines name it beside the test being judged.
    int askedBy = -1;  // the test that sent it
    // The result of StartQuery. An entry whose start failed stays in the batch with 0 here, is not
    // waited for and counts as unanswered.
    int started = 0;
    // Set by ReplyArrived, so that several tests sharing one silent lookup log the missing reply
    // once.
    int handled = 0;
};

// One ip4r test on one hop.
struct Ip4rCheck {
    int test = -1;
    // An index into BlocklistBatch::lookups, not a pointer, because that vector still grows while
    // later hops are added.
    int lookup = -1;
    // A copy of the hop's address: ctx.hopOctets serves one hop at a time, while the check is
    // judged after the walk.
    int octets[4] = {0, 0, 0, 0};
};

struct BlocklistBatch {
    std::vector<BlocklistLookup> lookups;
    std::vector<Ip4rCheck> ip4r;
    std::int64_t ip4rStart = 0;
    // rhsbl questions sent with the dnsbl batch, each waiting for its test.
    std::vector<BlocklistLookup> rhsbl;
    // The socket that the message's questions share.
    DnsQueryGroup dns;
};

// The deletion is defined here because it needs the complete struct; a forward declaration would
// not be enough to destroy the vectors.
void BlocklistBatchDeleter::operator()(BlocklistBatch* batch) const { delete batch; }

namespace {

TestDefinition& TestAt(MessageContext& ctx, int i) { return ctx.tests[static_cast<std::size_t>(i)]; }

// Creates the batch on first use. A call after RunDnsblTests has reset it starts a new, empty one.
BlocklistBatch& Batch(MessageContext& ctx) {
    if (!ctx.blocklistBatch) ctx.blocklistBatch.reset(new BlocklistBatch);
    return *ctx.blocklistBatch;
}

// Goes by the configured test name alone: a test named MY-DUL counts as a dial-up list whatever
// zone it asks.
bool IsDialUpList(const TestDefinition& t) {
    return ContainsText(t.name.view(), "DUL") || ContainsText(t.name.view(), "DYNA") ||
           ContainsText(t.name.view(), "DUHL");
}

// A name made from message data is asked only when it is a legal DNS name:
// labels of letters, digits, "-" and "_", 1 to 63 characters, 253 in all.
bool IsLegalDnsName(std::string_view name) {
    // One closing dot is the normal form of a full name and is dropped. A second one stays and
    // fails the final label check.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            // An empty label, from a leading dot or two dots in a row, makes the name illegal.
            // This also catches an empty part joined in front of a zone, as in ".bl.example".
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        // The label length grows only for allowed characters; the 64th character of a label ends
        // the check with false.
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

// An rcode other than 0 is a reply but not a valid one. The usual "not listed" answer of a
// blocklist, NXDOMAIN, therefore ends here without triggering a test.
bool ReplyValid(const DnsQuery& q) { return q.done && !q.timedOut && q.rcode == 0; }

// Taking the smaller count keeps the loops over q.records within both the stored records and the
// counted answers.
int AnswerCount(const DnsQuery& q) { return q.anCount < q.recordCount ? q.anCount : q.recordCount; }

// The answer rule: an address answer equal to the expected text, or any
// address answer when the expected text is "*".
bool Lists(const DnsRecord& r, std::string_view expected) {
    // A test without an expected text can't be triggered, even when the zone answers.
    if (r.type != kDnsTypeA || expected.empty()) return false;
    if (expected == "*") return !r.text2.empty();
    return r.text2.view() == expected;
}

std::string FirstAnswerText(const DnsQuery& q) {
    if (!ReplyValid(q) || AnswerCount(q) == 0) return {};
    const DnsRecord& r = q.records[0];
    return r.type == kDnsTypeA ? r.text2.str() : r.text1.str();
}

// The first character-string of a TXT answer, without its quotes.
bool FirstTxtString(const DnsQuery& q, std::string& out) {
    if (!ReplyValid(q)) return false;
    for (int i = 0; i < AnswerCount(q); ++i) {
        const DnsRecord& r = q.records[i];
        if (r.type != kDnsTypeTxt) continue;
        std::string_view t = r.text1.view();
        if (t.size() >= 2 && t[0] == '"') {
            // For "Blocked" in quotes the closing quote is at 8, so 7 characters from position 1
            // are taken. Strings after the first are dropped; without a closing quote the rest of
            // the text is used.
            std::size_t close = t.find('"', 1);
            out = std::string(t.substr(1, close == std::string_view::npos ? t.size() - 1 : close - 1));
        } else {
            out = std::string(t);
        }
        return true;
    }
    return false;
}

QueryPtr NewQuery(MessageContext& ctx) {
    QueryPtr q = MakeQuery();
    if (!q) LOG_JUNK(ctx, 100, "New DNS Create FAILED");
    return q;
}

// Starts the question unless the batch already asks it; the lookup's index,
// or -1 when no query object could be made.
int FindLookup(const std::vector<BlocklistLookup>& lookups, std::string_view name) {
    for (std::size_t i = 0; i < lookups.size(); ++i) {
        if (EqualsNoCase(lookups[i].name, name)) return static_cast<int>(i);
    }
    return -1;
}

// Sends a question ahead of the test that will want it, silently: one that
// cannot be sent is left out, so that the test asks it again and logs why.
void AskAhead(std::vector<BlocklistLookup>& lookups, const std::string& name, int test, const std::string& server,
              DnsQueryGroup& dns) {
    if (FindLookup(lookups, name) >= 0) return;
    BlocklistLookup l;
    l.query = MakeQuery();
    if (!l.query || !l.query->StartQuery(server, name, "A", &dns)) return;
    l.name = name;
    l.askedBy = test;
    l.started = 1;
    lookups.push_back(std::move(l));
}

int Ask(MessageContext& ctx, BlocklistBatch& batch, const std::string& name, int test, const std::string& server) {
    const int known = FindLookup(batch.lookups, name);
    if (known >= 0) return known;
    BlocklistLookup l;
    l.query = NewQuery(ctx);
    if (!l.query) return -1;
    l.name = name;
    l.askedBy = test;
    l.started = l.query->StartQuery(server, name, "A", &batch.dns);
    if (!l.started) LOG_JUNK(ctx, 100, "DNS query for %s failed: %s", name.c_str(), l.query->errorText.c_str());
    batch.lookups.push_back(std::move(l));
    return static_cast<int>(batch.lookups.size() - 1);
}

void WaitFor(BlocklistBatch& batch, const std::vector<int>& which, int seconds) {
    std::vector<DnsQuery*> qs;
    for (int i : which) {
        BlocklistLookup& l = batch.lookups[static_cast<std::size_t>(i)];
        // Questions that were never sent or are already answered are left out, so a second wait on
        // the same lookups costs nothing for them.
        if (l.started && !l.query->done) qs.push_back(l.query.get());
    }
    if (qs.empty()) return;
    if (seconds > 0) {
        WaitForReplies(qs.data(), static_cast<int>(qs.size()), seconds);
    } else {
        for (DnsQuery* q : qs) q->PollReply();  // the time is up: take what has come in
    }
}

// A listing waiting for its text: the test to fill, the name that was listed and the text to use
// if no TXT record comes.
struct TxtWanted {
    int test;
    std::string name;
    std::string fallback;
};

// The text records of the listings, all asked at once; each replaces the
// built-in listing text when its reply is valid.
void FetchListingTexts(MessageContext& ctx, std::vector<TxtWanted>& wanted, int seconds) {
    const std::string server = JunkDnsServer();
    std::vector<QueryPtr> queries;
    std::vector<std::string> names;
    std::vector<int> slot(wanted.size(), -1);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        for (std::size_t j = 0; j < names.size(); ++j) {
            if (EqualsNoCase(names[j], wanted[i].name)) slot[i] = static_cast<int>(j);
        }
        if (slot[i] >= 0) continue;
        QueryPtr q = NewQuery(ctx);
        if (!q) continue;
        if (!q->StartQuery(server, wanted[i].name, "TXT", &Batch(ctx).dns)) continue;
        slot[i] = static_cast<int>(queries.size());
        queries.push_back(std::move(q));
        names.push_back(wanted[i].name);
    }
    std::vector<DnsQuery*> raw;
    for (auto& q : queries) raw.push_back(q.get());
    if (!raw.empty()) WaitForReplies(raw.data(), static_cast<int>(raw.size()), seconds);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        TestDefinition& t = TestAt(ctx, wanted[i].test);
        std::string text;
        if (slot[i] >= 0 && FirstTxtString(*queries[static_cast<std::size_t>(slot[i])], text)) {
            t.resultText = text;
        } else {
            t.resultText = wanted[i].fallback;
        }
    }
}

// Marks a lookup as handled; false, logged once, when no reply came in time.
bool ReplyArrived(MessageContext& ctx, BlocklistLookup& l) {
    // A reply with an error code counts as arrived; whether it is usable is for ReplyValid to
    // decide.
    const bool arrived = l.started && l.query->done;
    if (!arrived && !l.handled)
        LOG_JUNK(ctx, 100, "Test %d-%s didn't get a response.", l.askedBy, TestAt(ctx, l.askedBy).name.c_str());
    l.handled = 1;
    return arrived;
}

// Evaluates the ip4r checks whose replies are in, in hop and table order.
void HandleIp4r(MessageContext& ctx, BlocklistBatch& batch, std::vector<TxtWanted>& texts) {
    // The checks were appended hop by hop and in table order, and are judged in that order.
    for (Ip4rCheck& c : batch.ip4r) {
        BlocklistLookup& l = batch.lookups[static_cast<std::size_t>(c.lookup)];
        TestDefinition& t = TestAt(ctx, c.test);
        const DnsQuery& q = *l.query;
        if (!ReplyArrived(ctx, l)) continue;
        const TestDefinition& asker = TestAt(ctx, l.askedBy);
        LOG_JUNK(ctx, 100, "Test #%d [%s] is same as Test #%d [%s=%s]. Answer=%s?", l.askedBy, asker.name.c_str(),
                 c.test, t.name.c_str(), t.secondParameter.c_str(), FirstAnswerText(q).c_str());
        if (!ReplyValid(q)) continue;
        for (int i = 0; i < AnswerCount(q); ++i) {
            const DnsRecord& r = q.records[i];
            if (r.type != kDnsTypeA) continue;
            LOG_JUNK(ctx, 100, "Test #%d [%s] is same as Test #%d [%s]. Answer=%s", l.askedBy, asker.name.c_str(),
                     c.test, t.name.c_str(), r.text2.c_str());
            if (!Lists(r, t.secondParameter.view())) continue;
            LOG_JUNK(ctx, 100, "%d.%d.%d.%d IS listed in %s.", c.octets[0], c.octets[1], c.octets[2], c.octets[3],
                     t.name.c_str());
            t.triggered = 1;
            // The TXT question goes to the same name as the address question, the usual place for
            // a blocklist's explanation.
            texts.push_back({c.test, l.name,
                             FormatString("This E-mail came from %d.%d.%d.%d, and is listed in %s.", c.octets[0],
                                          c.octets[1], c.octets[2], c.octets[3], t.name.c_str())});
            // One matching address is enough; further matches would only add a second text for the
            // same check.
            break;
        }
    }
}

// A dial-up list is asked only about the first hop of mail from outside.
bool SkipsDialUpList(const MessageContext& ctx, const TestDefinition& t) {
    return IsDialUpList(t) && (ctx.hopCounter - 1 > 0 || (ctx.directionFlags & kDirLocalSender));
}

// The ip4r question about the current hop: its address reversed under the zone.
std::string Ip4rName(const MessageContext& ctx, const TestDefinition& t) {
    return FormatString("%d.%d.%d.%d.%s", ctx.hopOctets[3], ctx.hopOctets[2], ctx.hopOctets[1], ctx.hopOctets[0],
                        t.parameter.c_str());
}

// The current hop's ip4r questions, as RunIp4rTests will ask them.
void AskIp4rEarly(MessageContext& ctx) {
    BlocklistBatch& batch = Batch(ctx);
    const std::string server = JunkDnsServer();
    for (int i = 0; i < ctx.testCount; ++i) {
        TestDefinition& t = TestAt(ctx, i);
        if (EqualsNoCase(t.testType.view(), "ip4r") && !SkipsDialUpList(ctx, t))
            AskAhead(batch.lookups, Ip4rName(ctx, t), i, server, batch.dns);
    }
}

// The rhsbl question of a test: the envelope sender's domain under the
// zone; empty when the sender has no domain. `domain` gets the domain.
std::string RhsblName(const MessageContext& ctx, const TestDefinition& t, std::string* domain = nullptr) {
    const std::string_view sender = ctx.sender.view();
    const std::size_t at = sender.find('@');
    if (sender.empty() || sender == "<>" || at == std::string_view::npos) return {};
    std::string d(sender.substr(at + 1));
    std::string name = d + "." + t.parameter.str();
    if (domain) *domain = std::move(d);
    return name;
}

}  // namespace

void ResolveRemoteHost(MessageContext& ctx, std::string_view address, bool askIp4rEarly) {
    ctx.remoteIp = address;
    std::uint32_t num = 0;
    ParseIpv4(ctx.remoteIp.view(), num);
    ctx.remoteIpNum = num;
    LOG_JUNK(ctx, 100, "Setting remote IP address to %s", ctx.remoteIp.c_str());
    const unsigned a = num >> 24, b = (num >> 16) & 255, c = (num >> 8) & 255, d = num & 255;
    if (a == 0 || a == 10 || a == 127 || (a == 192 && b == 168) || (a == 172 && b >= 16 && b <= 31)) {
        ctx.reverseDns = "(Private IP)";
        LOG_JUNK(ctx, 100, "revdns: Private IP");
        return;
    }
    std::string name = FormatString("%u.%u.%u.%u.in-addr.arpa", d, c, b, a);
    LOG_JUNK(ctx, 100, "%s", name.c_str());
    const std::string server = JunkDnsServer();
    QueryPtr q = NewQuery(ctx);
    if (!q) return;
    int started = q->StartQuery(server, name, "PTR", &Batch(ctx).dns);
    if (askIp4rEarly) AskIp4rEarly(ctx);
    if (started) q->WaitForReply(Globals().reverseWait);
    if (started && q->timedOut) {
        LOG_JUNK(ctx, 100, "First reverse DNS lookup timed out; trying again.");
        q = NewQuery(ctx);
        if (!q) return;
        started = q->StartQuery(server, name, "PTR", &Batch(ctx).dns);
        if (started) q->WaitForReply(Globals().reverseRetryWait);
        ctx.reverseDnsTimedOut = started && q->timedOut ? 1 : 0;
        if (ctx.reverseDnsTimedOut) LOG_JUNK(ctx, 100, "Second reverse DNS lookup timed out; giving up.");
    } else {
        ctx.reverseDnsTimedOut = 0;
    }
    if (!started) LOG_JUNK(ctx, 100, "Reverse DNS lookup failed: %s", q->errorText.c_str());
    LOG_JUNK(ctx, 100, "Done with reverse DNS lookup; processing it.");
    if (started && q->timedOut) {
        ctx.reverseDns = "(timeout)";
        LOG_JUNK(ctx, 100, "revdns: PTR timeout");
        return;
    }
    if (q->done && q->rcode == 0) {
        for (int i = 0; i < AnswerCount(*q); ++i) {
            const DnsRecord& r = q->records[i];
            if (r.type != kDnsTypePtr) continue;
            std::string_view host = r.text1.view().substr(0, 63);
            if (!host.empty() && host.back() == '.') host.remove_suffix(1);
            ctx.reverseDns = host;
            LOG_JUNK(ctx, 100, "revdns: %s.", ctx.reverseDns.c_str());
            return;
        }
    }
    ctx.reverseDns = "[No Reverse DNS]";
    LOG_JUNK(ctx, 100, "revdns: Not found: %d %d %d %d", q->rcode, q->qr, q->answered, q->anCount);
}

void RunIp4rTests(MessageContext& ctx) {
    BlocklistBatch& batch = Batch(ctx);
    if (batch.ip4r.empty()) batch.ip4rStart = TickMs();
    const std::string server = JunkDnsServer();
    for (int i = 0; i < ctx.testCount; ++i) {
        TestDefinition& t = TestAt(ctx, i);
        if (!EqualsNoCase(t.testType.view(), "ip4r")) continue;
        if (SkipsDialUpList(ctx, t)) {
            LOG_JUNK(ctx, 100, "Hop %d: Skipping DUL test, since we have passed hop 0", ctx.hopCounter - 1);
            continue;
        }
        int lookup = Ask(ctx, batch, Ip4rName(ctx, t), i, server);
        if (lookup < 0) return;
        Ip4rCheck c;
        c.test = i;
        c.lookup = lookup;
        for (int k = 0; k < 4; ++k) c.octets[k] = ctx.hopOctets[k];
        batch.ip4r.push_back(c);
    }
}

void RunDnsblTests(MessageContext& ctx) {
    BlocklistBatch& batch = Batch(ctx);
    const std::string server = JunkDnsServer();
    struct DnsblCheck {
        int test;
        int lookup;
    };
    std::vector<DnsblCheck> dnsbl;
    bool failed = false;
    for (int i = 0; i < ctx.testCount && !failed; ++i) {
        TestDefinition& t = TestAt(ctx, i);
        if (!EqualsNoCase(t.testType.view(), "dnsbl")) continue;
        std::string name = ExpandVariablesText(ctx, t.parameter.view(), kTestParamWidth, "JM-DNSBL");
        if (!IsLegalDnsName(name)) {
            LOG_JUNK(ctx, 50, "Test #%d [%s]: %s is not a legal DNS name; not asked.", i, t.name.c_str(),
                     name.c_str());
            continue;
        }
        int lookup = Ask(ctx, batch, name, i, server);
        if (lookup < 0) {
            failed = true;
            break;
        }
        dnsbl.push_back({i, lookup});
    }

    // The rhsbl questions go out now too; their tests take them later.
    for (int i = 0; i < ctx.testCount && !failed; ++i) {
        TestDefinition& t = TestAt(ctx, i);
        if (!EqualsNoCase(t.testType.view(), "rhsbl")) continue;
        std::string name = RhsblName(ctx, t);
        if (IsLegalDnsName(name)) AskAhead(batch.rhsbl, name, i, server, batch.dns);
    }

    // Every question of the message is now in flight: the ip4r ones get
    // their 5 seconds from the moment they were sent, the dnsbl ones 25.
    std::vector<int> all, ip4rOnly, dnsblOnly;
    for (const Ip4rCheck& c : batch.ip4r) ip4rOnly.push_back(c.lookup);
    for (const DnsblCheck& c : dnsbl) dnsblOnly.push_back(c.lookup);
    all = ip4rOnly;
    all.insert(all.end(), dnsblOnly.begin(), dnsblOnly.end());
    const std::int64_t start = TickMs();
    if (!batch.ip4r.empty()) {
        std::int64_t left = batch.ip4rStart + Globals().blocklistWait * 1000LL - start;
        int seconds = left > 0 ? static_cast<int>((left + 999) / 1000) : 0;
        WaitFor(batch, all, seconds);
    }
    std::vector<TxtWanted> texts;
    HandleIp4r(ctx, batch, texts);
    if (!dnsbl.empty()) {
        std::int64_t spent = (TickMs() - start) / 1000;
        WaitFor(batch, dnsblOnly, static_cast<int>(Globals().dnsblBudget - spent));
    }
    for (const DnsblCheck& c : dnsbl) {
        BlocklistLookup& l = batch.lookups[static_cast<std::size_t>(c.lookup)];
        TestDefinition& t = TestAt(ctx, c.test);
        const DnsQuery& q = *l.query;
        if (!ReplyArrived(ctx, l)) continue;
        const TestDefinition& asker = TestAt(ctx, l.askedBy);
        LOG_JUNK(ctx, 100, "Test #%d [%s] is same as Test #%d [%s=%s; %s]. Answer=%s?", l.askedBy,
                 asker.name.c_str(), c.test, t.name.c_str(), t.secondParameter.c_str(), t.parameter.c_str(),
                 FirstAnswerText(q).c_str());
        if (!ReplyValid(q)) continue;
        for (int i = 0; i < AnswerCount(q); ++i) {
            const DnsRecord& r = q.records[i];
            if (r.type != kDnsTypeA) continue;
            LOG_JUNK(ctx, 100, "Test #%d [%s] is same as Test #%d [%s]. Answer=%s", l.askedBy, asker.name.c_str(),
                     c.test, t.name.c_str(), r.text2.c_str());
            if (!Lists(r, t.secondParameter.view())) continue;
            LOG_JUNK(ctx, 100, "%s IS listed in %s.", t.parameter.c_str(), t.name.c_str());
            t.triggered = 1;
            texts.push_back({c.test, l.name, FormatString("This E-mail is listed in %s.", t.name.c_str())});
            break;
        }
    }
    if (!texts.empty()) FetchListingTexts(ctx, texts, Globals().blocklistTextWait);
    std::vector<BlocklistLookup> rhsbl = std::move(batch.rhsbl);
    DnsQueryGroup dns = std::move(batch.dns);
    ctx.blocklistBatch.reset();
    if (!rhsbl.empty() || dns.SocketOpen()) {
        Batch(ctx).rhsbl = std::move(rhsbl);
        Batch(ctx).dns = std::move(dns);
    }
    if (!dnsbl.empty() || failed) LOG_JUNK(ctx, 100, "DNSBL checks done");
}

int RunRhsblTest(MessageContext& ctx, int testIndex) {
    TestDefinition& t = TestAt(ctx, testIndex);
    std::string domain;
    const std::string name = RhsblName(ctx, t, &domain);
    if (name.empty()) {
        LOG_JUNK(ctx, 100, "Test #%d [%s]: no sender domain; RHSBL not asked.", testIndex, t.name.c_str());
        return 1;
    }
    const int actionCode = static_cast<std::size_t>(testIndex) < ctx.testActionCode.size()
                               ? ctx.testActionCode[static_cast<std::size_t>(testIndex)]
                               : 0;
    LOG_JUNK(ctx, 100, "Testing RHSBL at %s [%d].", name.c_str(), actionCode);
    if (!IsLegalDnsName(name)) {
        LOG_JUNK(ctx, 50, "Test #%d [%s]: %s is not a legal DNS name; not asked.", testIndex, t.name.c_str(),
                 name.c_str());
        return 1;
    }
    QueryPtr q;
    if (ctx.blocklistBatch) {
        std::vector<BlocklistLookup>& early = ctx.blocklistBatch->rhsbl;
        const int k = FindLookup(early, name);
        if (k >= 0) {
            q = std::move(early[static_cast<std::size_t>(k)].query);
            early.erase(early.begin() + k);
        }
    }
    if (!q) {
        q = NewQuery(ctx);
        if (!q) return 0;
        if (!q->StartQuery(JunkDnsServer(), name, "A", &Batch(ctx).dns)) {
            LOG_JUNK(ctx, 100, "DNS query for %s failed: %s", name.c_str(), q->errorText.c_str());
            return 1;
        }
    }
    q->WaitForReply(Globals().blocklistWait);
    if (!ReplyValid(*q) || AnswerCount(*q) == 0 || !Lists(q->records[0], t.secondParameter.view())) return 1;
    LOG_JUNK(ctx, 100, "%s IS listed in %s.", name.c_str(), t.name.c_str());
    std::vector<TxtWanted> texts{
        {testIndex, name, FormatString("This E-mail came from %s, and is listed in %s.", domain.c_str(), t.name.c_str())}};
    FetchListingTexts(ctx, texts, Globals().blocklistTextWait);
    t.triggered = 1;
    return 1;
}
