// Filter-file throughput: one filter file of 500 regular-expression body
// rules over 1000 realistic messages, with the shared cache of compiled
// expressions and without it. Prints messages per second on one core.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "junkmail/junkmail.h"
#include "junkmail/test_families.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "text/text.h"

namespace {

const char* const kWords[] = {"meeting", "invoice", "project", "schedule", "discount", "offer",  "report",
                              "update",  "account", "payment", "shipping", "order",    "review", "customer",
                              "free",    "limited", "today",   "please",   "attached", "regards"};

std::string Sentence(std::mt19937& rng, int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
        if (i) s += ' ';
        s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    }
    return s + ".";
}

// Packs three bytes into 24 bits and writes them as four characters of 6 bits, with '=' for those
// that have no input byte behind them. The single byte "M" becomes "TQ==".
std::string Base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
        // A full line is 76 characters plus the line break, 78 in all, so the remainder is 76
        // exactly when a line is full: at sizes 76, 154, 232 and so on. No separate column counter
        // is needed.
        if (out.size() % 78 == 76) out += "\r\n";
    }
    return out;
}

// Plain, HTML and base64 messages of 2 to 20 KB.
std::string Message(std::mt19937& rng, int n) {
    std::string body;
    // Gives 30 to 279 lines, each with 6 to 13 words.
    const int lines = 30 + static_cast<int>(rng() % 250);
    for (int i = 0; i < lines; ++i) body += Sentence(rng, 6 + static_cast<int>(rng() % 8)) + "\r\n";
    std::string headers = "Received: from mx" + std::to_string(n) + ".example.net ([198.51.100." +
                          std::to_string(n % 250) + "]) by mail.example.com\r\n"
                          "From: Sender <s" + std::to_string(n) + "@example.net>\r\nTo: user@example.com\r\n"
                          "Subject: " + Sentence(rng, 5) + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
                          "Message-ID: <" + std::to_string(n) + ".x@example.net>\r\n";
    // The three formats take turns by message number, so each makes up about a third of the set.
    switch (n % 3) {
        case 0:
            return headers + "Content-Type: text/plain\r\n\r\n" + body;
        case 1:
            return headers + "Content-Type: text/html\r\n\r\n<html><body><p>" + body + "</p></body></html>\r\n";
        default:
            return headers + "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\n"
                             "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                   Base64(body) + "\r\n\r\n--b--\r\n";
    }
}

// Returns messages per second and leaves in fired the sum of the test's trigger flags. The clock
// covers setting up each context and parsing the filter line as well as running the rules, in both
// cache modes alike.
double Run(const std::string& filterLine, const std::vector<std::string>& messages, int cache, int& fired) {
    Globals().regexCacheOn = cache;
    // Drops what an earlier run compiled. A run with the cache on therefore pays once for
    // compiling, inside its own time.
    ClearFilterRegexCache();
    fired = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& m : messages) {
        auto ctx = std::make_unique<MessageContext>();
        ctx->junkLogLevel = 0;
        ParseJunkMailLine(*ctx, filterLine);
        // The buffer gets the start of the whole message, body included, cut off at the buffer
        // size.
        const std::size_t n = m.size() < kHeaderBufSize ? m.size() : kHeaderBufSize;
        std::memcpy(ctx->headerBuf, m.data(), n);
        ctx->headerLength = n;
        // Message puts a blank line after the headers in all three formats, so the search finds
        // one. The 4 skips the two line breaks and lands on the first body byte.
        ctx->bodyStart = m.find("\r\n\r\n") + 4;
        RunFilterFiles(*ctx);
        // The filter line is the only one parsed into this new context, so its test sits at index
        // 0.
        fired += ctx->tests[0].triggered;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return static_cast<double>(messages.size()) / seconds;
}

}  // namespace

int main() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "brellum-filter-bench";
    std::filesystem::create_directories(dir);
    // A fixed seed makes the generator repeat the same numbers, so separate runs of the benchmark
    // work on the same messages.
    std::mt19937 rng(42);
    std::string rules;
    for (int i = 0; i < 500; ++i) {
        const char* a = kWords[i % 20];
        const char* b = kWords[(i * 7 + 3) % 20];
        // One rule in fifty can match ordinary text.
        const std::string tail = i % 50 == 0 ? "" : "\\s+x" + std::to_string(i);
        // Rule 1 reads "BODY 1 PCRE invoice\s+shipping\s+(\w+)\s+x1". The word pair repeats after
        // 20 rules, so it is the numbered tail that keeps the other rules distinct. The ten rules
        // without a tail share two patterns, meeting/schedule and shipping/customer.
        rules += "BODY 1 PCRE " + std::string(a) + "\\s+" + b + "\\s+(\\w+)" + tail + "\r\n";
    }
    const std::string path = (dir / "rules.txt").string();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fwrite(rules.data(), 1, rules.size(), f);
    // Closing flushes the buffered text, so the rules are complete on disk before the first run
    // reads them.
    std::fclose(f);
    std::vector<std::string> messages;
    for (int i = 0; i < 1000; ++i) messages.push_back(Message(rng, i));
    const std::string line = NormalizeConfigLine("BODYRULES filter " + path + " x 1 0");

    int firedCached = 0, firedPlain = 0;
    // The count from the warm-up does not matter, since Run sets it back to zero at its start.
    Run(line, std::vector<std::string>(messages.begin(), messages.begin() + 20), 1, firedCached);  // warm-up
    const double cached = Run(line, messages, 1, firedCached);
    const double plain = Run(line, messages, 0, firedPlain);
    std::printf("filter file of 500 PCRE body rules, 1000 messages, one core\n");
    std::printf("  compiled-rule cache on : %8.1f messages/s\n", cached);
    std::printf("  compiled-rule cache off: %8.1f messages/s\n", plain);
    std::printf("  fired: %d / %d\n", firedCached, firedPlain);
    std::filesystem::remove_all(dir);
    // The cache may change the speed but not the verdicts, so differing counts make the program
    // fail.
    return firedCached == firedPlain ? 0 : 1;
}
