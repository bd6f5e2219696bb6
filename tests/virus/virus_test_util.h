// Shared pieces of the virus engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "text/text.h"
#include "virus/virus.h"

// The generator's sequence is fixed by the C++ standard, so the same seed gives the same bytes on
// each run and a failure can be repeated.
inline std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// Puts a CR before each LF without looking at what precedes it. Text should come with bare LF:
// "a\nb" becomes "a\r\nb", but an existing "\r\n" turns into "\r\r\n".
inline std::string CrLf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

class VirusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset has to come first, since it would wipe the install folder and log path set
        // below.
        ResetGlobals();
        Globals().installDir = tmp.path();
        CreateFolders(tmp.Join("Brellum"));
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        Globals().junkLogPath = tmp.Join("junk.log");
        ctx->junkLogLevel = 100;
    }
    // The globals outlive the fixture, so settings made by one test would otherwise reach the next
    // one in the same process.
    void TearDown() override { ResetGlobals(); }

    // Reads the file anew on each call, so it shows what has been logged up to that moment.
    std::string Log() {
        std::string s;
        ReadWholeFile(tmp.Join("vir.log"), s);
        return s;
    }
    bool Logged(std::string_view text) { return Log().find(text) != std::string::npos; }

    // Writes the message as a data file and scans it, keeping the work folder.
    int Scan(std::string_view message, std::string_view name = "D1234.eml") {
        dataPath = tmp.Write(std::string("spool/") + std::string(name), message);
        ctx->dataPath = dataPath;
        // Copied on each scan, so the choice also holds after a test has replaced ctx.
        ctx->keepWorkFolder = keepWork;
        return ScanMessageForViruses(*ctx, dataPath);
    }
    // Fits only Scan's default name D1234.eml, whose stem names the folder.
    std::string WorkDir() const { return tmp.Join("spool/D1234.vir"); }

    // Contents of the extracted file of a part record ("" when missing).
    std::string PartFile(int i) {
        std::string s;
        ReadWholeFile(ctx->virusTables->parts[i].tempPath.view(), s);
        return s;
    }
    // Every extracted file's contents, in part-record order.
    std::vector<std::string> Extracted() {
        std::vector<std::string> out;
        // The record at attachmentCount itself is looked at too; the second condition keeps the
        // index inside the array.
        for (int i = 0; i <= ctx->attachmentCount && i < kMaxPartRecords; ++i) {
            const PartRecord& p = ctx->virusTables->parts[i];
            // Records without an existing file are left out, so positions in the result need not
            // match record numbers.
            if (p.tempPath.empty() || !FileExists(p.tempPath.view())) continue;
            std::string s;
            ReadWholeFile(p.tempPath.view(), s);
            out.push_back(s);
        }
        return out;
    }

    TempDir tmp;
    // Held by pointer so that a test can swap in a fresh context between cases; the log path and
    // level must then be set again.
    std::unique_ptr<MessageContext> ctx = std::make_unique<MessageContext>();
    std::string dataPath;
    int keepWork = 1;
};
