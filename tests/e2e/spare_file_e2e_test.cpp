// Rewrites of the work folder's files through the workers' spare files, cut
// short by a kill.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mailserver/mailserver.h"
#include "support/installation.h"
#include "text/format.h"

namespace {

// A rewrite goes through the worker's spare file: the new text is written
// into the spare, the note is written, and the two files swap names. A kill
// at each of those steps leaves every pair whole; start-up removes what is
// left under the spares' names, which is never handed back.
TEST(InterruptedE2E, ASwapCutShortAtAnyStepLosesNothingAndNoSpareIsHandedBack) {
    Installation inst;
    // Alice's mail gets a footer.
    // One worker: its spares are reused from pair to pair, over old texts
    // longer and shorter than the new ones.
    inst.WriteProductFile("Brellum.CFG", "AUTOREVIEW ON\r\nTHREADS 1\r\n");
    inst.WriteProductFile("alice.txt", "alice@example.net\r\n");
    inst.WriteProductFile("global.CFG", "FOOT fromfile " + inst.productDir() + "/alice.txt x 1 0\r\n");
    inst.WriteProductFile("$default$.junkmail", "FOOT FOOTER Scanned.\r\n");
    const std::string env = Installation::Envelope("Written", "alice@example.net", "bob@example.com");
    // Longer than the envelope: a spare that held it is cut after the new text.
    const std::string body = std::string(200, 'b') + "\r\n";
    const std::string original =
        "From: <alice@example.net>\r\nSubject: Hello\r\nContent-Type: text/plain\r\n\r\n" + body;
    const std::string rewritten =
        "From: <alice@example.net>\r\nSubject: Hello\r\nContent-Type: text/plain\r\nX-Brellum-RefID: \r\n\r\n" + body +
        "\r\n\r\n---\r\nScanned.\r\n";
    const std::string note = FormatString(
        "%llu %016llx\n", static_cast<unsigned long long>(rewritten.size()),
        static_cast<unsigned long long>(ContinueChecksum(kChecksumStart, rewritten.data(), rewritten.size())));
    const std::string work = "spool/proc/work/";
    struct Step {
        const char* pair;
        const char* spare;        // what the kill left under a spare's name
        std::string spareText;
        std::string data;         // the data file as the kill left it
        bool noted;               // the note was written
    } steps[] = {
        {"half", "brellum-spare-0.tmp", rewritten.substr(0, 30), original, false},
        {"whole", "brellum-spare-1.tmp", rewritten, original, false},
        {"noted", "brellum-spare-2.tmp", rewritten, original, true},
        {"swapped", "brellum-spare-3.tmp", original, rewritten, true},
        {"envelope", "brellum-spare-4.tmp", env + "brellumWt: 1\r\n", original, false},
        {"note", "brellum-spare-5.note", note, original, false},
        {"move", "brellum-spare-7.move", "spool/spam/move.eml\nspool/spam/move.hdr\n", original, false},
        {"envspare", "brellum-spare-8.env", env + "brellumWt: 1\r\n", original, false},
    };
    for (const Step& s : steps) {
        inst.WriteFile(work + s.pair + ".eml", s.data);
        inst.WriteFile(work + s.pair + ".hdr", env);
        inst.WriteFile(work + s.spare, s.spareText);
        if (s.noted) inst.WriteFile(work + s.pair + ".eml.altered", note);
    }
#ifndef _WIN32
    // A link standing at a spare's name is removed, never written through.
    inst.WriteFile("outside.txt", "keep");
    std::filesystem::create_symlink(inst.root() + "/outside.txt", inst.proc() + "/work/brellum-spare-6.tmp");
#endif

    RunResult r = inst.Run();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.pair);
        EXPECT_EQ(inst.ReadFile(inst.spool() + "/x" + s.pair + ".eml"), rewritten);
        const std::string handed = inst.ReadFile(inst.spool() + "/x" + s.pair + ".hdr");
        ASSERT_EQ(handed.substr(0, env.size()), env);
        // One weight line and nothing after it.
        const std::string tail = handed.substr(env.size());
        EXPECT_EQ(tail.rfind("brellumWt: ", 0), 0u) << handed;
        EXPECT_EQ(tail.find("\r\n"), tail.size() - 2) << handed;
    }
    for (const char* folder : {"", "/proc", "/proc/review", "/proc/error"})
        for (const std::string& name : inst.FilesIn(inst.spool() + folder))
            EXPECT_EQ(name.find("brellum-spare"), std::string::npos) << folder << "/" << name;
    EXPECT_TRUE(inst.FilesIn(inst.proc() + "/work").empty());
#ifndef _WIN32
    EXPECT_EQ(inst.ReadFile(inst.root() + "/outside.txt"), "keep");
#endif
}

}  // namespace
