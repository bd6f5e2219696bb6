// The client against a real DNS server (dnsmasq) on a loopback port.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dns/dns_client.h"
#include "support/dns_server.h"

namespace {

// Runs the client against one dnsmasq process that the whole suite shares, and checks the fields
// it parses from real replies. The records are added before the server starts, and the tests only
// ask for them, so they can run in any order. Most tests go through Ask, which sends a question,
// waits for the reply and hands back the query for inspection. Without dnsmasq on the machine each
// test is skipped, while a server that is there but fails to start makes each test fail with its
// error.
class DnsServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new DnsTestServer();
        server_->AddA("host.example.test", "10.0.0.1");
        server_->AddA("a.b.c.d.example.test", "10.1.2.3");
        server_->AddA("mail.example.test", "10.0.0.25");
        server_->AddMx("example.test", "mail.example.test", 10);
        server_->AddTxt("txt.example.test", {"a", "b"});
        for (int i = 1; i <= 40; ++i) server_->AddA("many.example.test", "10.0.1." + std::to_string(i));
        for (int i = 0; i < 20; ++i) server_->AddA("h" + std::to_string(i) + ".batch.test", "10.0.2." + std::to_string(i));
        // The result is only stored here; SetUp reports it, so that each test shows the failure.
        started_ = server_->Start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // This has to come before the check of started_, or a machine without dnsmasq would fail
        // instead of skipping.
        if (!DnsTestServer::CanRunHere()) GTEST_SKIP() << "no dnsmasq here";
        ASSERT_TRUE(started_) << server_->error();
    }

    // Asks and waits; the query must get a reply.
    std::unique_ptr<DnsQuery> Ask(const std::string& name, const char* type) {
        // ASSERT macros return without a value and so cannot be used in a function that returns
        // one. After a failed EXPECT the query is still handed back, and the caller's own checks
        // run on it.
        auto q = std::make_unique<DnsQuery>();
        EXPECT_EQ(q->StartQuery(server_->server(), name, type), 1) << q->errorText.c_str();
        EXPECT_EQ(q->WaitForReply(10), 1) << q->errorText.c_str();
        return q;
    }

    // Static because GoogleTest makes a new fixture object for each test, while the server has to
    // last for the whole suite.
    static DnsTestServer* server_;
    static bool started_;
};

DnsTestServer* DnsServerTest::server_ = nullptr;
bool DnsServerTest::started_ = false;

TEST_F(DnsServerTest, ARecordGivesAddressTextAndNumber) {
    auto q = Ask("host.example.test", "A");
    EXPECT_EQ(q->done, 1);
    EXPECT_EQ(q->answered, 1);
    EXPECT_EQ(q->rcode, 0);
    EXPECT_EQ(q->qr, 1);
    EXPECT_EQ(q->anCount, 1);
    EXPECT_STREQ(q->errorText.c_str(), "");
    EXPECT_STREQ(q->questionName.c_str(), "host.example.test");
    EXPECT_EQ(q->questionType, 1);
    EXPECT_EQ(q->questionClass, 1);
    ASSERT_GE(q->recordCount, 1);
    const DnsRecord& r = q->records[0];
    EXPECT_STREQ(r.typeName.c_str(), "A");
    EXPECT_EQ(r.type, 1);
    EXPECT_STREQ(r.ownerName.c_str(), "host.example.test");
    EXPECT_STREQ(r.text1.c_str(), "host.example.test");
    EXPECT_STREQ(r.text2.c_str(), "10.0.0.1");
    // The address as one number with its first part highest: 10 * 16777216 + 1 = 167772161.
    EXPECT_EQ(r.values[0], 167772161u);
    EXPECT_EQ(r.ttl, 60u);
    EXPECT_FALSE(q->SocketOpen());
}

TEST_F(DnsServerTest, TrailingDotIsDroppedAndSixLabelsSent) {
    auto q = Ask("a.b.c.d.example.test.", "a");
    EXPECT_STREQ(q->queryName.c_str(), "a.b.c.d.example.test");
    // The 18 bytes are the 12-byte header, the first label's length byte, the closing zero, and
    // two bytes each for type and class. The dots become length bytes, so 20 characters give 38
    // bytes.
    EXPECT_EQ(q->requestLength, static_cast<int>(q->queryName.size()) + 18);
    int labels = 0;
    // Each step jumps over a length byte and its label: 12, 14, 16, 18, 20, 28, then the closing
    // zero at 33, which makes six labels.
    for (int pos = 12; q->request[pos] != 0; pos += 1 + q->request[pos]) ++labels;
    EXPECT_EQ(labels, 6);
    ASSERT_EQ(q->answered, 1);
    EXPECT_STREQ(q->records[0].text2.c_str(), "10.1.2.3");
}

TEST_F(DnsServerTest, PtrMxAndTxtRecords) {
    // Reverse lookups put the address parts in opposite order, so this asks for 10.0.0.1.
    auto ptr = Ask("1.0.0.10.in-addr.arpa", "PTR");
    ASSERT_EQ(ptr->answered, 1);
    EXPECT_STREQ(ptr->records[0].typeName.c_str(), "PTR");
    EXPECT_STREQ(ptr->records[0].text1.c_str(), "host.example.test");

    auto mx = Ask("example.test", "MX");
    ASSERT_EQ(mx->answered, 1);
    EXPECT_STREQ(mx->records[0].typeName.c_str(), "MX");
    EXPECT_STREQ(mx->records[0].text1.c_str(), "mail.example.test");
    // For MX the first value is the preference, 10 in the set-up.
    EXPECT_EQ(mx->records[0].values[0], 10u);

    auto txt = Ask("txt.example.test", "TXT");
    ASSERT_EQ(txt->answered, 1);
    EXPECT_STREQ(txt->records[0].typeName.c_str(), "TXT");
    // Each string of a TXT record is quoted on its own and they are joined by a space, so their
    // borders stay visible.
    EXPECT_STREQ(txt->records[0].text1.c_str(), "\"a\" \"b\"");
}

TEST_F(DnsServerTest, NameErrorKeepsTheSoaButIsNotAnswered) {
    auto q = Ask("missing.example.test", "A");
    // Code 3 means that the name does not exist.
    EXPECT_EQ(q->rcode, 3);
    EXPECT_EQ(q->answered, 0);
    EXPECT_EQ(q->anCount, 0);
    EXPECT_EQ(q->nsCount, 1);
    // The SOA comes from the authority section but is stored in the same array as answers. A
    // recordCount above 0 therefore does not mean that the question was answered.
    ASSERT_EQ(q->recordCount, 1);
    const DnsRecord& soa = q->records[0];
    EXPECT_STREQ(soa.typeName.c_str(), "SOA");
    EXPECT_STREQ(soa.ownerName.c_str(), "test");
    EXPECT_STREQ(soa.text1.c_str(), "ns.brellum.test");
    EXPECT_STREQ(soa.text2.c_str(), "hostmaster.brellum.test");
    // The values follow the record's own order: serial, refresh, retry, expire.
    EXPECT_EQ(soa.values[0], 2024010101u);
    EXPECT_EQ(soa.values[1], 1200u);
    EXPECT_EQ(soa.values[2], 180u);
    EXPECT_EQ(soa.values[3], 1209600u);
}

// Forty addresses do not fit a 512-byte reply: the server cuts it and sets
// TC; what arrived is read.
TEST_F(DnsServerTest, TruncatedReplyIsReadAsFarAsItGoes) {
    auto q = Ask("many.example.test", "A");
    EXPECT_EQ(q->tc, 1);
    EXPECT_EQ(q->answered, 1);
    EXPECT_STREQ(q->errorText.c_str(), "");
    // Header and question take 35 bytes and each A record 16 when its name is compressed, so (512
    // - 35) / 16 leaves room for 29. The range allows for some difference in what the server
    // packs.
    EXPECT_GE(q->recordCount, 20);
    EXPECT_LE(q->recordCount, 32);
    for (int i = 0; i < q->recordCount; ++i) {
        EXPECT_STREQ(q->records[i].typeName.c_str(), "A");
        // Only the common prefix is checked, since the server chooses which addresses it sends and
        // in what order.
        EXPECT_EQ(q->records[i].text2.view().substr(0, 7), "10.0.1.");
    }
}

TEST_F(DnsServerTest, ServerGivenByHostName) {
    std::ifstream hosts("/etc/hosts");
    std::stringstream s;
    s << hosts.rdbuf();
    if (s.str().find("localhost") == std::string::npos) GTEST_SKIP() << "no localhost in /etc/hosts";
    DnsQuery q;
    ASSERT_EQ(q.StartQuery("LocalHost:" + std::to_string(server_->port()), "host.example.test", "A"), 1)
        << q.errorText.c_str();
    // The host name is stored in lower case with the port kept.
    EXPECT_EQ(q.serverName.view(), "localhost:" + std::to_string(server_->port()));
    ASSERT_EQ(q.WaitForReply(10), 1);
    EXPECT_STREQ(q.records[0].text2.c_str(), "10.0.0.1");
}

// The same with and without one socket shared by the batch.
TEST_F(DnsServerTest, BatchWaitCollectsEveryReply) {
    for (bool grouped : {false, true}) {
        SCOPED_TRACE(grouped ? "one shared socket" : "a socket each");
        // Declared before the queries, so it is destroyed after them.
        DnsQueryGroup group;
        std::vector<std::unique_ptr<DnsQuery>> owned;
        std::vector<DnsQuery*> batch;
        for (int i = 0; i < 20; ++i) {
            owned.push_back(std::make_unique<DnsQuery>());
            ASSERT_EQ(owned.back()->StartQuery(server_->server(), "h" + std::to_string(i) + ".batch.test", "A",
                                               grouped ? &group : nullptr),
                      1);
            // The pointer stays valid while the vector grows, because only the unique_ptr moves
            // and not the query.
            batch.push_back(owned.back().get());
        }
        // A query that never started and an empty slot are passed over.
        DnsQuery failed;
        // A one-character server name is refused before anything is sent.
        EXPECT_EQ(failed.StartQuery("x", "h1.batch.test", "A", grouped ? &group : nullptr), 0);
        batch.push_back(&failed);
        batch.push_back(nullptr);

        // The batch has 22 entries, but only the 20 started queries count.
        EXPECT_EQ(WaitForReplies(batch.data(), static_cast<int>(batch.size()), 10), 20);
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(owned[i]->answered, 1) << i;
            EXPECT_EQ(owned[i]->records[0].text2.view(), "10.0.2." + std::to_string(i));
        }
        // The wait must not mark the failed query as timed out or overwrite its first error.
        EXPECT_EQ(failed.timedOut, 0);
        EXPECT_STREQ(failed.errorText.c_str(), "Server length <2 chars");
        EXPECT_EQ(group.SocketOpen(), grouped);
    }
}

}  // namespace
