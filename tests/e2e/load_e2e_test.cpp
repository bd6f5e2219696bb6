// A load run: a few hundred pairs of mixed mail through every filter with
// fifteen workers at once. Each pair must end whole in the one place its
// kind sends it to. Built with -DBRELLUM_SANITIZE=thread this is the race
// check of the service: a ThreadSanitizer report makes brellumproc exit
// non-zero.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/installation.h"
#include "mixed_mail.h"
#include "support/dns_server.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPairs = 360;

// The id of a queue file named "...s000123.eml" or ".hdr", else -1.
int IdOf(const std::string& file, bool& isData) {
    if (file.size() < 11) return -1;
    const std::size_t i = file.size() - 11;
    const std::string ext = file.substr(i + 7);
    if (file[i] != 's' || (ext != ".eml" && ext != ".hdr")) return -1;
    for (std::size_t k = i + 1; k < i + 7; ++k)
        if (file[k] < '0' || file[k] > '9') return -1;
    isData = ext == ".eml";
    return std::stoi(file.substr(i + 1, 6));
}

// Where the pairs of each kind may end, as folders below the spool ("" is
// the spool itself: handed back).
std::set<std::string> PlacesOf(MixedKind kind) {
    switch (kind) {
        case MixedKind::BannedExt: return {kMixedQuarantineFolder};
        case MixedKind::BannedIp: return {"spam/bandip"};
        case MixedKind::Failed: return {};
        case MixedKind::FromListed: return {kMixedHoldFolder};
        case MixedKind::Outgoing: return {"", "spam/hold1", "spam/hold2"};
        default: return {""};
    }
}

TEST(LoadE2E, MixedMailThroughEveryFilterWithFifteenWorkers) {
    if (!DnsTestServer::CanRunHere()) GTEST_SKIP() << "no dnsmasq here";
    DnsTestServer dns;
    AddMixedDnsRecords(dns);
    ASSERT_TRUE(dns.Start()) << dns.error();
    Installation inst;
    WriteMixedConfiguration(inst, dns, 15);
    std::mt19937 rng(20261218);
    std::vector<MixedPair> pairs;
    for (int i = 0; i < kPairs; ++i) {
        pairs.push_back(MakeMixedPair(i, rng, static_cast<MixedKind>(i % static_cast<int>(MixedKind::kCount))));
        inst.DropPair(pairs.back().name, pairs.back().data, pairs.back().envelope);
    }

    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output.substr(0, 20000);
    EXPECT_EQ(r.output.find("ThreadSanitizer"), std::string::npos) << r.output.substr(0, 20000);

    // Every queue file of the tree, by pair.
    std::map<int, std::vector<fs::path>> data, envelopes;
    std::vector<std::string> strays;
    const fs::path spool = inst.spool();
    for (const auto& entry : fs::recursive_directory_iterator(inst.root())) {
        if (!entry.is_regular_file()) continue;
        const std::string file = entry.path().filename().string();
        bool isData = false;
        const int id = IdOf(file, isData);
        if (id >= 0 && id < kPairs) {
            (isData ? data : envelopes)[id].push_back(entry.path());
        } else if (entry.path().string().rfind(inst.spool(), 0) == 0) {
            strays.push_back(entry.path().string());
        }
    }
    EXPECT_TRUE(strays.empty()) << strays.front();

    std::map<std::string, int> counts;
    for (int id = 0; id < kPairs; ++id) {
        const MixedPair& p = pairs[static_cast<std::size_t>(id)];
        const std::set<std::string> places = PlacesOf(p.kind);
        SCOPED_TRACE(p.name + " (" + MixedKindName(p.kind) + ")");
        if (places.empty()) {
            EXPECT_EQ(data.count(id) + envelopes.count(id), 0u);
            ++counts["deleted"];
            continue;
        }
        ASSERT_EQ(data[id].size(), 1u);
        ASSERT_EQ(envelopes[id].size(), 1u);
        const fs::path folder = data[id][0].parent_path();
        EXPECT_EQ(folder, envelopes[id][0].parent_path());
        const std::string place = folder == spool ? "" : fs::relative(folder, spool).generic_string();
        EXPECT_EQ(places.count(place), 1u) << place;
        if (place.empty()) {
            EXPECT_EQ(data[id][0].filename().string(), "x" + p.name + ".eml");
        }
        const std::string now = inst.ReadFile(data[id][0].string());
        EXPECT_EQ(CompareWithAlterations(p.data, now), "");
        if (p.kind == MixedKind::Listed) {
            EXPECT_NE(now.find("Subject: [VIRUS][SPAM]soak"), std::string::npos);
        }
        ++counts[place.empty() ? "handed back" : place];
    }
    EXPECT_GT(counts["handed back"], kPairs / 2);
}

}  // namespace
