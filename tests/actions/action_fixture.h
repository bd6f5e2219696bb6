// A test installation with one message pair in the work folder, its paths
// set as the pipeline sets them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mailserver/mailserver.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "support/install.h"

class ActionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(inst.UseInThisProcess(), 1);
        ctx = std::make_unique<MessageContext>();
        inst.PrepareContext(*ctx);
    }
    // Puts a pair into the work folder and reads its envelope and headers.
    void Drop(const std::string& envelope, const std::string& data, const std::string& name = "m1") {
        std::string path = inst.DropPairIn(inst.workDir(), name, envelope, data);
        ASSERT_EQ(SetMessagePaths(*ctx, path), 1);
        ASSERT_EQ(GetEnvelope(*ctx), 1);
        GetHeaders(*ctx);
        GetRemoteIp(*ctx);
    }
    std::string Read(const std::string& path) const {
        std::string s;
        ReadWholeFile(path, s);
        return s;
    }
    std::string Data() const { return Read(ctx->dataPath.str()); }
    std::string Envelope() const { return Read(ctx->envelopePath.str()); }
    std::string Log() { return inst.LogText(*ctx); }
    bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }

    TestInstall inst;
    std::unique_ptr<MessageContext> ctx;
};
