// The virus filter inside a real "brellumproc -once" run over a spool.
#include <cstdlib>

#include "platform/system.h"
#include "support/install.h"
#include "virus_test_util.h"

namespace {

// Drops two messages into a test install, runs the real program once and judges it by the virus
// log and the folders left behind. The plain message must be logged as virus free, while the
// message/partial one counts as a virus by its type alone. Virus.CFG is written before the run
// because it names the log to read.
TEST(VirusServiceRun, ScansEveryMessageAndLeavesNoWorkFolder) {
    TestInstall inst;
    inst.WriteProductFile("Virus.CFG", "LOGFILE Brellum/logs/virus.log\nLOGLEVEL DEBUG\n");
    std::string env = MakeEnvelope("alice@remote.test", "bob@example.com");
    inst.DropPair("clean", env, MakeMessage("192.0.2.10"));
    inst.DropPair("partial", env,
                  "From: alice@remote.test\r\nTo: bob@example.com\r\nSubject: part\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: message/partial; id=\"x\"; number=1\r\n\r\npiece\r\n");
    // Must come before RunTool, as the program gets its environment when it starts.
    SetEnvironment("BRELLUM_REGISTRY", inst.registryPath());
    int status = 0;
    std::string out = RunTool({BRELLUMPROC_PATH, "-once"}, "", inst.dir().Join("run.out"), &status);
    ASSERT_EQ(status, 0) << out;
    std::string log;
    ASSERT_TRUE(ReadWholeFile(JoinPath(inst.productDir(), "logs/virus.log"), log));
    EXPECT_NE(log.find("Scanned: Virus Free"), std::string::npos) << log;
    EXPECT_NE(log.find("Scanned: CONTAINS A VIRUS"), std::string::npos) << log;
    EXPECT_NE(log.find("Partial vulnerability in"), std::string::npos);
    EXPECT_FALSE(FolderExists(JoinPath(inst.workDir(), "clean.vir")));
    EXPECT_FALSE(FolderExists(JoinPath(inst.workDir(), "partial.vir")));
}

}  // namespace
