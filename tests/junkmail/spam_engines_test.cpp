// The Message Sniffer and Commtouch tests against the scripted engines.
#include <cstring>
#include <string>

#include "junkmail/delegated_tests.h"
#include "junkmail/junk_fixture.h"
#include "junkmail/spam_engines.h"
#include "virus/engines.h"
#include "support/paths.h"

namespace {

// Puts a scripted engine in the place of the real one, gives the context a small message and runs
// the configured tests on it. The order matters: install and start the engine, then set the
// message and the configuration, then RunAll.
class SpamEngineTest : public JunkTest {
protected:
    // Installed engines outlive a single test, so both are removed here; the tests that expect no
    // engine would otherwise find one left by an earlier test.
    void TearDown() override {
        InstallSnfEngine(nullptr);
        InstallCommtouchEngine(nullptr);
        JunkTest::TearDown();
    }
    // The installer takes ownership of the engine. The returned pointer is only for reading the
    // recorded calls, and must not be used after another engine is installed or the test is torn
    // down.
    ScriptedSnf* Snf(const std::string& script) {
        auto engine = std::make_unique<ScriptedSnf>(dir.Write("snf.script", script));
        ScriptedSnf* raw = engine.get();
        InstallSnfEngine(std::move(engine));
        return raw;
    }
    // The buffer gets the text without its closing NUL, so headerLength alone tells where it ends.
    // It holds 21 bytes, body included, the number seen later in "Scan M1 21".
    void Message() {
        const char* text = "Subject: hi\r\n\r\nbody\r\n";
        std::memcpy(ctx->headerBuf, text, std::strlen(text));
        ctx->headerLength = std::strlen(text);
        ctx->remoteIp = "192.0.2.7";
        ctx->dataPath = dir.Write("M1.eml", text);
    }
    // A return of 1 does not mean that a test fired, as tests that stay quiet return it too; look
    // at triggered for that.
    void RunAll() {
        for (int i = 0; i < ctx->testCount; ++i) EXPECT_EQ(RunDelegatedTest(*ctx, i), 1) << i;
    }
};

}  // namespace

TEST_F(SpamEngineTest, SnfScansOnceAndJudgesEachTest) {
    // The two results differ so that the checks can tell which one the tests use: 9 from the scan,
    // 3 from the later fetch.
    ScriptedSnf* snf = Snf("result 9\nxresult 3\niptest 5\nreputation 0.5\nxheader X-SNF: 3\\r\\nX-SNF-Rule: 12\n");
    ASSERT_EQ(StartSnfEngine(*ctx), 1);
    EXPECT_EQ(Globals().snfStarted, 1);
    Message();
    Config({"ANY SNF 0 nonzero 2", "THREE SNF 0 3 2", "TWO SNF 0 2 2", "IP5 SNFIP 0 5 2", "IP4 SNFIP 0 4 2"});
    RunAll();
    EXPECT_EQ(Test("ANY").triggered, 1);
    EXPECT_EQ(Test("THREE").triggered, 1);  // the X-header fetch's result, not the first one
    EXPECT_EQ(Test("TWO").triggered, 0);
    EXPECT_EQ(Test("IP5").triggered, 1);
    EXPECT_EQ(Test("IP4").triggered, 0);
    EXPECT_EQ(ctx->snfHeaderLines, "X-SNF: 3\r\nX-SNF-Rule: 12");
    const std::vector<std::string> calls = snf->Calls();
    // Five tests share seven engine calls, from the start to the closing of handle 7, with a
    // single scan among them.
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_TRUE(EndsWithNoCase(calls[0], NativePath("Brellum/scanners/SNF/snf_engine.xml"))) << calls[0];
    EXPECT_EQ(calls[1], "Scan M1 21");
    EXPECT_EQ(calls[3], "TestIp 3221225991");
    EXPECT_EQ(calls[6], "CloseScan 7");
    const std::string log = Log();
    for (const char* line : {"SNIFERTEST is called", "SNF: Scan Handle: = 7", "SNF: GetScanResult = 9",
                             "SNF: Ip int value [-1073741305]", "SNF: ipTest Result = 5",
                             "SNF: IPReptuation Result = 0.500000", "SNF: SNF triggered. Value = 3",
                             "SNF: SNF test is triggered. Value = 3", "SNF: SNFIP test is triggered. Value = 5"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// With rule 3, 0.35 fires; 0.3 does not and clears the anti-weight; 0.1 does not fire but keeps
// -4; and 0 counts as no reputation, clearing it again. A rule that is not a number never fires,
// even at 0.9.
TEST_F(SpamEngineTest, SnfIpReputationThreshold) {
    struct Case {
        const char* reputation;
        const char* rule;
        int fires;
        int antiWeight;  // after the test; it was -4
    } cases[] = {
        {"0.35", "3", 1, -4}, {"0.3", "3", 0, 0}, {"0.1", "3", 0, -4}, {"0.5", "11", 0, 0},
        {"0.7", "11", 1, -4}, {"0", "3", 0, 0},   {"0.9", "x", 0, 0},
    };
    for (const Case& c : cases) {
        ctx = std::make_unique<MessageContext>();
        ctx->messageName = "M1";
        // The started flag is global and survives the new context, so it is cleared for each round
        // to start its own engine.
        Globals().snfStarted = 0;
        Snf(std::string("reputation ") + c.reputation + "\n");
        ASSERT_EQ(StartSnfEngine(*ctx), 1);
        Message();
        ParseJunkMailLine(*ctx, NormalizeConfigLine(std::string("REP SNFIPRep 0 ") + c.rule + " 6 -4"));
        RunAll();
        EXPECT_EQ(Test("REP").triggered, c.fires) << c.reputation << " " << c.rule;
        EXPECT_EQ(Test("REP").antiWeight, c.antiWeight) << c.reputation << " " << c.rule;
    }
}

TEST_F(SpamEngineTest, SnfNotInUse) {
    // The engine that is not installed never starts, and the tests never fire.
    EXPECT_EQ(StartSnfEngine(*ctx), 0);
    EXPECT_EQ(Globals().snfStarted, 0);
    ScriptedSnf* snf = Snf("start 12\nresult 1\nxresult 1\n");
    EXPECT_EQ(StartSnfEngine(*ctx), 0);
    EXPECT_TRUE(Logged("SNF: Engine start result = 12"));
    Message();
    Config({"ANY SNF 0 nonzero 2"});
    RunAll();
    EXPECT_EQ(Test("ANY").triggered, 0);
    // The one call is the failed start; running the test afterwards does not reach the engine.
    EXPECT_EQ(snf->Calls().size(), 1u);
}

TEST_F(SpamEngineTest, CommtouchVerdictOncePerMessage) {
    auto sdk = std::make_unique<ScriptedCommtouch>(dir.Write("ct.script", "class 3\n"));
    ScriptedCommtouch* ct = sdk.get();
    InstallCommtouchEngine(std::move(sdk));
    Message();
    // Class 3 satisfies both "nonzero" and 3. The other values, among them 0, the unknown 7 and a
    // word, must stay quiet.
    Config({"NZ COMMTOUCH 0 nonzero 5", "BULK COMMTOUCH 0 3 5", "SPAM COMMTOUCH 0 4 5", "UNK COMMTOUCH 0 1 5",
            "NEVER COMMTOUCH 0 0 5", "ODD COMMTOUCH 0 7 5", "WORD COMMTOUCH 0 abc 5"});
    RunAll();
    EXPECT_EQ(ctx->commtouchVerdict, kVerdictBulk);
    EXPECT_EQ(Test("NZ").triggered, 1);
    EXPECT_EQ(Test("NZ").resultText, "COMMTOUCH spam triggered 0x10");
    EXPECT_EQ(Test("BULK").triggered, 1);
    EXPECT_EQ(Test("BULK").resultText, "COMMTOUCH bulk triggered");
    EXPECT_EQ(Test("SPAM").triggered + Test("UNK").triggered + Test("NEVER").triggered + Test("ODD").triggered +
                  Test("WORD").triggered,
              0);
    EXPECT_TRUE(Logged("Undefine match type"));
    // Other calls are recorded as well, so only the classifications are counted: seven tests, one
    // request.
    int classified = 0;
    for (const std::string& c : ct->Calls()) classified += c.find("MainClassifyMessage") != std::string::npos ? 1 : 0;
    EXPECT_EQ(classified, 1);
}

TEST_F(SpamEngineTest, CommtouchNotInstalledNeverFires) {
    Message();
    Config({"NZ COMMTOUCH 0 nonzero 5", "UNK COMMTOUCH 0 1 5"});
    RunAll();
    // The message is marked as done even without an engine, and the verdict stays 0, which matches
    // neither "nonzero" nor 1.
    EXPECT_EQ(ctx->commtouchDone, 1);
    EXPECT_EQ(ctx->commtouchVerdict, 0u);
    EXPECT_EQ(Test("NZ").triggered + Test("UNK").triggered, 0);
}
