// The mail-server integration's limits at their edges: the header bytes kept
// from the data file, the recipients and HELO kept from the envelope,
// the size of an envelope that is still edited and the size an edit may
// make it.
#include <string>

#include "fixture.h"
#include "mailserver/queue_edit.h"
#include "platform/fs.h"
#include "text/format.h"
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

// The COPYTO address that grows an envelope of the read limit's size to
// `shortOfBuffer` bytes under the size of the edit buffer.
std::string CopyFilling(int shortOfBuffer) {
    const std::size_t length = kQueueFileBufferSize - kQueueFileReadLimit - 1 - static_cast<std::size_t>(shortOfBuffer);
    return std::string(length - 10, 'a') + "@x.example";
}

TEST_F(MailLimitsTest, EachLimitAtItsEdge) {
    const std::string helo = "helo: ";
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
        {"helo at", MakeEnvelope("s@remote.test", "u@example.com", {helo + std::string(kEnvelopeHeloLimit, 'h')}),
         MakeMessage("10.1.2.3"), false},
        {"helo over", MakeEnvelope("s@remote.test", "u@example.com", {helo + std::string(kEnvelopeHeloLimit + 1, 'h')}),
         MakeMessage("10.1.2.3"), true},
        {"edited envelope at", EnvelopeOfSize(kQueueFileReadLimit), MakeMessage("10.1.2.3"), false},
        {"edited envelope over", EnvelopeOfSize(kQueueFileReadLimit), MakeMessage("10.1.2.3"), true},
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
        } else if (what.starts_with("helo")) {
            EXPECT_EQ(ctx->helo.str(), std::string(kEnvelopeHeloLimit, 'h'));
            EXPECT_EQ(Logs().find("HELO has been truncated") != std::string::npos, c.over);
        } else if (what.starts_with("edited")) {
            // The largest envelope that is still read, grown by a copy to
            // one byte under the edit buffer, or to its size.
            const std::string copy = CopyFilling(c.over ? 0 : 1);
            FixedText<kAddressWidth> who = "u@example.com";
            EXPECT_EQ(AlterRecip(*ctx, kQueueCopy, &who, copy), c.over ? 0 : 1);
            AlterRecip(*ctx, kQueueSave, nullptr, {});
            std::string after;
            ReadWholeFile(ctx->envelopePath.view(), after);
            EXPECT_EQ(after.size(), c.over ? c.envelope.size() : kQueueFileBufferSize - 1);
            EXPECT_EQ(Logs().find(FormatString(kQueueEditTooBigLog, ctx->envelopePath.c_str(),
                                               static_cast<int>(kQueueFileBufferSize))) != std::string::npos,
                      c.over);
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

// Envelope lines of exactly their limit are whole (the CR of the line end
// is not one of their characters); one character more is cut and logged. A
// cut recipient line loses the address it ends in, a whole one keeps it.
TEST_F(MailLimitsTest, EnvelopeLinesAtTheirLimits) {
    // A recipient line of exactly `length` characters: an address, a filler
    // item (not counted: it has no "@") and the address "last@r.test".
    auto recipLine = [](std::size_t length) {
        const std::string first = "u@r.test,", last = ",last@r.test";
        return first + std::string(length - first.size() - last.size(), 'a') + last;
    };
    const std::string sender = "s@remote.test";
    struct Case {
        const char* what;
        int line;
        std::size_t limit;
        std::string envelope;
        bool cut;
    } cases[] = {
        {"sender at", 2, kEnvelopeSenderLimit,
         MakeEnvelope(sender + std::string(kEnvelopeSenderLimit - sender.size(), 'x'), "u@example.com"), false},
        {"sender over", 2, kEnvelopeSenderLimit,
         MakeEnvelope(sender + std::string(kEnvelopeSenderLimit + 1 - sender.size(), 'x'), "u@example.com"), true},
        {"recipients at", 3, kEnvelopeRecipLimit, MakeEnvelope(sender, recipLine(kEnvelopeRecipLimit)), false},
        {"recipients over", 3, kEnvelopeRecipLimit, MakeEnvelope(sender, recipLine(kEnvelopeRecipLimit + 1)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctx = std::make_unique<MessageContext>();
        install.PrepareContext(*ctx);
        Claim(c.envelope, MakeMessage("10.1.2.3"), "e" + std::to_string(&c - cases));
        ASSERT_EQ(GetEnvelope(*ctx), 1);
        const std::string cutLog = FormatString("Envelope line %d of %s is longer than %d characters", c.line,
                                                ctx->envelopePath.c_str(), static_cast<int>(c.limit));
        EXPECT_EQ(Logs().find(cutLog) != std::string::npos, c.cut) << Logs();
        EXPECT_EQ(ctx->sender.view().substr(0, sender.size()), sender);
        if (c.line == 3) {
            ASSERT_EQ(ctx->recipCount, c.cut ? 1 : 2);
            EXPECT_EQ(ctx->recips[ctx->recipCount - 1].address == "last@r.test", !c.cut);
        }
    }
}

// The envelope's addresses and the header values keep what their fields
// hold: a value of exactly that many characters is whole, a longer one cut.
TEST_F(MailLimitsTest, EnvelopeAndHeaderValuesFitTheirFields) {
    const std::size_t address = kAddressWidth - 1;
    auto addressOf = [](std::size_t length) { return std::string(length - 9, 'a') + "@r.test.x"; };
    auto withMessageId = [](std::string data, const std::string& id) {
        const std::string old = "Message-ID: <1234@remote.test>";
        return data.replace(data.find(old), old.size(), "Message-ID: " + id);
    };
    struct Case {
        const char* what;
        std::string envelope;
        std::string data;
        std::string expected;
    } cases[] = {
        {"sender at", MakeEnvelope(addressOf(address), "u@example.com"), MakeMessage("10.1.2.3"), addressOf(address)},
        {"sender over", MakeEnvelope(addressOf(address + 1), "u@example.com"), MakeMessage("10.1.2.3"),
         addressOf(address + 1).substr(0, address)},
        {"recipient at", MakeEnvelope("s@remote.test", addressOf(address)), MakeMessage("10.1.2.3"), addressOf(address)},
        {"recipient over", MakeEnvelope("s@remote.test", addressOf(address + 1)), MakeMessage("10.1.2.3"),
         addressOf(address + 1).substr(0, address)},
        {"subject at", MakeEnvelope("s@remote.test", "u@example.com"),
         MakeMessage("10.1.2.3", "a@remote.test", std::string(kSubjectReadLimit, 's')), std::string(kSubjectReadLimit, 's')},
        {"subject over", MakeEnvelope("s@remote.test", "u@example.com"),
         MakeMessage("10.1.2.3", "a@remote.test", std::string(kSubjectReadLimit + 1, 's')),
         std::string(kSubjectReadLimit, 's')},
        {"from at", MakeEnvelope("s@remote.test", "u@example.com"),
         MakeMessage("10.1.2.3", std::string(kFromLineLimit - 6, 'f')), std::string(kFromLineLimit - 6, 'f')},
        {"from over", MakeEnvelope("s@remote.test", "u@example.com"),
         MakeMessage("10.1.2.3", std::string(kFromLineLimit - 5, 'f')), std::string(kFromLineLimit - 6, 'f')},
        {"message-id at", MakeEnvelope("s@remote.test", "u@example.com"),
         withMessageId(MakeMessage("10.1.2.3"), std::string(kMessageIdWidth - 1, 'i')), std::string(kMessageIdWidth - 1, 'i')},
        {"message-id over", MakeEnvelope("s@remote.test", "u@example.com"),
         withMessageId(MakeMessage("10.1.2.3"), std::string(kMessageIdWidth, 'i')), std::string(kMessageIdWidth - 1, 'i')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ctx = std::make_unique<MessageContext>();
        install.PrepareContext(*ctx);
        Claim(c.envelope, c.data, "w" + std::to_string(&c - cases));
        ASSERT_EQ(GetEnvelope(*ctx), 1);
        GetHeaders(*ctx);
        const std::string what = c.what;
        const bool over = what.ends_with("over");
        if (what.starts_with("sender")) {
            EXPECT_EQ(ctx->sender.str(), c.expected);
        } else if (what.starts_with("recipient")) {
            ASSERT_EQ(ctx->recipCount, 1);
            EXPECT_EQ(ctx->recips[0].address.str(), c.expected);
        } else if (what.starts_with("subject")) {
            EXPECT_EQ(ctx->subject.str(), c.expected);
        } else if (what.starts_with("from")) {
            EXPECT_EQ(ctx->fromHeader.str(), c.expected);
            EXPECT_EQ(Logs().find(kFromLineCutLog) != std::string::npos, over);
        } else {
            EXPECT_EQ(ctx->messageId.str(), c.expected);
        }
    }
}

}  // namespace
