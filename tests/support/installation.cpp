/*
 * Builds a mail server installation on disk and runs brellumproc against it. The constructor lays
 * out the folders, the settings store and the server's XML files; a test then adds product files,
 * drops pairs and calls Run or Start. Both hand the program the store through BRELLUM_REGISTRY,
 * which ties it to this folder rather than to the machine's own settings. Results are read back
 * from disk: the program's output, the files in a folder, the dated logs.
 */
#include "support/installation.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/settings_store.h"
#include "support/programs.h"
#include "text/format.h"

Installation::Installation() : Installation(Options()) {}

Installation::Installation(const Options& o) {
    // Set first, because the proc folder and the <spoolPath> tag below are both built from it.
    spool_ = dir_.Join(o.spoolName);
    CreateFolders(productDir() + "/logs");
    CreateFolders(spool_ + "/proc");
    // Through the store itself: a text file on POSIX, the registry on Windows.
    SettingsStore store(registry());
    if (o.registerService)
        store.WriteValue("SYSTEM\\CurrentControlSet\\Services\\Brellumproc", "ImagePath",
                         JoinPath(programDir(), "brellumproc"));
    // Written even when writeMailConfig is false: the store then names a file that does not exist,
    // which is how a test gets a missing configuration.
    store.WriteValue("Software\\ComputerizedHorizons", "MailConfigFilePath", mailConfigPath());
    if (o.writeMailConfig) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<mailConfig>\r\n"
                          "  <hostName>mail.example.com</hostName>\r\n  <dns1>127.0.0.1:9</dns1>\r\n"
                          "  <rootMailPath>" + root() + "/sm/Domains</rootMailPath>\r\n";
        // Without the tag the spool folder still exists on disk; only the configuration is silent
        // about it.
        if (o.withSpoolPath) xml += "  <spoolPath>" + spool_ + "</spoolPath>\r\n";
        xml += "  <logPath>" + root() + "/sm/Logs</logPath>\r\n</mailConfig>\r\n";
        dir_.Write("sm/mailConfig.xml", xml);
    }
    // The two formats differ in content too: only the default one below has an alias (example.org
    // for example.com), so a test of aliases must leave secondDomainListFormat off.
    if (o.secondDomainListFormat) {
        dir_.Write("sm/domainlist.xml",
                   "<?xml version=\"1.0\"?>\r\n<ArrayOfDomain xmlns:d2p1=\"x\">\r\n"
                   "  <Domain d2p1:name=\"example.com\" d2p1:directory=\"" + root() + "/sm/Domains/example.com\" />\r\n"
                   "</ArrayOfDomain>\r\n");
    } else {
        dir_.Write("sm/domainlist.xml",
                   "<?xml version=\"1.0\"?>\r\n<DomainList>\r\n"
                   "  <DomainAlias name=\"example.org\" domain=\"example.com\" />\r\n"
                   "  <Domain name=\"example.com\" directory=\"" + root() + "/sm/Domains/example.com\" />\r\n"
                   "</DomainList>\r\n");
    }
}

void Installation::WriteProductFile(std::string_view name, std::string_view content) const {
    dir_.Write(std::string("bin/Brellum/") + std::string(name), content);
}

std::string Installation::ReadFile(std::string_view path) const {
    std::string out;
    // The result of the read is dropped, so a caller cannot learn from here whether the file was
    // there.
    ReadWholeFile(path, out);
    return out;
}

std::string Installation::Message(std::string_view sender, std::string_view recipient, std::string_view subject,
                                  std::string_view remoteIp) {
    std::string m;
    m += "Received: from client.example.net ([" + std::string(remoteIp) +
         "]) by mail.example.com with SMTP; Fri, 18 Dec 2026 12:00:00 +0000\r\n";
    m += "From: <" + std::string(sender) + ">\r\n";
    m += "To: <" + std::string(recipient) + ">\r\n";
    m += "Subject: " + std::string(subject) + "\r\n";
    m += "Date: Fri, 18 Dec 2026 12:00:00 +0000\r\n";
    // The empty line after this header ends the header block; what follows is the body.
    m += "Message-ID: <1234@example.net>\r\n\r\n";
    m += "Hello.\r\n";
    return m;
}

std::string Installation::Envelope(std::string_view state, std::string_view sender, std::string_view recipients,
                                   std::string_view extraLines) {
    // extraLines goes in as it stands, so each of its lines must bring its own CR LF, as the
    // default one does.
    return std::string(state) + "\r\n" + std::string(sender) + "\r\n" + std::string(recipients) + "\r\n" +
           std::string(extraLines);
}

void Installation::DropPair(std::string_view name, std::string_view data, const std::string* envelope) const {
    std::string base(name);
    std::string proc = this->proc();
    // Data file first: once the .hdr exists, its .eml is already in place for a service running in
    // the background. A null envelope leaves the .eml alone in the folder.
    WriteFileAtomic(JoinPath(proc, base + ".eml"), data);
    if (envelope) WriteFileAtomic(JoinPath(proc, base + ".hdr"), *envelope);
}

RunResult Installation::Run(const std::vector<std::string>& args) const {
    RunResult r;
    std::string outPath = dir_.Join("run-output.txt");
    std::vector<std::string> argv = {BRELLUMPROC_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    int exitCode = -1;
    // A program that did not exit by itself gives the untouched result: exit code -1 and no
    // output.
    if (RunProcess(argv, "", {"BRELLUM_REGISTRY=" + registry()}, -1, exitCode, "", outPath) != kRunExited) return r;
    r.exitCode = exitCode;
    ReadWholeFile(outPath, r.output);
    // A Windows console program ends its lines with CR LF.
    std::string lf;
    for (char c : r.output)
        if (c != '\r') lf.push_back(c);
    r.output = lf;
    return r;
}

int Installation::Start() const {
    return StartBackground({BRELLUMPROC_PATH}, {"BRELLUM_REGISTRY=" + registry()}, dir_.Join("service-output.txt"));
}

std::vector<std::string> Installation::FilesIn(std::string_view folder, std::string_view pattern) const {
    return ListFiles(folder, pattern);
}

static std::string DatedLog(const std::string& product, const char* prefix) {
    // The date is read at the time of the call and the name has no year. The precision in the
    // format pads to two digits: prefix "brl" on 7 March gives logs/brl0307.log.
    LocalTime t = GetLocalTime();
    std::string out;
    ReadWholeFile(product + "/logs/" + FormatString("%s%-2.2d%-2.2d.log", prefix, t.month, t.day), out);
    return out;
}

std::string Installation::JunkLog() const { return DatedLog(productDir(), "brl"); }
std::string Installation::VirusLog() const { return DatedLog(productDir(), "vir"); }
