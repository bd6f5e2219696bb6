// A complete installation in a temporary folder, for end-to-end runs of
// brellumproc: settings store, program folder with the product folder, the
// mail server's configuration files and a spool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/programs.h"
#include "support/temp_dir.h"

struct RunResult {
    int exitCode = -1;
    std::string output;  // standard output and standard error
};

// The mail server's DNS server is a closed loopback port: a test that
// needs DNS starts its own server and names it in global.CFG.
class Installation {
public:
    struct Options {
        std::string spoolName = "spool";  // below the root
        bool secondDomainListFormat = false;
        bool writeMailConfig = true;
        bool withSpoolPath = true;
        bool registerService = true;
    };
    Installation();
    explicit Installation(const Options& options);

    const std::string& root() const { return dir_.path(); }
    std::string registry() const { return dir_.Join("registry"); }
    std::string programDir() const { return dir_.Join("bin"); }
    std::string productDir() const { return dir_.Join("bin/Brellum"); }
    std::string spool() const { return spool_; }
    std::string proc() const { return spool_ + "/proc"; }
    std::string mailConfigPath() const { return dir_.Join("sm/mailConfig.xml"); }

    // Writes a file below the product folder (Brellum.CFG, global.CFG ...).
    void WriteProductFile(std::string_view name, std::string_view content) const;
    void WriteFile(std::string_view relative, std::string_view content) const { dir_.Write(relative, content); }
    std::string ReadFile(std::string_view path) const;

    // A plain message from `sender` to `recipients`, with CR LF line ends.
    static std::string Message(std::string_view sender, std::string_view recipient, std::string_view subject,
                               std::string_view remoteIp = "192.0.2.10");
    static std::string Envelope(std::string_view state, std::string_view sender, std::string_view recipients,
                                std::string_view extraLines = "helo: client.example.net\r\n");
    // Drops a pair into spool/proc (the envelope only when envelope is not null).
    void DropPair(std::string_view name, std::string_view data, const std::string* envelope) const;
    void DropPair(std::string_view name, std::string_view data, const std::string& envelope) const {
        DropPair(name, data, &envelope);
    }

    // Runs brellumproc with the given arguments and BRELLUM_REGISTRY set.
    RunResult Run(const std::vector<std::string>& args = {"-once"}) const;
    // Starts brellumproc in the background; returns its process id.
    int Start() const;

    // Where the files of a pair are now.
    std::vector<std::string> FilesIn(std::string_view folder, std::string_view pattern = "*") const;
    // Today's default junk-mail and virus logs.
    std::string JunkLog() const;
    std::string VirusLog() const;

private:
    TempDir dir_;
    std::string spool_;
};
