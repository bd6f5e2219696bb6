/*
 * Lays out a mail server installation with its spool under one temporary folder and can point the
 * running process at it. The constructor writes the folders, a stub program, the settings store
 * and the XML files, and the path methods derive every location from dir_, so writers and readers
 * agree. UseInThisProcess then loads that configuration into the process-wide settings. After that
 * a test drops message pairs into the proc folder and reads the outcome back through LogText.
 * MakeEnvelope and MakeMessage produce the texts for such pairs.
 */
#include "support/install.h"

#include <cstdlib>
#include <stdexcept>

#include "mailserver/mailserver.h"
#include "platform/fs.h"
#include "platform/settings_store.h"
#include "platform/system.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"

namespace {
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Brellumproc";
}

TestInstall::TestInstall(const InstallOptions& options) {
    CreateFolders(JoinPath(productDir(), "logs"));
    CreateFolders(procDir());
    dir_.Write("bin/brellumproc", "#!/bin/sh\n");
    SettingsStore store(registryPath());
    // These two values are the way in: one leads to the program, the other to mailConfig.xml.
    // Without them the rest of the tree could not be found from the store, so a failed write
    // throws.
    if (!store.WriteValue(kServiceKey, "ImagePath", imagePath()) ||
        !store.WriteValue(kMailServerKey, kMailConfigValue, mailConfigPath()))
        throw std::runtime_error("cannot write the settings store");
    WriteMailConfig(options);
    // With omitDomainList set, domainlist.xml is not written at all, which differs from a list
    // with no domains in it.
    if (!options.omitDomainList) WriteDomainList(options.domainListFormat, options.domains, options.aliases);
    WriteForwardingList(options.forwardedDomains);
}

std::string TestInstall::registryPath() const { return dir_.Join("registry"); }
std::string TestInstall::imagePath() const { return JoinPath(installDir(), "brellumproc"); }
std::string TestInstall::installDir() const { return dir_.Join("bin"); }
std::string TestInstall::productDir() const { return JoinPath(installDir(), kProductFolder); }
std::string TestInstall::mailServerDir() const { return dir_.Join("mailserver"); }
std::string TestInstall::mailConfigPath() const { return JoinPath(mailServerDir(), "mailConfig.xml"); }
std::string TestInstall::spoolDir() const { return dir_.Join("spool"); }
std::string TestInstall::procDir() const { return JoinPath(spoolDir(), "proc"); }
std::string TestInstall::workDir() const { return JoinPath(procDir(), "work"); }
std::string TestInstall::errorDir() const { return JoinPath(procDir(), "error"); }

void TestInstall::DeleteSettingsStore() const {
    SettingsStore store(registryPath());
    store.DeleteKey(kServiceKey);
    store.DeleteKey(kMailServerKey);
    DeleteFile(registryPath());
}

// Values are inserted as given, without XML escaping, so options must not hold characters such as
// an ampersand or angle brackets.
void TestInstall::WriteMailConfig(const InstallOptions& o) const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<MailConfig>\r\n";
    xml += "  <hostName>" + o.hostName + "</hostName>\r\n";
    xml += "  <dns1>" + o.dnsServer + "</dns1>\r\n";
    xml += "  <runExecutableOnSpoolMessages>True</runExecutableOnSpoolMessages>\r\n";
    xml += "  <spoolExecutableCmdLine>" + imagePath() + "</spoolExecutableCmdLine>\r\n";
    xml += "  <rootMailPath>" + dir_.Join("mail") + "</rootMailPath>\r\n";
    // The path is written with a trailing separator, while spoolDir() has none; code comparing the
    // two must allow for that.
    if (!o.omitSpoolPath) xml += "  <spoolPath>" + spoolDir() + kPathSeparator + "</spoolPath>\r\n";
    xml += "  <logPath>" + dir_.Join("mail/logs") + "</logPath>\r\n";
    xml += "</MailConfig>\r\n";
    dir_.Write("mailserver/mailConfig.xml", xml);
}

// Format 1 puts names in plain attributes; any other number selects the second layout, with
// prefixed attributes for domains and child elements for aliases. In both, aliases come before
// domains, and a domain "a.test" gets the directory mail/Domains/a.test under the temporary
// folder.
void TestInstall::WriteDomainList(int format, const std::vector<std::string>& domains,
                                  const std::vector<std::pair<std::string, std::string>>& aliases) const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    std::string folder = dir_.Join("mail/Domains/");
    if (format == 1) {
        xml += "<DomainList>\r\n";
        for (const auto& [alias, target] : aliases)
            xml += "  <DomainAlias name=\"" + alias + "\" domain=\"" + target + "\" />\r\n";
        for (const std::string& d : domains)
            xml += "  <Domain name=\"" + d + "\" directory=\"" + folder + d + "\" />\r\n";
        xml += "</DomainList>\r\n";
    } else {
        xml += "<ArrayOfDomain xmlns:d2p1=\"urn:domains\">\r\n";
        for (const auto& [alias, target] : aliases)
            xml += "  <DomainAlias>\r\n    <name>" + alias + "</name>\r\n    <domain>" + target +
                   "</domain>\r\n  </DomainAlias>\r\n";
        for (const std::string& d : domains)
            xml += "  <Domain d2p1:name=\"" + d + "\" d2p1:directory=\"" + folder + d + "\" />\r\n";
        xml += "</ArrayOfDomain>\r\n";
    }
    dir_.Write("mailserver/domainlist.xml", xml);
}

// An empty list still produces the file, with a root element and no entries.
void TestInstall::WriteForwardingList(const std::vector<std::string>& domains) const {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<DomainForwarding>\r\n";
    for (const std::string& d : domains) xml += "  <domain>" + d + "</domain>\r\n";
    xml += "</DomainForwarding>\r\n";
    dir_.Write("mailserver/domainForwarding.xml", xml);
}

std::string TestInstall::WriteProductFile(std::string_view name, std::string_view content) const {
    return dir_.Write(std::string("bin/") + kProductFolder + "/" + std::string(name), content);
}

std::string TestInstall::DropPair(std::string_view name, std::string_view envelope, std::string_view data) const {
    return DropPairIn(procDir(), name, envelope, data);
}

// The name comes without an extension: "m1" becomes m1.eml and m1.hdr in the folder, which is
// created when needed. Returns the path of the .eml file, and throws if either write fails.
std::string TestInstall::DropPairIn(std::string_view folder, std::string_view name, std::string_view envelope,
                                    std::string_view data) const {
    CreateFolders(folder);
    std::string base = JoinPath(folder, name);
    // The data file first: the mail server's envelope marks a complete pair.
    if (!WriteFileAtomic(base + ".eml", data) || !WriteFileAtomic(base + ".hdr", envelope))
        throw std::runtime_error("cannot drop pair " + base);
    return base + ".eml";
}

// Returns 1 on success and 0 when the configuration cannot be loaded. The environment variable is
// set before the globals are reset and the configuration is loaded, so both run with this
// installation's store already named. The settings are shared by the whole process, so a later
// call from another TestInstall replaces them.
int TestInstall::UseInThisProcess() const {
    SetEnvironment("BRELLUM_REGISTRY", registryPath());
    ResetGlobals();
    GlobalSettings& g = Globals();
    g.installDir = installDir();
    std::string logs = JoinPath(productDir(), "logs");
    g.junkLogPath = JoinPath(logs, "junk.log");
    g.hijackLogPath = JoinPath(logs, "hijack.log");
    g.hijackLogLevel = 100;
    g.confirmLogPath = JoinPath(logs, "confirm.log");
    g.consolePath = JoinPath(productDir(), "console.txt");
    MessageContext* ctx = new MessageContext();
    PrepareContext(*ctx);
    int ok = LoadMailServerConfig(*ctx);
    // Flushed before the context is deleted and before the result is checked, so a failed load
    // passes through the flush too.
    FlushJunkLog(*ctx);
    delete ctx;
    if (!ok) return 0;
    // This method does not set procDir itself, so these paths can be derived only after the load
    // has succeeded.
    g.workDir = JoinPath(g.procDir.view(), "work");
    g.reviewDir = JoinPath(g.procDir.view(), "review");
    g.errorDir = JoinPath(g.procDir.view(), "error");
    CreateFolders(g.workDir.view());
    CreateFolders(g.errorDir.view());
    return 1;
}

// The virus log's path belongs to the context, unlike the junk and hijack paths in the globals, so
// each context a test makes needs this call for its virus log to land where LogText looks.
void TestInstall::PrepareContext(MessageContext& ctx) const {
    ctx.junkLogLevel = 100;
    ctx.virusLogLevel = 100;
    ctx.virusLogPath = JoinPath(JoinPath(productDir(), "logs"), "virus.log");
}

// Flushes the given context first, then joins the logs file by file: junk, virus, hijack. The
// order of the text is therefore not the order of events, and confirm.log is not included.
std::string TestInstall::LogText(MessageContext& ctx) const {
    FlushJunkLog(ctx);
    std::string all;
    for (const char* name : {"junk.log", "virus.log", "hijack.log"}) {
        std::string text;
        ReadWholeFile(JoinPath(JoinPath(productDir(), "logs"), name), text);
        all += text;
    }
    return all;
}

// One item per line, each ended by CRLF, in fixed order: state, sender, recipients, then the
// facts. Two facts thus give five lines.
std::string MakeEnvelope(std::string_view sender, std::string_view recipients, const std::vector<std::string>& facts,
                         std::string_view state) {
    std::string e = std::string(state) + "\r\n" + std::string(sender) + "\r\n" + std::string(recipients) + "\r\n";
    for (const std::string& f : facts) e += f + "\r\n";
    return e;
}

std::string MakeMessage(std::string_view clientIp, std::string_view from, std::string_view subject,
                        std::string_view body) {
    std::string m = "Received: from client.remote.test ([" + std::string(clientIp) +
                    "]) by mail.example.com with SMTP;\r\n   Mon, 2 Mar 2026 10:00:00 +0100\r\n";
    m += "Received: from inner ([10.9.9.9]) by client.remote.test id ABC123; Mon, 2 Mar 2026 09:59:00 +0100\r\n";
    m += "From: " + std::string(from) + "\r\n";
    m += "To: user@example.com\r\n";
    m += "Subject: " + std::string(subject) + "\r\n";
    m += "Message-ID: <1234@remote.test>\r\n";
    // The second CRLF is the empty line that ends the headers; the body follows unchanged, with no
    // line end added.
    m += "Date: Mon, 2 Mar 2026 09:59:00 +0100\r\n\r\n";
    m += std::string(body);
    return m;
}
