// Virus.CFG and the per-domain / per-user exclusion files.
#include "virus_test_util.h"

namespace {

// Checks how Virus.CFG text becomes settings in the message context, and how those settings and
// the two exclusion files decide whether a message is scanned. Tests write small files below a
// temporary folder, run the loader or the exclusion check, then compare context fields and the log
// text. The context carries state from one call to the next, so the tests that loop over cases put
// in a new one before each case.
class VirusConfigTest : public VirusTest {
protected:
    // Replaces the file on every call and passes on the loader's result, 1 for a file that was
    // read. Settings land in the current ctx, so a second Load in one test needs a new ctx first:
    // SUBJECT lines, for one, append to what is there.
    int Load(const std::string& text) {
        tmp.Write("Brellum/Virus.CFG", text);
        return LoadVirusConfiguration(*ctx);
    }
};

TEST_F(VirusConfigTest, MissingFileSwitchesTheFilterOff) {
    EXPECT_EQ(LoadVirusConfiguration(*ctx), 0);
    EXPECT_EQ(ctx->enabledFilters & kFilterVirus, 0);
}

// Good and bad lines share one file, which also shows that a refused line does not stop the lines
// after it from taking effect.
TEST_F(VirusConfigTest, KeywordsAndTheirLogLines) {
    std::string cfg =
        "# comment\n"
        "SCANFILE1 /opt/scan er/bin.x /quiet\n"
        "SCANFILE2   /usr/bin/clamscan  --no-summary\n"
        "VIRUSCODE2 1\n"
        "VIRUSCODE2 x\n"
        "OKCODE2 0\n"
        "REPORT2 FOUND virus:\n"
        "SCANFILE9 /bin/x\n"
        "SCANNERTIMEOUT 5\n"
        "MISMATCHEDEXT OFF extra\n"
        "SUBJECT [scanned]\n"
        "SUBJECT ok\n"
        "ALLOWVULNERABILITY olcr\n"
        "ALLOWVULNERABILITY nosuchthing\n"
        "INCOMING OFF\n"
        "BANEXT EZIP\n"
        "AAV_BOUNCEEXT pif scr\n"
        "AAV_BOGUSEXT maybe\n"
        "AUTOFORGE OFF\n"
        "SLEEP 2\n"
        "FOOTERIN  Scanned by Brellum\n"
        "TEMPDIR scratch/\n"
        "AVAFTERJM ON\n"
        "LOGLEVEL MEDIUM\n";
    // Gives e0 to e200, one entry more than the list holds.
    for (int i = 0; i < 201; ++i) cfg += "SKIPEXT e" + std::to_string(i) + "\n";
    // Comes after LOGLEVEL MEDIUM, so the level of 100 expected below is the one in force once
    // both lines were read.
    cfg += "LOGLEVEL DEBUG\n";
    ASSERT_EQ(Load(cfg), 1);
    // Scanner 9 is outside the five slots: refused, not counted.
    EXPECT_EQ(ctx->scannerCount, 2);
    // The space in the pathname logs an error, yet the command is kept whole and still counts as
    // one of the two scanners.
    EXPECT_EQ(ctx->scanners[0].command.view(), "/opt/scan er/bin.x /quiet");
    // The run of blanks before the option shrinks to one.
    EXPECT_EQ(ctx->scanners[1].command.view(), "/usr/bin/clamscan --no-summary");
    // With no VIRUSCODE line, scanner 1 gets 13; scanner 2 only its own.
    ASSERT_EQ(ctx->scanners[0].virusCodeCount, 1);
    EXPECT_EQ(ctx->scanners[0].virusCodes[0], 13);
    // "VIRUSCODE2 x" is logged as bogus and adds no code, so only the 1 is left.
    ASSERT_EQ(ctx->scanners[1].virusCodeCount, 1);
    EXPECT_EQ(ctx->scanners[1].okCodes[0], 0);
    EXPECT_EQ(ctx->scanners[1].reportParse.view(), "FOUND virus:");
    // 5 seconds is under the minimum of 10, so the line changes nothing and the timeout stays at
    // 30000 ms.
    EXPECT_EQ(ctx->scannerTimeoutMs, 30000);
    EXPECT_EQ(ctx->mismatchedExtRule, 1);
    // Repeated SUBJECT lines are joined with nothing between them.
    EXPECT_EQ(ctx->virusSubject.view(), "[scanned]ok");
    // The unknown name sets no bit, and the log check further down expects no mention of it.
    EXPECT_EQ(ctx->allowedVulnerabilities, 1 << kVulnOlCr);
    EXPECT_EQ(ctx->virusLogLevel, 100);
    EXPECT_EQ(ctx->virusScanFlags, kVirusNoIncoming);
    EXPECT_EQ(ctx->banEncryptedZip, 1);
    EXPECT_EQ(ctx->virusLists->bounceExtCount, 2);
    EXPECT_EQ(ctx->forgingVerdict, 0);
    EXPECT_EQ(ctx->sleepMs, 2000);
    // Leading blanks are dropped and a line end is added.
    EXPECT_EQ(ctx->virusFooterIn.view(), "Scanned by Brellum\r\n");
    EXPECT_EQ(ctx->tempDir.view(), tmp.Join("scratch"));
    EXPECT_EQ(ctx->virusFirst, 0);
    // The 201st SKIPEXT line replaces the 200th entry.
    EXPECT_EQ(ctx->virusLists->skipExtCount, 200);
    EXPECT_EQ(ctx->virusLists->skipExts[199].view(), "e200");
    std::string log = Log();
    // Scanner numbers differ between messages: "Setting Scan File 2" counts from 1, while "Scanner
    // 1 Virus Codes" is the index from 0, so both mean scanners[1].
    for (const char* line : {"ERROR: SCANFILE option must not have any spaces in the pathname",
                             "Setting Scan File 2 to  /usr/bin/clamscan --no-summary.",
                             "WARNING: BOGUS VIRUSCODE LINE [x]",
                             "CFG: Setting report parse 2 to FOUND virus:.",
                             "WARNING: Not Setting scanner timeout to 5 seconds; 10 is minimum",
                             "Allowing OLCR vulnerability", "Log Level set to MEDIUM",
                             "Incoming E-mail scanning turned OFF", "Token=scr.", "Invalid AAV_BOGUSEXT option",
                             "Scanner 1 Virus Codes: 1 .  OK Codes: 0 ", "Skip Extensions: e0 e1 "})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("nosuchthing"), std::string::npos);
    EXPECT_NE(log.find("Only scanners 1 to 5"), std::string::npos);
}

// A path with a drive (":") or a leading separator is taken as it stands;
// any other is below the installation folder.
TEST_F(VirusConfigTest, TempDirIsAbsoluteWithADriveOrALeadingSeparator) {
    // Built from the platform's separator, so the expected paths hold wherever the test runs.
    const std::string sep(1, kPathSeparator);
    const struct {
        std::string value, expected;
    } cases[] = {
        {"scratch", tmp.Join("scratch")},
        {"C:" + sep + "scan", "C:" + sep + "scan"},
        {sep + "var" + sep + "scan", sep + "var" + sep + "scan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ctx = std::make_unique<MessageContext>();
        ASSERT_EQ(Load("TEMPDIR " + c.value + "\n"), 1);
        EXPECT_EQ(ctx->tempDir.view(), c.expected);
    }
}

// ---- exclusion files ----

struct ExclusionCase {
    const char* what;
    const char* domains;  // nullptr: no file
    const char* users;
    // Goes into directionFlags: 1 for incoming mail, 0 for outgoing.
    int incoming;
    const char* authUser;
    int excluded;
};

TEST_F(VirusConfigTest, ExclusionFiles) {
    const ExclusionCase cases[] = {
        {"no files", nullptr, nullptr, 1, "", 0},
        {"users file alone has no effect", nullptr, "b@local.test OFF\n", 1, "", 0},
        {"recipient domain OFF", "DEFAULT ON\nlocal.test OFF\n", nullptr, 1, "", 1},
        {"line before DEFAULT is ignored", "local.test OFF\nDEFAULT ON\n", nullptr, 1, "", 0},
        {"default OFF", "DEFAULT OFF\n", nullptr, 1, "", 1},
        {"default INONLY, incoming", "DEFAULT INONLY\n", nullptr, 1, "", 0},
        {"user ON beats sender domain OFF", "DEFAULT ON\nremote.test OFF\n", "b@local.test ON\n", 0, "", 0},
        {"forged sender of incoming mail", "DEFAULT ON\nremote.test OFF\n", nullptr, 1, "", 0},
        {"authenticated sender", "DEFAULT ON\nremote.test OFF\n", nullptr, 1, "a", 1},
        {"forged sender in users file", "DEFAULT ON\n", "a@remote.test OFF\n", 1, "", 0},
        {"bogus value", "DEFAULT ON\nlocal.test MAYBE\n", nullptr, 1, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files must go first, or a nullptr column would pick up the file of the case before.
        DeleteFile(tmp.Join("Brellum/virus_domains.txt"));
        DeleteFile(tmp.Join("Brellum/virus_users.txt"));
        if (c.domains) tmp.Write("Brellum/virus_domains.txt", c.domains);
        if (c.users) tmp.Write("Brellum/virus_users.txt", c.users);
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        ctx->sender = "a@remote.test";
        ctx->senderDomain = "remote.test";
        ctx->authUser = c.authUser;
        ctx->directionFlags = c.incoming;
        ctx->recips[0].address = "b@local.test";
        ctx->recips[0].resolvedAddress = "b@local.test";
        ctx->recipCount = 1;
        EXPECT_EQ(IsExcludedByDomainOrUser(*ctx), c.excluded);
    }
    // Checked after the loop because the log file is shared by all cases; the bogus value is
    // reported and excludes nobody.
    EXPECT_TRUE(Logged("ERROR: Bogus ON/OFF value [local.test: MAYBE]; should be ON/OFF/INONLY/OUTONLY"));
}

TEST_F(VirusConfigTest, SkipRules) {
    struct Case { const char* line; int incoming; const char* file; int skipped; } cases[] = {
        {"INCOMING OFF", 1, "D1.eml", 1},
        {"INCOMING OFF", 0, "D1.eml", 0},
        {"OUTGOING OFF", 0, "D1.eml", 1},
        {"", 1, "D1.LST", 1},
        {"", 1, "D1.GSE", 1},
        {"", 1, "D1.GSC", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ctx = std::make_unique<MessageContext>();
        // Applies one line without a file; the empty line leaves the new context's settings alone,
        // so there the file extension decides.
        ApplyVirusSettingLine(*ctx, c.line);
        ctx->directionFlags = c.incoming;
        EXPECT_EQ(IsVirusScanSkipped(*ctx, tmp.Join(c.file)), c.skipped) << c.file;
    }
}

}  // namespace
