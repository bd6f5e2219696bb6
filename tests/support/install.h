// A complete installation in a temporary folder, for unit and end-to-end
// tests: the settings store, the program and product folders, the mail
// server's configuration and domain lists, and a spool with proc/.
//
//   <root>/registry                       settings store (BRELLUM_REGISTRY)
//   <root>/bin/brellumproc                the service's image path
//   <root>/bin/Brellum/                   product folder (logs/ below it)
//   <root>/mailserver/mailConfig.xml      the mail server's configuration
//   <root>/mailserver/domainlist.xml      local domains and aliases
//   <root>/mailserver/domainForwarding.xml
//   <root>/spool/proc/                    where pairs are dropped
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

struct MessageContext;

struct InstallOptions {
    // 1: the list with <DomainList> on its second line; 0: the other format.
    int domainListFormat = 1;
    std::vector<std::string> domains = {"example.com"};
    // Alias domain, target domain.
    std::vector<std::pair<std::string, std::string>> aliases;
    std::vector<std::string> forwardedDomains;
    std::string hostName = "mail.example.com";
    std::string dnsServer = "127.0.0.1";
    // Leave the <spoolPath> tag out of mailConfig.xml.
    bool omitSpoolPath = false;
    // Leave domainlist.xml out.
    bool omitDomainList = false;
};

class TestInstall {
public:
    explicit TestInstall(const InstallOptions& options = InstallOptions());

    const std::string& root() const { return dir_.path(); }
    const TempDir& dir() const { return dir_; }
    std::string registryPath() const;
    std::string imagePath() const;     // <root>/bin/brellumproc
    std::string installDir() const;    // <root>/bin
    std::string productDir() const;    // <root>/bin/Brellum
    std::string mailServerDir() const; // <root>/mailserver
    std::string mailConfigPath() const;
    std::string spoolDir() const;      // <root>/spool
    std::string procDir() const;       // <root>/spool/proc
    std::string workDir() const;       // <root>/spool/proc/work
    std::string errorDir() const;      // <root>/spool/proc/error

    // Removes the settings store (its file, or its keys in the registry).
    void DeleteSettingsStore() const;
    // Rewrites the mail server's files.
    void WriteMailConfig(const InstallOptions& options) const;
    void WriteDomainList(int format, const std::vector<std::string>& domains,
                         const std::vector<std::pair<std::string, std::string>>& aliases) const;
    void WriteForwardingList(const std::vector<std::string>& domains) const;
    // Writes a file into the product folder; returns its path.
    std::string WriteProductFile(std::string_view name, std::string_view content) const;

    // Drops a pair "<name>.hdr" / "<name>.eml" into spool/proc (or into any
    // folder); returns the data file's path.
    std::string DropPair(std::string_view name, std::string_view envelope, std::string_view data) const;
    std::string DropPairIn(std::string_view folder, std::string_view name, std::string_view envelope,
                           std::string_view data) const;

    // For unit tests in this process: points BRELLUM_REGISTRY at the store,
    // resets Globals() and fills it as the poller's start-up does (install
    // folder, mail-server configuration, proc/work/review/error folders, log
    // paths in the product folder's logs/). Returns LoadMailServerConfig's
    // result.
    int UseInThisProcess() const;
    // Sets a context up to log everything into the product folder's logs.
    void PrepareContext(MessageContext& ctx) const;
    // Everything the context logged so far (the junk-mail buffer is written
    // out first), all logs together.
    std::string LogText(MessageContext& ctx) const;

private:
    TempDir dir_;
};

// An envelope as the mail server writes it: state, sender, recipients and
// any fact lines, each ended by CR LF.
std::string MakeEnvelope(std::string_view sender, std::string_view recipients,
                         const std::vector<std::string>& facts = {}, std::string_view state = "Written");
// A small data file whose first Received line carries the client's address.
std::string MakeMessage(std::string_view clientIp, std::string_view from = "Sender <sender@remote.test>",
                        std::string_view subject = "Hello", std::string_view body = "Body text.\r\n");
