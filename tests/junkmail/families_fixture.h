// A junk-mail context with a message text loaded as the data-file reader
// leaves it.
#pragma once

#include <cstring>
#include <string>

#include "junkmail/junk_fixture.h"
#include "junkmail/test_families.h"

class FamilyTest : public JunkTest {
protected:
    // The data file's first bytes, with the body after the first empty line.
    void SetMessage(std::string_view text) {
        const std::size_t n = text.size() < kHeaderBufSize ? text.size() : kHeaderBufSize;
        std::memset(ctx->headerBuf, 0, sizeof ctx->headerBuf);
        std::memcpy(ctx->headerBuf, text.data(), n);
        ctx->headerLength = n;
        const std::size_t end = text.find("\r\n\r\n");
        ctx->bodyStart = end == std::string_view::npos ? 0 : end + 4;
    }
    // A fresh message context for the next message (the configuration is
    // read again, as a worker does).
    void NextMessage() {
        FlushJunkLog(*ctx);
        ctx = std::make_unique<MessageContext>();
        ctx->messageName = "M2";
        ctx->junkLogLevel = 100;
    }
};
