// Shared pieces of the virus engine's tests.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "support/temp_dir.h"
#include "text/text.h"
#include "virus/virus.h"

extern char** environ;

// Runs a real tool with its standard input from a file (or /dev/null) and
// returns what it printed; *status gets the exit status.
inline std::string RunTool(const std::vector<std::string>& argv, const std::string& inputPath, const std::string& outPath,
                           int* status = nullptr) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, inputPath.empty() ? "/dev/null" : inputPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int st = -1;
    if (rc == 0) waitpid(pid, &st, 0);
    if (status) *status = (rc == 0 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
    std::string out;
    ReadWholeFile(outPath, out);
    return out;
}

inline bool HaveTool(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (FileExists(std::string(dir) + name)) return true;
    return false;
}

inline std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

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
        ResetGlobals();
        Globals().installDir = tmp.path();
        CreateFolders(tmp.Join("Brellum"));
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        Globals().junkLogPath = tmp.Join("junk.log");
        ctx->junkLogLevel = 100;
    }
    void TearDown() override { ResetGlobals(); }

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
        ctx->keepWorkFolder = keepWork;
        return ScanMessageForViruses(*ctx, dataPath);
    }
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
        for (int i = 0; i <= ctx->attachmentCount && i < kMaxPartRecords; ++i) {
            const PartRecord& p = ctx->virusTables->parts[i];
            if (p.tempPath.empty() || !FileExists(p.tempPath.view())) continue;
            std::string s;
            ReadWholeFile(p.tempPath.view(), s);
            out.push_back(s);
        }
        return out;
    }

    TempDir tmp;
    std::unique_ptr<MessageContext> ctx = std::make_unique<MessageContext>();
    std::string dataPath;
    int keepWork = 1;
};
