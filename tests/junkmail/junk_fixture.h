// A message context with a junk-mail log in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "junkmail/junkmail.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "support/temp_dir.h"
#include "text/text.h"

// Gives each test its own folder, fresh globals and a new context. The folder is declared before
// the context and so outlives it when the members are destroyed in reverse order.
class JunkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The resets come first, because the paths set below are themselves part of the globals.
        ResetGlobals();
        ResetJunkMailLookupSettings();
        Globals().installDir = dir.path();
        CreateFolders(dir.Join("Brellum"));
        Globals().junkLogPath = dir.Join("junk.log");
        ctx = std::make_unique<MessageContext>();
        ctx->messageName = "M1";
        // 100 is the DEBUG level, so messages that tests look for are not filtered out.
        ctx->junkLogLevel = 100;
    }
    std::string Log() {
        // Lines wait in the context until flushed; without this the file could lack the latest
        // ones.
        FlushJunkLog(*ctx);
        return dir.Read("junk.log");
    }
    bool Logged(std::string_view text) { return Log().find(text) != std::string::npos; }
    // Feeds global.CFG lines as the reader does.
    void Config(std::initializer_list<const char*> lines) {
        for (const char* l : lines) ParseJunkMailLine(*ctx, NormalizeConfigLine(l));
        // Publishing comes after the last line, so the process-wide switches change together.
        PublishJunkProcessFlags(ctx->junkFlags);
    }
    TestDefinition& Test(const char* name) {
        int i = FindTestByName(*ctx, name);
        EXPECT_GE(i, 0) << name;
        // A missing name has already failed the check above; falling back to slot 0 avoids a
        // negative index. The reference points into the table, so fetch it again after parsing
        // lines that may make the table grow.
        return ctx->tests[static_cast<std::size_t>(i < 0 ? 0 : i)];
    }
    TempDir dir;
    std::unique_ptr<MessageContext> ctx;
};
