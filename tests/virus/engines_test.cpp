// The engine adapters against the scripted stand-ins: call order, failure
// lines, stream callbacks, verdict words, and the built-in engines in the
// scanner chain.
#include "scan_test_util.h"
#include "virus/engines.h"

namespace {

// Fixture for driving the engine adapters with scripted engines. Engines are installed outside the
// fixture object, so each test installs what it needs through Classifier or InstallAvgEngine, and
// the teardown takes both out again. Classify sends one message straight to the classifier, while
// Scan, from the base class, goes through the whole scanner chain.
class EngineTest : public ScanTest {
protected:
    // The engines go first, while the base fixture is still intact; one left installed would
    // answer in the next test.
    void TearDown() override {
        InstallCommtouchEngine(nullptr);
        InstallAvgEngine(nullptr);
        ScanTest::TearDown();
    }
    // The installed slot owns the engine. The returned pointer is only borrowed for reading the
    // call record, so it must not be used once another engine or nullptr is installed.
    ScriptedCommtouch* Classifier(const std::string& script) {
        auto sdk = std::make_unique<ScriptedCommtouch>(tmp.Write("ct.script", script));
        ScriptedCommtouch* raw = sdk.get();
        InstallCommtouchEngine(std::move(sdk));
        return raw;
    }
    // Junk log lines may already be in the file or still wait in the context's buffer. The file
    // comes first in the joined text because its lines are the older ones.
    std::string Junk() {
        std::string s;
        ReadWholeFile(tmp.Join("junk.log"), s);
        return s + std::string(ctx->junkLogBuffer.view());
    }
    std::uint32_t Classify(const std::string& data = "Subject: hi\r\n\r\nbody\r\n") {
        std::string path = tmp.Write("D9.eml", data);
        return ClassifyWithCommtouch(*ctx, path, "192.0.2.7", "a@remote.test", tmp.path());
    }
};

TEST_F(EngineTest, ClassificationCallSequenceAndVerdict) {
    ScriptedCommtouch* ct = Classifier("class 2\nthreat 3\nrefid R-77\n");
    std::string data = "Subject: hi\r\n\r\n" + std::string(10000, 'b');
    // The two scripted answers are joined in one word: class 2 gives the suspect bit and threat 3
    // adds the virus bit.
    EXPECT_EQ(Classify(data), kVerdictSuspect | kVerdictVirus);
    EXPECT_EQ(ctx->commtouchRefId.view(), "R-77");
    std::string ref;
    GetCommtouchRefId(*ctx, ref);
    EXPECT_EQ(ref, "R-77");
    std::vector<std::string> calls = ct->Calls();
    ASSERT_FALSE(calls.empty());
    std::string temp = JoinPath(tmp.path(), "Brellum/scanners/CommTouch/Temp");
    // The create call stands apart from the list below because it belongs to the engine, not to
    // the message: it comes before ThreadAttach and is not repeated for a second message.
    EXPECT_EQ(calls[0], "MainCreate ServerAddress=resolver.brellum.invalid;URI=/SpamResolverNG/SpamResolverNG.dll?"
                        "DoNewRequest;TempDir=" + temp);
    EXPECT_TRUE(FolderExists(temp));
    // The order matters. The callbacks are set before the stream is given to the message, and the
    // message is classified only after that. The objects are then closed in reverse order of their
    // making, with ThreadDetach last to balance ThreadAttach.
    std::vector<std::string> expected = {
        "ThreadAttach", "MainCreateMessage", "MessageGetEnvelope", "EnvelopeSetSenderIp 192.0.2.7",
        "EnvelopeSetMailfrom a@remote.test", "EnvelopeGetRecipients", "RecipientsAdd recipient1@brellum.invalid",
        "RecipientsAdd recipient2@brellum.invalid", "StreamCreate", "StreamSetContext", "StreamSetSeekCallback",
        "StreamSetGetSizeCallback", "StreamSetReadCallback", "MessageSetStream", "MainClassifyMessage 1",
        "ClassGetRefId", "ClassGetClass", "ClassGetVirusThreatLevel", "ClassClose", "StreamClose", "RecipientsClose",
        "EnvelopeClose", "MessageClose", "ThreadDetach"};
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()), expected);
    EXPECT_EQ(ct->StreamBytes(), data);
    // The size callback must report headers and body together: 15 bytes up to the blank line plus
    // 10000 of body, 10015 in all.
    EXPECT_EQ(ct->StreamSizeSeen(), static_cast<long long>(data.size()));
    EXPECT_NE(Junk().find("COMMTOUCH: RefID = R-77"), std::string::npos);
    EXPECT_TRUE(Logged("COMMTOUCH: Virus classification = 3"));

    // The engine object is made once.
    Classify();
    int creates = 0;
    // rfind with position 0 tests for a prefix. The space after the name keeps MainCreateMessage,
    // which is called for each message, out of the count.
    for (const auto& c : ct->Calls()) creates += c.rfind("MainCreate ", 0) == 0;
    EXPECT_EQ(creates, 1);
}

TEST_F(EngineTest, VerdictWords) {
    // Class and threat are mapped separately: 3 with 2 gives bulk plus virus, 4 with 0 gives spam
    // alone, and class 7, which has no verdict, gives 0 rather than an error.
    struct Case {
        int cls, threat;
        std::uint32_t verdict;
    } cases[] = {{4, 0, kVerdictSpam}, {3, 2, kVerdictBulk | kVerdictVirus}, {1, 1, kVerdictUnknown}, {7, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cls * 10 + c.threat);
        Classifier("class " + std::to_string(c.cls) + "\nthreat " + std::to_string(c.threat) + "\n");
        EXPECT_EQ(Classify(), c.verdict);
    }
    EXPECT_TRUE(Logged("COMMTOUCH: Virus Classification: Unknown"));
}

TEST_F(EngineTest, FailuresReleaseWhatWasMade) {
    // lastClose is the call expected just before ThreadDetach. It is null where creating the
    // message itself fails, since there is then nothing to close.
    struct Case {
        const char* op;
        const char* line;
        const char* lastClose;
    } cases[] = {
        {"MainCreateMessage", "CSDKMain_create_message Failed: Type=3, Code=42, Desc=scripted failure of MainCreateMessage",
         nullptr},
        {"MessageGetEnvelope", "CSDKMessage_get_envelope Failed: Type=3, Code=42", "MessageClose"},
        {"EnvelopeGetRecipients", "CSDKEnvelope_get_recipients Failed: Type=3, Code=42", "MessageClose"},
        {"StreamCreate", "CSDKStream_create Failed: Type=3, Code=42", "MessageClose"},
        {"MainClassifyMessage", "CSDKMain_classifyMessage Failed: Type=3, Code=42", "MessageClose"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        ctx->junkLogBuffer.clear();
        DeleteFile(tmp.Join("junk.log"));
        // Class 4 and threat 3 would give a nonzero verdict, so the 0 below shows that a failed
        // step discards the answer.
        ScriptedCommtouch* ct = Classifier(std::string("class 4\nthreat 3\nfail ") + c.op + "\n");
        EXPECT_EQ(Classify(), 0u);
        EXPECT_NE(Junk().find(c.line), std::string::npos) << Junk();
        std::vector<std::string> calls = ct->Calls();
        EXPECT_EQ(calls.back(), "ThreadDetach");
        if (c.lastClose) {
            EXPECT_EQ(calls[calls.size() - 2], c.lastClose);
        }
        int opened = 0, closed = 0;
        for (const auto& call : calls) {
            // The failing call appears in the record but made nothing, so it is not counted as
            // opened. With StreamCreate failing, envelope and recipients count as 2 opened, and
            // their two closes must match.
            for (const char* made : {"MessageGetEnvelope", "EnvelopeGetRecipients", "StreamCreate"})
                opened += call == made && std::string(c.op) != made;
            closed += call == "EnvelopeClose" || call == "RecipientsClose" || call == "StreamClose";
        }
        EXPECT_EQ(opened, closed);
    }
}

TEST_F(EngineTest, MissingEngineAndMissingFile) {
    ScriptedCommtouch* ct = Classifier("create fail\n");
    EXPECT_EQ(Classify(), 0u);
    EXPECT_EQ(Classify(), 0u);
    int creates = 0;
    for (const auto& c : ct->Calls()) creates += c.rfind("MainCreate ", 0) == 0;
    EXPECT_EQ(creates, 2);  // tried again for the next message
    EXPECT_EQ(Junk().find("Failed"), std::string::npos);

    Classifier("class 4\n");
    // The engine works here, so the 0 comes from the message file alone; error number 2 is "no
    // such file".
    EXPECT_EQ(ClassifyWithCommtouch(*ctx, tmp.Join("gone.eml"), "", "", tmp.path()), 0u);
    EXPECT_NE(Junk().find("open_file_stream Failed: Error number=2"), std::string::npos);

    // The default engine is not installed: nothing, silently.
    InstallCommtouchEngine(nullptr);
    EXPECT_EQ(Classify(), 0u);
}

TEST_F(EngineTest, SizeCallbackKeepsThePosition) {
    std::string path = tmp.Write("data.bin", "0123456789abcdef");
    File f;
    ASSERT_TRUE(f.Open(path, FileMode::Read));
    char buf[8] = {};
    long got = 0;
    EXPECT_EQ(CommtouchStreamRead(&f, buf, 8, &got), 8);
    EXPECT_EQ(got, 8);
    // Asking for the size in the middle of reading must leave the position at 8. Were it left at
    // the end, the next read would get nothing instead of "89abcdef".
    EXPECT_EQ(CommtouchStreamSize(&f), 16);
    EXPECT_EQ(CommtouchStreamRead(&f, buf, 8, &got), 8);
    EXPECT_EQ(std::string(buf, 8), "89abcdef");
    EXPECT_EQ(CommtouchStreamSeek(&f, 4), 0);
    EXPECT_EQ(CommtouchStreamRead(&f, buf, 2, &got), 2);
    EXPECT_EQ(std::string(buf, 2), "45");
}

TEST_F(EngineTest, BuiltInEnginesInTheScannerChain) {
    Globals().builtinScanner = 1;
    // Without a file scanner instance.
    EXPECT_EQ(Scan(MessageWith({{"a.gif", "GIF89a"}})), 0);
    EXPECT_TRUE(Logged("ERROR: AVG Instance did not start"));

    auto avg = std::make_unique<ScriptedAvg>(tmp.Write("avg.script", "infect BADBYTES 1 Trojan.Scripted\n"));
    ScriptedAvg* raw = avg.get();
    InstallAvgEngine(std::move(avg));
    ASSERT_EQ(StartAvgEngine(*ctx), 1);
    Classifier("class 0\nthreat 0\n");
    // A fresh context drops the results of the first scan. The log settings live in the context,
    // so they have to be set again.
    ctx = std::make_unique<MessageContext>();
    ctx->virusLogPath = tmp.Join("vir.log");
    ctx->virusLogLevel = 100;
    // The work folder has to outlast the scan for the check on 1.gif below.
    keepWork = 1;
    EXPECT_EQ(Scan(MessageWith({{"a.gif", "GIF89a"}, {"b.gif", "GIF89a BADBYTES"}})), 23);
    EXPECT_EQ(ctx->virusName.view(), "Trojan.Scripted");
    EXPECT_TRUE(Logged("Virus database version: 7.5.1/3, release date: 2026-12-01"));
    EXPECT_TRUE(Logged("AVG Reports Healable"));
    // Scanned under a .txt name, last file first, and moved back.
    std::vector<std::string> scanned = raw->Scanned();
    ASSERT_EQ(scanned.size(), 2u);
    EXPECT_EQ(scanned[0], JoinPath(WorkDir(), "1.txt"));
    EXPECT_EQ(scanned[1], JoinPath(WorkDir(), "0.txt"));
    EXPECT_TRUE(FileExists(WorkDir() + "/1.gif"));
    EXPECT_EQ(raw->OutstandingResults(), 0);

    // A verdict the junk-mail filter already asked for is not asked again.
    ScriptedCommtouch* ct = Classifier("class 4\nthreat 3\n");
    InstallAvgEngine(nullptr);
    ctx = std::make_unique<MessageContext>();
    ctx->virusLogPath = tmp.Join("vir.log");
    ctx->virusLogLevel = 100;
    // This is the state an earlier classification leaves behind. With the file scanner removed,
    // the virus result can only come from this stored verdict, and the empty call list shows that
    // the new engine was not even created.
    ctx->commtouchDone = 1;
    ctx->commtouchVerdict = kVerdictVirus;
    Config({"EXITSCANONVIRUSDETECT ON"});
    EXPECT_EQ(Scan(MessageWith({{"a.gif", "GIF89a"}})), 23);
    EXPECT_EQ(ctx->virusName.view(), "COMMTOUCH Unknown");
    EXPECT_TRUE(Logged("COMMTOUCH Virus detected. Not continuing with any remaining scanners."));
    EXPECT_TRUE(ct->Calls().empty());
}

}  // namespace
