// The mail-server integration's limits at their edges: the header bytes kept
// from the data file, the recipients kept from the envelope and the size of
// an envelope that is still edited.
#include <string>

#include "fixture.h"
#include "mailserver/queue_edit.h"
#include "platform/fs.h"
#include "text/limits.h"

namespace {

class MailLimitsTest : public MailTest {};

// A data file of exactly `size` bytes whose last header is "Subject: edge".
std::string DataOfSize(std::size_t size) {
    std::string tail = "\r\nSubject: edge";
    std::string data = "Received: from x ([10.1.2.3]) by y\r\nX-Filler: ";
    data += std::string(size - data.size() - tail.size(), 'f');
    return data + tail;
}

std::string Recipients(int n) {
    std::string line;
    for (int i = 0; i < n; ++i) line += (i ? "," : "") + std::string("u") + std::to_string(i) + "@r.test";
    return line;
}

// An envelope of exactly `size` bytes.
std::string EnvelopeOfSize(std::size_t size) {
    std::string e = MakeEnvelope("s@remote.test", "u@example.com");
    return e + "X-Pad: " + std::string(size - e.size() - 9, 'p') + "\r\n";
}

TEST_F(MailLimitsTest, EachLimitAtItsEdge) {
    struct Case {
        const char* what;
        std::string envelope;
        std::string data;
        bool over;
    } cases[] = {
        {"header bytes at", MakeEnvelope("s@remote.test", "u@example.com"), DataOfSize(kHeaderBufSize), false},
        {"header bytes over", MakeEnvelope("s@remote.test", "u@example.com"), DataOfSize(kHeaderBufSize + 1), true},
        {"recipients at", MakeEnvelope("s@remote.test", Recipients(kMaxCountedRecips)), MakeMessage("10.1.2.3"), false},
        {"recipients over", MakeEnvelope("s@remote.test", Recipients(kMaxCountedRecips + 1)), MakeMessage("10.1.2.3"),
         true},
        {"envelope size at", EnvelopeOfSize(kQueueFileReadLimit), MakeMessage("10.1.2.3"), false},
        {"envelope size over", EnvelopeOfSize(kQueueFileReadLimit + 1), MakeMessage("10.1.2.3"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctx = std::make_unique<MessageContext>();
        install.PrepareContext(*ctx);
        Claim(c.envelope, c.data, "m" + std::to_string(&c - cases));
        ASSERT_EQ(GetEnvelope(*ctx), 1);
        GetHeaders(*ctx);
        std::string what = c.what;
        if (what.starts_with("header")) {
            // The header scans see the data file's first bytes only.
            EXPECT_EQ(ctx->subject, c.over ? "edg" : "edge");
            EXPECT_EQ(ctx->dataFileSize, static_cast<std::int64_t>(c.data.size()));
        } else if (what.starts_with("recipients")) {
            EXPECT_EQ(ctx->recipCount, kMaxCountedRecips);
            EXPECT_EQ(Logs().find("recipients; only 99 are kept") != std::string::npos, c.over);
        } else {
            ctx->totalWeight = 3;
            AddWeightLine(*ctx);
            std::string after;
            ReadWholeFile(ctx->envelopePath.view(), after);
            EXPECT_EQ(after, c.over ? c.envelope : c.envelope + "brellumWt: 3\r\n");
            EXPECT_EQ(Logs().find("; too big [" + std::to_string(c.envelope.size()) + "]") != std::string::npos,
                      c.over);
        }
    }
}

}  // namespace
