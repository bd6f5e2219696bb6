// A small spool in a temporary folder for the fuzz targets, removed at exit.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/message_context.h"

namespace fuzz {

inline std::string& Root() {
    static std::string root;
    return root;
}

inline void RemoveRoot() {
    if (!Root().empty()) RemoveFolderTree(Root());
}

// Creates the spool and the mail server's domain lists once.
inline void SetUpSpool() {
    if (!Root().empty()) return;
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/brellum-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    Root() = tmpl;
    std::atexit(RemoveRoot);
    CreateFolders(JoinPath(tmpl, "spool/proc/work"));
    WriteFileAtomic(JoinPath(tmpl, "domainlist.xml"),
                    "<?xml version=\"1.0\"?>\r\n<DomainList>\r\n"
                    "  <DomainAlias name=\"alias.test\" domain=\"example.com\" />\r\n"
                    "  <Domain name=\"example.com\" directory=\"/d/example.com\" />\r\n</DomainList>\r\n");
    WriteFileAtomic(JoinPath(tmpl, "domainForwarding.xml"), "<domain>fwd.test</domain>\r\n");
    GlobalSettings& g = Globals();
    g.domainListPath = JoinPath(tmpl, "domainlist.xml");
    g.domainListFormat = 1;
    g.spoolPath = JoinPath(tmpl, "spool");
    g.spoolDir = g.spoolPath;
    g.procDir = JoinPath(g.spoolPath.view(), "proc");
    g.hostName = "mail.example.com";
    g.dnsServer = "127.0.0.1";
    g.copyAllAccount = "no_copyall_account";
}

// Writes a file without the sync of an atomic rewrite: the fuzz input only
// has to be on disk for the next read.
inline void WriteInput(const std::string& path, std::string_view content) {
    File f;
    if (!f.Open(path, FileMode::Write) || !f.Write(content)) std::abort();
}

inline std::string WorkPath(const char* name) { return JoinPath(Root(), std::string("spool/proc/work/") + name); }

// Removes whatever one run left behind.
inline void CleanUp() {
    for (const char* folder : {"spool/proc/work", "spool/proc/error", "spool/spam/bandip"}) {
        std::string path = JoinPath(Root(), folder);
        for (const std::string& name : ListFiles(path, "*")) DeleteFile(JoinPath(path, name));
    }
}

// A configuration line that names a log file or creates a folder is left
// out of a fuzz run: an input must never make the target write outside its
// own temporary folder (the fuzzers may run as root).
inline bool WritesFiles(std::string_view normalizedLine) {
    for (std::string_view key : {"LOGFILE", "VIRDIR"}) {
        if (normalizedLine.size() >= key.size()) {
            bool same = true;
            for (std::size_t i = 0; i < key.size() && same; ++i)
                same = (normalizedLine[i] & ~0x20) == key[i];
            if (same) return true;
        }
    }
    return false;
}

// Formats every log line but writes none: no log file is named.
inline void QuietLogs(MessageContext& ctx) {
    ctx.junkLogLevel = 100;
    ctx.virusLogLevel = 100;
}

}  // namespace fuzz
