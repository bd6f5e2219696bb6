// A small spool in a temporary folder for the fuzz targets, removed at exit.
#pragma once

#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/settings_store.h"
#include "platform/system.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "text/text.h"

namespace fuzz {

// Both stay alive until the very end: RemoveRoot runs at exit, after the
// destructors of statics made after it was registered.
inline std::string& Root() {
    static std::string* root = new std::string;
    return *root;
}

// The key that UseSetting wrote: on Windows the store is a tree of the
// registry, which goes with the run.
inline std::string& SettingsKey() {
    static std::string* key = new std::string;
    return *key;
}

inline std::string SettingsPath() { return JoinPath(Root(), "registry"); }

inline void RemoveRoot() {
    if (!SettingsKey().empty()) SettingsStore(SettingsPath()).DeleteKey(SettingsKey());
    if (!Root().empty()) RemoveFolderTree(Root());
}

// Creates the spool and the mail server's domain lists once.
inline void SetUpSpool() {
    if (!Root().empty()) return;
    std::string tmpl = CreateUniqueFolder(TempFolderPath(), "brellum-fuzz-");
    if (tmpl.empty()) std::abort();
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

// Makes a store of the spool's own the settings store of this process and
// writes one value into it (key below HKEY_LOCAL_MACHINE). Once per run.
inline void UseSetting(std::string_view key, std::string_view name, std::string_view value) {
    SetUpSpool();
    SettingsKey() = key;
    if (!SetEnvironment("BRELLUM_REGISTRY", SettingsPath()) || !SettingsStore(SettingsPath()).WriteValue(key, name, value))
        std::abort();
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
inline constexpr std::string_view kFileKeywords[] = {"LOGFILE", "VIRDIR"};

inline bool WritesFiles(std::string_view normalizedLine) {
    for (std::string_view key : kFileKeywords) {
        if (normalizedLine.size() >= key.size()) {
            bool same = true;
            for (std::size_t i = 0; i < key.size() && same; ++i)
                same = (normalizedLine[i] & ~0x20) == key[i];
            if (same) return true;
        }
    }
    return false;
}

// The context of one run, built afresh in the same memory every time: a
// context is large enough that a new allocation per run, mapped and unmapped
// again by the sanitizer's allocator, would cost more than most parsers.
inline MessageContext& FreshContext() {
    alignas(MessageContext) static unsigned char storage[sizeof(MessageContext)];
    static MessageContext* ctx = nullptr;
    if (ctx) ctx->~MessageContext();
    ctx = new (storage) MessageContext();
    return *ctx;
}

// The product folder below the spool's root, made the installation's.
inline std::string ProductFolder() {
    SetUpSpool();
    Globals().installDir = Root();
    const std::string product = JoinPath(Root(), "Brellum");
    static bool made = false;
    if (!made) made = CreateFolders(product);
    return product;
}

// A configuration file as given, less every line that holds a keyword
// WritesFiles leaves out anywhere in it: a reader cuts a long line into
// pieces, and any piece may start with the keyword.
inline std::string WithoutFileLines(std::string_view input) {
    std::string file;
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        std::string_view raw = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
        input.remove_prefix(raw.size());
        bool keep = true;
        for (std::string_view key : kFileKeywords) keep = keep && FindText(raw, key) == std::string_view::npos;
        if (keep) file.append(raw);
    }
    return file;
}

// Writes a configuration file of the product folder from a fuzz input, less
// the lines that would write files.
inline void WriteConfigFile(const char* name, std::string_view input) {
    WriteInput(JoinPath(ProductFolder(), name), WithoutFileLines(input));
}

// Formats every log line but writes none: no log file is named.
inline void QuietLogs(MessageContext& ctx) {
    ctx.junkLogLevel = 100;
    ctx.virusLogLevel = 100;
}

}  // namespace fuzz
