// The service killed at random moments while it rewrites messages: after a
// restart with AUTOREVIEW ON every pair is handed back whole, none is lost,
// none is half-written, and none is in two places.
#include <gtest/gtest.h>


#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/installation.h"
#include "platform/clock.h"

namespace {

constexpr int kMessages = 500;
const char kFooter[] = "Filtered by the crash test";

std::string Name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "c%03d", i);
    return buf;
}

std::string Body(int i) {
    std::string body = "Body " + std::to_string(i) + "\r\n";
    for (int line = 0; line < 60; ++line) body += "Line " + std::to_string(line) + " of message " + std::to_string(i) + "\r\n";
    return body;
}

std::string Head(int i) {
    return "From: <seller@spam.test>\r\nTo: <bob@example.com>\r\nSubject: Offer " + std::to_string(i) +
           "\r\nContent-Type: text/plain\r\n";
}

std::string Envelope() { return "Written\r\nseller@spam.test\r\nbob@example.com\r\n"; }

int CountIn(const Installation& inst, const std::string& folder, const char* pattern) {
    return static_cast<int>(inst.FilesIn(folder, pattern).size());
}

TEST(ActionsCrash, KilledAtRandomMomentsNoPairIsLostOrHalfWritten) {
    Installation inst;
    inst.WriteProductFile("spammers.txt", "@spam.test\r\n");
    const std::string list = inst.productDir() + "/spammers.txt";
    inst.WriteProductFile("global.CFG", "SPAMMER fromfile " + list + " x 5 0\r\nSPAMMER2 fromfile " + list +
                                            " x 0 0\r\nSPAMMER SUBJECT [SPAM]\r\nSPAMMER2 FOOTER " + kFooter + "\r\n");
    inst.WriteProductFile("$default$.junkmail", "SPAMMER SUBJECT [SPAM]\r\nSPAMMER2 FOOTER " + std::string(kFooter) + "\r\n");
    inst.WriteProductFile("Brellum.CFG", "AUTOREVIEW ON\r\nWAITFORMAIL 100\r\n");
    for (int i = 0; i < kMessages; ++i) inst.DropPair(Name(i), Head(i) + "\r\n" + Body(i), Envelope());

    const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay(5, 200);
    for (int round = 0; round < 12; ++round) {
        const int pid = inst.Start();
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
        StopBackground(pid, StopHow::Kill, 5000);
    }

    // The last start runs until every pair is back in the spool.
    const int pid = inst.Start();
    ASSERT_GT(pid, 0);
    // Generous: a loaded 2-core machine under the sanitizers is slow, and the
    // loop ends as soon as every pair is back.
    const std::int64_t deadline = TickMs() + 120000;
    while (TickMs() < deadline && CountIn(inst, inst.spool(), "x*.hdr") < kMessages)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Its exit code is not the point here (it may not have set up its stop
    // handler yet when the earlier runs left nothing to do).
    StopBackground(pid, StopHow::Stop, 20000);
    // A stop that came before that start-up was done leaves what the last
    // kill left beside the pairs (the workers' spare files); the next
    // start-up removes it, as this one-pass run shows.
    ASSERT_EQ(inst.Run().exitCode, 0);

    for (const std::string& folder : {inst.proc(), inst.proc() + "/work", inst.proc() + "/review",
                                      inst.proc() + "/error", inst.spool() + "/spam"}) {
        EXPECT_EQ(CountIn(inst, folder, "*.eml"), 0) << folder;
        EXPECT_EQ(CountIn(inst, folder, "*.hdr"), 0) << folder;
    }
    // Nothing half-written is left over either.
    EXPECT_EQ(CountIn(inst, inst.proc() + "/work", "*"), 0);
    EXPECT_EQ(CountIn(inst, inst.spool(), "x*.eml"), kMessages);
    EXPECT_EQ(CountIn(inst, inst.spool(), "x*.hdr"), kMessages);
    int checked = 0;
    for (int i = 0; i < kMessages; ++i) {
        const std::string base = inst.spool() + "/x" + Name(i);
        const std::string data = inst.ReadFile(base + ".eml");
        const std::string env = inst.ReadFile(base + ".hdr");
        // A message rewritten before a kill and again after it carries the
        // footer twice; it is never cut short.
        std::string head = Head(i);
        head.replace(head.find("Subject: ") + 9, 0, "[SPAM]");
        const bool whole = data.rfind(head, 0) == 0 && data.find("\r\n\r\n" + Body(i)) != std::string::npos &&
                           data.size() >= sizeof kFooter && data.substr(data.size() - (sizeof kFooter + 1)) ==
                                                                   std::string(kFooter) + "\r\n";
        EXPECT_TRUE(whole) << Name(i) << ":\n" << data;
        // One weight line, however often the message came round.
        const bool envWhole = env == Envelope() + "brellumWt: 5\r\n";
        EXPECT_TRUE(envWhole) << Name(i) << ":\n" << env;
        if (whole && envWhole) ++checked;
    }
    EXPECT_EQ(checked, kMessages);
}

}  // namespace
