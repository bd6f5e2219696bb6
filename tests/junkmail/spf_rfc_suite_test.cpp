// The SPF evaluator against the RFC 7208 test suite (Debian's python3-spf
// ships it). Every scenario's zone is served from a loopback responder; the
// suite's results are mapped onto ours. The cases where this evaluator
// deliberately differs from RFC 7208 are listed with the reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dns/dns_client.h"
#include "junkmail/spf.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "support/dns_server.h"
#include "support/paths.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace {

const char* const kSuitePath = "/usr/share/doc/python3-spf/rfc7208-tests.yml.gz";

// Cases where the evaluator deliberately gives another result than RFC 7208.
const char* const kNoIpv6 = "IPv6 is not evaluated: an IPv6 client address is not valid here (ERROR)";
const char* const kNoNeutral =
    "no neutral or softfail: \"?all\" in the included record is UNKNOWN and \"~all\" is not recognised (UNKNOWN), "
    "and an included UNKNOWN becomes the result";
const char* const kInOrder =
    "terms are evaluated in order up to the first match and each term's text is taken as it stands; the record "
    "is not checked for syntax errors beforehand (RFC: permerror for any error anywhere)";
// The test reads only the keys, which are the suite's case ids; the texts are for the reader. An
// entry excuses its case whatever differing result comes out, because that result is not compared
// with anything.
const std::map<std::string, std::string> kDeliberate = {
    {"ptr-match-ip6", kNoIpv6},
    {"a-ip6-dualstack", kNoIpv6},
    {"cidr6-ip4", kNoIpv6},
    {"cidr6-0", kNoIpv6},
    {"cidr6-33", kNoIpv6},
    {"ptr-case-change", kNoIpv6},
    {"a-dual-cidr-ip6-match", kNoIpv6},
    {"a-dual-cidr-ip6-default", kNoIpv6},
    {"a-cidr4-0-ip6", kNoIpv6},
    {"a-cidr6-0-ip4mapped", kNoIpv6},
    {"a-cidr6-0-ip6", kNoIpv6},
    {"a-cidr6-0-nxdomain", kNoIpv6},
    {"a-colon-domain-ip4mapped", kNoIpv6},
    {"mx-cidr4-0-ip6", kNoIpv6},
    {"mx-cidr6-0-ip4mapped", kNoIpv6},
    {"mx-cidr6-0-ip6", kNoIpv6},
    {"mx-cidr6-0-nxdomain", kNoIpv6},
    {"mx-colon-domain-ip4mapped", kNoIpv6},
    {"exists-ip6", kNoIpv6},
    {"exists-ip6only", kNoIpv6},
    {"ip4-mapped-ip6", kNoIpv6},
    {"v-macro-ip6", kNoIpv6},
    {"p-macro-ip6-novalid", kNoIpv6},
    {"p-macro-ip6-valid", kNoIpv6},
    {"bytes-bug", kNoIpv6},
    {"include-softfail", kNoNeutral},
    {"include-neutral", kNoNeutral},
    {"detect-errors-anywhere", kInOrder},
    {"ptr-cidr", kInOrder},
    {"redirect-is-modifier", kInOrder},
    {"include-syntax-error", kInOrder},
    {"include-cidr", kInOrder},
    {"exists-cidr", kInOrder},
    {"mx-empty-domain", kInOrder},
    {"invalid-domain", kInOrder},
    {"bare-ip6", kInOrder},
    {"exp-empty-domain", kInOrder},
    {"exp-twice", kInOrder},
    {"redirect-twice", kInOrder},
    {"unknown-modifier-syntax", kInOrder},
    {"exp-only-macro-char", kInOrder},
    {"non-ascii-policy", kInOrder},
    {"control-char-policy", kInOrder},
    {"include-permerror", "an include without a colon is no match, so the included \"include +all\" passes"},
};

// Two digits make one byte, so "4142" becomes "AB"; an odd last digit is dropped, and a pair such
// as "zz" makes std::stoi throw. Because values travel as hex, a tab or line break inside one
// cannot be taken for a separator by LoadSuite.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Empty fields in the middle are kept but an empty last one is not: "a\t\tb" gives three fields,
// "a\t" only one. The size checks in LoadSuite count fields after this loss.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

// The fields are already decoded. TXT has one per character string, MX has the preference and then
// the exchange, and the other types use the first field only.
struct Record {
    std::string type;
    std::vector<std::string> fields;
};

struct NameData {
    std::vector<Record> records;  // in suite order; type "TIMEOUT" is a whole-name time-out
    // Queries for these types get no reply, even where the name has records of the type.
    std::set<std::string> timedOutTypes;
};

struct Case {
    std::string id, helo, host, mailfrom;
    // Alternatives: the case agrees if our result fits any one of them.
    std::vector<std::string> results;
};

struct Scenario {
    // SuiteZone looks up a CNAME target in lower case, so a key with capitals would not be found
    // that way.
    std::map<std::string, NameData> zone;
    std::vector<Case> cases;
};

std::string ToLowerAscii(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// These are the type numbers of the DNS wire format. 0 stands for a type without a number here,
// including the "TIMEOUT" marker, so such records do not match an ordinary query.
int TypeCode(const std::string& t) {
    if (t == "A") return 1;
    if (t == "CNAME") return 5;
    if (t == "PTR") return 12;
    if (t == "MX") return 15;
    if (t == "TXT") return 16;
    if (t == "AAAA") return 28;
    return 0;
}

// A type without a branch, such as AAAA, gets empty data but is still answered. An MX record with
// a preference alone gets an empty exchange name.
std::vector<std::uint8_t> Rdata(const Record& r) {
    if (r.fields.empty()) return {};
    if (r.type == "A") return DnsRdataA(r.fields[0]);
    if (r.type == "MX") return DnsRdataMx(std::stoi(r.fields[0]), r.fields.size() > 1 ? r.fields[1] : "");
    if (r.type == "TXT") return DnsRdataTxt(r.fields);
    if (r.type == "CNAME" || r.type == "PTR") return DnsRdataName(r.fields.empty() ? "" : r.fields[0]);
    return {};
}

class SuiteZone {
public:
    // Only the pointer is kept, so the map must stay alive and unchanged until the next Set. With
    // null, queries go unanswered.
    void Set(const std::map<std::string, NameData>* zone) {
        std::lock_guard<std::mutex> lock(m_);
        zone_ = zone;
    }
    std::vector<ScriptedDatagram> Answer(const std::vector<std::uint8_t>& query) {
        std::lock_guard<std::mutex> lock(m_);
        std::string name;
        int type = 0;
        // An empty list sends nothing, so the client runs into its time-out; that is how this
        // class plays a silent server throughout.
        if (!zone_ || !ReadDnsQuestion(query, name, type)) return {};
        auto it = zone_->find(name);
        if (it == zone_->end()) {
            // Names under "error." stand for a server that does not answer.
            if (name.rfind("error.", 0) == 0) return {};
            // Response code 3 is NXDOMAIN. A name that exists without the asked type takes the
            // other path and gets code 0 with no answers.
            return {ScriptedDatagram{DnsReplyBuilder::ReplyTo(query, 3).Build()}};
        }
        DnsReplyBuilder reply = DnsReplyBuilder::ReplyTo(query, 0);
        bool answeredType = false;
        for (const Record& r : it->second.records) {
            if (r.type == "TIMEOUT") {
                // The marker's position counts. With a TXT record followed by TIMEOUT, a TXT query
                // is answered from what came before the marker, while an MX query gets silence.
                if (!answeredType) return {};
                break;
            }
            const int code = TypeCode(r.type);
            if (code == type) {
                if (it->second.timedOutTypes.count(r.type)) return {};
                reply.Answer(name, code, Rdata(r));
                answeredType = true;
            } else if (r.type == "CNAME") {
                reply.Answer(name, code, Rdata(r));
                // The target's records go into the same reply, as a resolver would send them. Just
                // one step is followed: if the target is itself a CNAME, the reply ends there, and
                // a target outside the zone leaves the CNAME alone in the reply.
                auto target = zone_->find(ToLowerAscii(r.fields[0]));
                if (target == zone_->end()) continue;
                for (const Record& tr : target->second.records)
                    if (TypeCode(tr.type) == type) reply.Answer(target->first, type, Rdata(tr));
            }
        }
        // A type can be marked as timed out without having a record, which the check inside the
        // loop would not catch.
        for (const std::string& t : it->second.timedOutTypes)
            if (TypeCode(t) == type) return {};
        return {ScriptedDatagram{reply.Build()}};
    }

private:
    std::mutex m_;
    const std::map<std::string, NameData>* zone_ = nullptr;
};

// Reads the tab-separated lines written by the conversion script: S opens a scenario, R adds a
// record, T and X mark time-outs of a name or of one type, and C adds a case. Lines before the
// first S, and lines with too few fields, are skipped. A file that cannot be opened gives an empty
// list, which the caller's scenario count catches.
std::vector<Scenario> LoadSuite(const std::string& path) {
    std::vector<Scenario> scenarios;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return scenarios;
    std::string content;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
    std::fclose(f);
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w = SplitTabs(line);
        if (w.empty()) continue;
        if (w[0] == "S") {
            scenarios.emplace_back();
        } else if (scenarios.empty()) {
            continue;
        } else if (w[0] == "R" && w.size() >= 4) {
            Record r{w[2], {}};
            for (std::size_t i = 3; i < w.size(); ++i) r.fields.push_back(Unhex(w[i]));
            scenarios.back().zone[Unhex(w[1])].records.push_back(r);
        } else if (w[0] == "T" && w.size() >= 2) {
            scenarios.back().zone[Unhex(w[1])].records.push_back(Record{"TIMEOUT", {}});
        } else if (w[0] == "X" && w.size() >= 3) {
            // Indexing creates the name if it is new, so a name with nothing but a timed-out type
            // still exists: its other types get an empty reply, not NXDOMAIN.
            scenarios.back().zone[Unhex(w[1])].timedOutTypes.insert(w[2]);
        } else if (w[0] == "C" && w.size() >= 6) {
            Case c{w[1], Unhex(w[2]), Unhex(w[3]), Unhex(w[4]), {}};
            std::istringstream rs(w[5]);
            // "fail,softfail" becomes two alternatives.
            for (std::string r; std::getline(rs, r, ',');) c.results.push_back(r);
            scenarios.back().cases.push_back(c);
        }
    }
    return scenarios;
}

// Our results for one RFC result: no neutral or softfail here (both are
// UNKNOWN: "?all" gives UNKNOWN, "~all" is not recognised), no record is
// UNKNOWN, and the RFC's errors are UNKNOWN or ERROR.
std::set<int> Allowed(const std::string& rfc) {
    if (rfc == "pass") return {kSpfPass};
    if (rfc == "fail") return {kSpfFail};
    if (rfc == "softfail" || rfc == "neutral" || rfc == "none") return {kSpfUnknown};
    return {kSpfUnknown, kSpfError};  // permerror, temperror
}

}  // namespace

TEST(SpfRfcSuite, AgreesWithRfc7208ExceptTheListedCases) {
    const std::string suite = HostSystemPath(kSuitePath);
    ASSERT_TRUE(FileExists(suite)) << "install python3-spf";
    TempDir dir;
    const std::string converted = dir.Join("suite.txt");
    int exitCode = -1;
    const std::string script = JoinPath(BRELLUM_SOURCE_DIR, "tests/junkmail/spf_suite.py");
    const std::string out = RunTool({"python3", script, suite, converted}, "", dir.Join("python.out"), &exitCode);
    ASSERT_EQ(exitCode, 0) << "needs python3-yaml: " << out;
    std::vector<Scenario> scenarios = LoadSuite(converted);
    // With no scenarios the loops below would compare nothing.
    ASSERT_GE(scenarios.size(), 10u);

    ResetGlobals();
    Globals().spfWait = 1;  // 3 and 6 seconds in service; the suite's time-outs are many
    Globals().spfRecordWait = 1;
    SuiteZone zone;
    // Declared after the zone and so destroyed before it; the handler holds a reference to the
    // zone.
    ScriptedDnsResponder responder([&zone](const std::vector<std::uint8_t>& q) { return zone.Answer(q); });

    int total = 0, agreeing = 0;
    std::vector<std::string> disagreeing, deliberateAgreeing;
    auto q = std::make_unique<SpfQuery>();
    for (const Scenario& s : scenarios) {
        zone.Set(&s.zone);
        for (const Case& c : s.cases) {
            ++total;
            // One query object serves all cases, so each evaluation depends on this call to set it
            // up afresh.
            StartSpfQuery(*q, c.helo, c.host, c.mailfrom, responder.server());
            const int result = EvaluateSpf(*q);
            bool agrees = false;
            // For "fail,softfail" both FAIL and UNKNOWN are accepted.
            for (const std::string& r : c.results) agrees = agrees || Allowed(r).count(result) > 0;
            const bool deliberate = kDeliberate.count(c.id) > 0;
            if (agrees) {
                ++agreeing;
                if (deliberate) deliberateAgreeing.push_back(c.id);
            } else if (!deliberate) {
                std::string expected;
                for (const std::string& r : c.results) expected += r + " ";
                // The report is copied now, because the next case reuses the query. Failures are
                // collected and raised after the loops, so the summary line comes first and one
                // mismatch does not hide the rest.
                disagreeing.push_back(c.id + ": got " + SpfResultName(result) + ", RFC " + expected + "\n" +
                                      q->report.str());
            }
        }
    }
    zone.Set(nullptr);
    std::printf("SPF suite: %d of %d cases agree, %zu listed as deliberate differences\n", agreeing, total,
                kDeliberate.size());
    // The exact count reveals cases lost in the conversion or in LoadSuite; a suite of another
    // size needs a new number here.
    EXPECT_EQ(total, 203);
    for (const std::string& d : disagreeing) ADD_FAILURE() << d;
    // A listed case that agrees no longer belongs on the list.
    for (const std::string& d : deliberateAgreeing) ADD_FAILURE() << "listed but agrees: " << d;
}
