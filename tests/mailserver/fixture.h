// A test installation with one pair in the work folder.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mailserver/mailserver.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "support/install.h"

class MailTest : public ::testing::Test {
protected:
    explicit MailTest(const InstallOptions& options = InstallOptions()) : install(options) {}

    void SetUp() override {
        ASSERT_EQ(install.UseInThisProcess(), 1);
        ctx = std::make_unique<MessageContext>();
        install.PrepareContext(*ctx);
    }
    void TearDown() override { ResetGlobals(); }

    // Drops a pair into the work folder and derives the message's paths.
    std::string Claim(const std::string& envelope, const std::string& data, const std::string& name = "m1") {
        std::string path = install.DropPairIn(install.workDir(), name, envelope, data);
        EXPECT_EQ(SetMessagePaths(*ctx, path), 1);
        return path;
    }
    std::string Logs() { return install.LogText(*ctx); }

    TestInstall install;
    std::unique_ptr<MessageContext> ctx;
};
