// End-to-end runs of "brellumproc -once" over a spool.
#include <gtest/gtest.h>

#include <string>

#include "support/installation.h"
#include "platform/fs.h"
#include "support/dns_server.h"
#include "support/paths.h"

namespace {

using Files = std::vector<std::string>;

std::string Msg(const char* subject = "hello") {
    return Installation::Message("alice@example.net", "bob@example.com", subject);
}
std::string Env(const char* state = "Written") {
    return Installation::Envelope(state, "alice@example.net", "bob@example.com");
}

TEST(PipelineE2E, HandsBackAPairUnchangedWithThePrefix) {
    Installation inst;
    std::string data = Msg(), env = Env();
    inst.DropPair("m1", data, env);
    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(inst.FilesIn(inst.spool(), "x*"), (Files{"xm1.eml", "xm1.hdr"}));
    // Every message handed back carries the reference header and the weight line.
    std::string tagged = data;
    // The +2 lands just behind the line break that ends the last header, so the new line becomes
    // the last header and the blank line before the body stays whole.
    tagged.insert(tagged.find("\r\n\r\n") + 2, "X-Brellum-RefID: \r\n");
    EXPECT_EQ(inst.ReadFile(inst.spool() + "/xm1.eml"), tagged);
    // The envelope's own text must come back byte for byte, with the weight line appended. The
    // weight is 0 because this installation has no global.CFG, so no test adds to it.
    EXPECT_EQ(inst.ReadFile(inst.spool() + "/xm1.hdr"), env + "brellumWt: 0\r\n");
    EXPECT_TRUE(inst.FilesIn(inst.proc() + "/work").empty());
    EXPECT_TRUE(inst.FilesIn(inst.proc(), "*.eml").empty());
}

TEST(PipelineE2E, EnvelopeStatesDecideWhereThePairGoes) {
    Installation inst;
    // The null envelope leaves the data file alone in the queue. It ends up in the error folder
    // under its own name, without the "x".
    inst.DropPair("nohdr", Msg(), nullptr);
    inst.DropPair("failed", Msg(), Env("Failed"));
    inst.DropPair("odd", Msg(), Env("Queued"));
    inst.DropPair("finished", Msg(), Env("Finished"));
    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The lists are compared in order, so the expected names stand sorted and not in drop order:
    // "odd" was dropped before "finished" but is listed after it.
    EXPECT_EQ(inst.FilesIn(inst.proc() + "/error"), (Files{"nohdr.eml"}));
    // Failed: both files deleted; unexpected content: handed back unchanged.
    EXPECT_EQ(inst.FilesIn(inst.spool(), "x*.eml"), (Files{"xfinished.eml", "xodd.eml"}));
    EXPECT_TRUE(inst.FilesIn(inst.proc() + "/work").empty());
    std::string log = inst.JunkLog();
    EXPECT_NE(log.find("Error: Could not open envelope file"), std::string::npos);
    EXPECT_NE(log.find("Error in envelope file (Failed): "), std::string::npos);
    EXPECT_NE(log.find("Unexpected content in envelope file: "), std::string::npos);
}

TEST(PipelineE2E, FirstLineOfTheDefaultJunkLogIsTheHead) {
    Installation inst;
    inst.DropPair("m1", Msg(), Env());
    inst.DropPair("m2", Msg(), Env());
    ASSERT_EQ(inst.Run().exitCode, 0);
    std::string log = inst.JunkLog();
    std::size_t lf = log.find('\n');
    ASSERT_NE(lf, std::string::npos) << log;
    // Only the text before the first line break is searched for the version. A search of the whole
    // log would also pass if message lines had been written ahead of the head.
    std::string first = log.substr(0, lf);
    EXPECT_NE(first.find(" Brellum v4.12.11 for SmarterMail"), std::string::npos) << first;
    EXPECT_NE(log.find("JunkMail Test is OFF. No global.CFG file found."), std::string::npos);
    EXPECT_NE(inst.VirusLog().find("Virus Test is OFF. No virus.cfg file found."), std::string::npos);
}

TEST(PipelineE2E, UpperCaseDataFileFindsItsEnvelopeInAnyCase) {
    Installation inst;
    // On a file system that tells case apart, A.EML and a.hdr pair up only if the envelope is
    // looked up without regard to case. D123 is the plain counterpart whose names already agree.
    inst.WriteFile("spool/proc/A.EML", Msg());
    inst.WriteFile("spool/proc/a.hdr", Env());
    inst.WriteFile("spool/proc/D123.eml", Msg());
    inst.WriteFile("spool/proc/D123.hdr", Env());
    ASSERT_EQ(inst.Run().exitCode, 0);
    // The envelope keeps the case of its own file (POSIX) or of the claimed
    // data file's name (Windows, where both name the same file).
    EXPECT_TRUE(SameFileNames(inst.FilesIn(inst.spool(), "x*"), {"xA.EML", "xD123.eml", "xD123.hdr", "xa.hdr"}));
    EXPECT_TRUE(inst.FilesIn(inst.proc(), "*").empty());
}

TEST(PipelineE2E, LeftoversInWorkGoToReviewAndBackWithAutoReview) {
    // The installation is created inside the loop, so the second pass does not see the first one's
    // review folder. Without AUTOREVIEW the pair rests in review under its old name; with it, the
    // same run also processes the pair and hands it back.
    for (bool autoReview : {false, true}) {
        Installation inst;
        inst.WriteFile("spool/proc/work/old.eml", Msg());
        inst.WriteFile("spool/proc/work/old.hdr", Env());
        if (autoReview) inst.WriteProductFile("Brellum.CFG", "AUTOREVIEW ON\r\n");
        ASSERT_EQ(inst.Run().exitCode, 0);
        EXPECT_TRUE(inst.FilesIn(inst.proc() + "/work").empty());
        if (autoReview) {
            EXPECT_TRUE(inst.FilesIn(inst.proc() + "/review").empty());
            EXPECT_EQ(inst.FilesIn(inst.spool(), "x*"), (Files{"xold.eml", "xold.hdr"}));
        } else {
            EXPECT_EQ(inst.FilesIn(inst.proc() + "/review"), (Files{"old.eml", "old.hdr"}));
            EXPECT_TRUE(inst.FilesIn(inst.spool(), "x*").empty());
        }
    }
}

TEST(PipelineE2E, BadInputIsHandedBackAndNothingIsLost) {
    Installation inst;
    std::string many;
    for (int i = 0; i < 150; ++i) many += (i ? "," : "") + std::string("u") + std::to_string(i) + "@example.com";
    std::string longLine = std::string(5000, 'z') + "@example.com";
    // The length is passed because a string built from a plain literal would end at the first NUL
    // byte, and the bytes behind it would never reach the file.
    std::string nul = std::string("Written\r\nalice@exa\0mple.net\r\nbob@example.com\r\n", 45);
    inst.DropPair("manyrecips", Msg(), Installation::Envelope("Written", "alice@example.net", many));
    inst.DropPair("longline", Msg(), Installation::Envelope("Written", longLine, longLine));
    inst.DropPair("nulbytes", std::string("Subject: a\0b\r\n\r\nbody\0\r\n", 22), nul);
    // This envelope stops after the sender, so the line that names the recipients is missing
    // altogether.
    inst.DropPair("noline3", Msg(), std::string("Written\r\nalice@example.net\r\n"));
    inst.DropPair("empty", "", Env());
    // Ten mebibytes without a single line break: the header never ends, and there is no blank line
    // before which a header could be inserted.
    inst.DropPair("bigheader", std::string(10 * 1024 * 1024, 'h'), Env());
    inst.DropPair("badip1", Installation::Message("a@example.net", "bob@example.com", "s", "999.1.2.3"), Env());
    inst.DropPair("badip2", Installation::Message("a@example.net", "bob@example.com", "s", "abc"), Env());
    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(inst.FilesIn(inst.spool(), "x*.eml"),
              (Files{"xbadip1.eml", "xbadip2.eml", "xbigheader.eml", "xempty.eml", "xlongline.eml",
                     "xmanyrecips.eml", "xnoline3.eml", "xnulbytes.eml"}));
    EXPECT_EQ(inst.FilesIn(inst.spool(), "x*.hdr").size(), 8u);
    // The size is exactly that of the input, so unlike an ordinary message this one comes back
    // without the reference header.
    EXPECT_EQ(FileSize(inst.spool() + "/xbigheader.eml"), 10 * 1024 * 1024);
    EXPECT_TRUE(inst.FilesIn(inst.proc() + "/work").empty());
}

TEST(PipelineE2E, TwoThousandPairsAtOnce) {
    Installation inst;
    inst.WriteProductFile("Brellum.CFG", "THREADS 15\r\n");
    std::string data = Msg(), env = Env();
    for (int i = 0; i < 2000; ++i) inst.DropPair("p" + std::to_string(i), data, env);
    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The names p0 to p1999 are all different, so a count of 2000 for each half means that no pair
    // was lost or overwritten by another, with 15 threads asked for.
    EXPECT_EQ(inst.FilesIn(inst.spool(), "x*.eml").size(), 2000u);
    EXPECT_EQ(inst.FilesIn(inst.spool(), "x*.hdr").size(), 2000u);
    EXPECT_TRUE(inst.FilesIn(inst.proc(), "*").empty());
    EXPECT_TRUE(inst.FilesIn(inst.proc() + "/work").empty());
}

TEST(PipelineE2E, ADataFileThatCannotBeClaimedLeavesThePairInTheQueue) {
    Installation inst;
    // A stray data file of the same name in the work folder blocks the move.
    inst.WriteFile("spool/proc/work/m1.eml", "stray");
    inst.DropPair("m1", Msg(), Env());
    ASSERT_EQ(inst.Run().exitCode, 0);
    // Both halves must still be in the queue. If the envelope moved although the data file could
    // not, the pair would be torn apart.
    EXPECT_EQ(inst.FilesIn(inst.proc(), "m1.*"), (Files{"m1.eml", "m1.hdr"}));
    // The stray has no envelope beside it and stays in the work folder, unlike the complete
    // leftover pair that goes to review.
    EXPECT_EQ(inst.FilesIn(inst.proc() + "/work"), (Files{"m1.eml"}));
    EXPECT_EQ(inst.ReadFile(inst.proc() + "/work/m1.eml"), "stray");
    EXPECT_TRUE(inst.FilesIn(inst.spool(), "x*").empty());
}

TEST(PipelineE2E, ASpoolBelowAFolderNamedLikeProcStillWorks) {
    Installation::Options o;
    // "processing" begins with "proc", so code that looked for the first "proc" in the path would
    // stop at this parent folder instead of the queue below the spool.
    o.spoolName = "processing/spool";
    Installation inst(o);
    inst.DropPair("m1", Msg(), Env());
    ASSERT_EQ(inst.Run().exitCode, 0);
    EXPECT_EQ(inst.FilesIn(inst.spool(), "x*"), (Files{"xm1.eml", "xm1.hdr"}));
}

TEST(PipelineE2E, DiagnosticsHaveTheDetailsOnce) {
    DnsTestServer dns;
    dns.AddA("client.test", "192.0.2.10");  // answers the reverse lookup too
    ASSERT_TRUE(dns.Start()) << dns.error();
    Installation inst;
    // The values set here come back in the diagnostics: the daisy chain host by name, and ZenList
    // as the one defined test. The DNS line sends lookups to the local test server.
    inst.WriteProductFile("global.CFG", "# junk-mail configuration\r\nDAISYCHAIN next.example.com\r\nDNS " +
                                            dns.server() +
                                            "\r\nLOGFILE Brellum/logs/junk.log\r\nZenList dnsbl zen.test 127.0.0.2 5 0\r\n");
    inst.DropPair("m1", Msg(), Env());
    inst.DropPair("m2", Msg(), Env());
    ASSERT_EQ(inst.Run().exitCode, 0);
    std::string diags = inst.ReadFile(inst.productDir() + "/diags.txt");
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the file begins with the text.
    EXPECT_EQ(diags.rfind("Brellum 4.12.11 Diagnostics\nCompilation Platform: SmarterMail\n", 0), 0u) << diags;
    EXPECT_NE(diags.find("Host Name                               mail.example.com\n"), std::string::npos);
    std::size_t first = diags.find("Product Details");
    ASSERT_NE(first, std::string::npos);
    // The second search starts one character past the first hit and must fail: two messages were
    // processed, but the details are written once.
    EXPECT_EQ(diags.find("Product Details", first + 1), std::string::npos);
    EXPECT_NE(diags.find("     JunkMail                           ON\n"), std::string::npos);
    EXPECT_NE(diags.find("     Hijack                             OFF\n"), std::string::npos);
    EXPECT_NE(diags.find("Daisy Chain                             next.example.com\n"), std::string::npos) << diags;
    EXPECT_NE(diags.find("Tests Defined                           1\n\n     ZenList                            DNSBL\n"),
              std::string::npos)
        << diags;
}

TEST(PipelineE2E, FatalStartUpErrorsExitNonZero) {
    {
        Installation::Options o;
        o.registerService = false;
        Installation inst(o);
        RunResult r = inst.Run();
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.output.find("Could not find execution path."), std::string::npos) << r.output;
    }
    for (bool withConfig : {false, true}) {
        Installation::Options o;
        o.writeMailConfig = withConfig;
        // In the first pass the configuration file is missing; in the second it exists but names
        // no spool. Both must end with the same text.
        o.withSpoolPath = false;  // an empty spool path is as fatal as a missing file
        Installation inst(o);
        inst.DropPair("m1", Msg(), Env());
        RunResult r = inst.Run();
        EXPECT_NE(r.exitCode, 0);
        // The whole file is compared, so nothing may be written after the fatal line. The pair
        // then still has to lie untouched in the queue.
        EXPECT_EQ(inst.ReadFile(inst.productDir() + "/diags.txt"),
                  "FATAL ERROR: Cannot find SmarterMail configuration file \n\n");
        EXPECT_EQ(inst.FilesIn(inst.proc(), "*.eml"), (Files{"m1.eml"}));
    }
}

}  // namespace
