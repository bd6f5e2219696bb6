// The mail server's configuration, its domain lists and the message paths.
#include <string>

#include "mailserver/mailserver.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "platform/settings_store.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {


// One setting to look up: the opening tag searched for in the XML, and a label that is used only
// in the debug log.
struct MailTag {
    const char* tag;
    const char* label;
};
// LoadMailServerConfig picks values by position (0, 1, 4 and 5), so inserting or reordering
// entries means changing those indexes too.
constexpr MailTag kTags[] = {
    {"<hostName>", "Host Name: "},
    {"<dns1>", "DNS Server: "},
    {"<runExecutableOnSpoolMessages>", "Run Exec: "},
    {"<spoolExecutableCmdLine>", "Brellum: "},
    {"<rootMailPath>", "Mail Path: "},
    {"<spoolPath>", "Spool Path: "},
    {"<logPath>", "Log Path: "},
};

// The value between the opening tag and the next closing one; empty when
// either is missing.
std::string TagValue(const std::string& xml, const char* tag) {
    std::string open = tag;
    // "<hostName>" becomes "</hostName>". The opening tag is matched literally, so one that
    // carries attributes is not found.
    std::string close = "</" + open.substr(1);
    std::size_t p = xml.find(open);
    if (p == std::string::npos) return {};
    p += open.size();
    // The search starts behind the opening tag, so an earlier closing tag cannot give a negative
    // length.
    std::size_t e = xml.find(close, p);
    if (e == std::string::npos) return {};
    std::string_view v(xml.data() + p, e - p);
    // Layout blanks and line ends around the value are not part of it.
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    std::size_t nul = v.find('\0');
    if (nul != std::string_view::npos) v = v.substr(0, nul);
    return std::string(v);
}

std::string FolderOf(std::string_view path) {
    std::string folder, name;
    if (!SplitPath(path, folder, name)) return {};
    return folder;
}

// Stops at one character so that a root path of just a separator survives. On a system with "/"
// separators, "/var/spool//" becomes "/var/spool".
std::string_view StripTrailingSeparators(std::string_view p) {
    while (p.size() > 1 && p.back() == kPathSeparator) p.remove_suffix(1);
    return p;
}

// The text after `marker` and its opening double quote, up to the next one.
std::string_view QuotedAfter(std::string_view line, std::size_t from) {
    // Skips whatever stands between from and the first quote, so callers may point at or just
    // behind an attribute name. A missing quote gives an empty result.
    std::size_t q = line.find('"', from);
    if (q == std::string_view::npos) return {};
    std::size_t e = line.find('"', q + 1);
    if (e == std::string_view::npos) return {};
    return line.substr(q + 1, e - q - 1);
}

std::string_view CutAtNul(std::string_view s) {
    std::size_t n = s.find('\0');
    return n == std::string_view::npos ? s : s.substr(0, n);
}

// Every worker derives the same spool folder; only a change is written.
void SetSpoolDir(std::string_view spool) {
    // The lock covers the comparison as well as the write, since another worker may be changing
    // the text while it is read.
    GlobalLockHolder lock;
    if (Globals().spoolDir.view() != spool) Globals().spoolDir = spool;
}

}  // namespace

int LoadMailServerConfig(MessageContext& ctx) {
    GlobalSettings& g = Globals();
    g.mailConfigPath.clear();
    g.domainListPath.clear();
    g.domainListFormat = 0;

    SettingsStore store;
    std::string configPath;
    bool found = store.ReadValue(kMailServerKey, kMailConfigValue, configPath) && !configPath.empty() &&
                 configPath.size() <= g.mailConfigPath.capacity();
    std::string folder;
    if (found) {
        g.mailConfigPath = configPath;
        folder = FolderOf(configPath);
        g.domainListPath = JoinPath(folder, "domainlist.xml");
        File list;
        found = list.Open(g.domainListPath.view(), FileMode::ReadSettings);
        if (found) {
            LineReader reader(&list);
            FixedText<kDomainListFormatLine + 1> line;
            reader.ReadLine(line);
            line.clear();
            reader.ReadLine(line);
            g.domainListFormat = ContainsText(CutAtNul(line.view()), "<DomainList>") ? 1 : 0;
        }
    }
    if (!found) {
        LOG_JUNK(ctx, kLevelError, "Cannot find SmarterMail configuration file. Was the install run on this machine?.");
        LOG_JUNK(ctx, kLevelError, "LoadInfoFromXML return FALSE");
        return 0;
    }

    File config;
    if (!config.Open(g.mailConfigPath.view(), FileMode::ReadSettings)) {
        LOG_JUNK(ctx, kLevelError, "LoadInfoFromXML return FALSE");
        return 0;
    }
    config.Close();
    std::string xml;
    if (!ReadWholeSettingsFile(g.mailConfigPath.view(), xml)) {
        LOG_JUNK(ctx, kLevelError, "LoadInfoFromXML return FALSE");
        return 0;
    }

    std::string values[std::size(kTags)];
    for (std::size_t i = 0; i < std::size(kTags); ++i) {
        values[i] = TagValue(xml, kTags[i].tag);
        LOG_JUNK(ctx, kLevelDebug, "tag %d [%s][%s][%s]", static_cast<int>(i), kTags[i].tag, values[i].c_str(),
                 kTags[i].label);
    }
    g.hostName = values[0];
    g.dnsServer = values[1];
    const std::string& rootMailPath = values[4];
    const std::string& spoolPath = values[5];
    LOG_JUNK(ctx, kLevelDebug, "DomainsPath [%s]", JoinPath(rootMailPath, "Domains").c_str());

    // Without a spool there is nothing to filter; a cut path would point
    // somewhere else.
    if (spoolPath.empty() || spoolPath.size() > g.spoolPath.capacity() - 16) {
        LOG_JUNK(ctx, kLevelError, "No usable <spoolPath> in %s", g.mailConfigPath.c_str());
        LOG_JUNK(ctx, kLevelError, "LoadInfoFromXML return FALSE");
        return 0;
    }
    g.spoolPath = spoolPath;
    g.spoolDir = StripTrailingSeparators(spoolPath);
    g.procDir = JoinPath(spoolPath, "proc");
    g.copyAllAccount = "no_copyall_account";
    return 1;
}

int IsLocalDomain(MessageContext& ctx, std::string_view domain, FixedText<kAddressWidth>& primary) {
    GlobalSettings& g = Globals();
    LOG_JUNK(ctx, kLevelDebug, "Cheking the Domain");
    File list;
    if (g.domainListPath.empty() || !list.Open(g.domainListPath.view(), FileMode::ReadSettings)) {
        LOG_JUNK(ctx, kLevelWarning, "Cannot open the domain list %s; %.200s counts as remote",
                 g.domainListPath.c_str(), std::string(CutAtNul(domain)).c_str());
        return 0;
    }
    primary.clear();
    domain = CutAtNul(domain);

    const bool first = g.domainListFormat == 1;
    const char* domainStart = first ? "<Domain name=" : "<Domain d2p1:name=";
    auto domainPattern = [&](std::string_view name) { return std::string(domainStart) + "\"" + std::string(name) + "\""; };
    std::string pattern = domainPattern(domain);
    std::string pattern2;
    if (StartsWithNoCase(domain, "mail.")) pattern2 = domainPattern(domain.substr(5));
    std::string aliasPattern = first ? "<DomainAlias name=\"" + std::string(domain) + "\""
                                     : "<name>" + std::string(domain) + "</name>";

    LineReader reader(&list);
    char buf[kDomainLineRead];
    bool begun = false;
    int result = 0;
    bool aliasFound = false;
    while (reader.ReadLine(buf, sizeof buf) > 0) {
        std::string_view line(buf);
        if (!begun) {
            if (ContainsText(line, domainStart)) {
                begun = true;
            } else {
                if (!domain.empty() && ContainsText(line, aliasPattern)) {
                    std::string_view target;
                    char next[kDomainLineRead];
                    if (first) {
                        std::size_t d = FindText(line, "domain=");
                        if (d != std::string_view::npos) target = QuotedAfter(line, d + 7);
                    } else if (reader.ReadLine(next, sizeof next) > 0) {
                        std::string_view nl(next);
                        std::size_t gt = nl.find('>');
                        if (gt != std::string_view::npos) {
                            std::size_t lt = nl.find('<', gt + 1);
                            if (lt != std::string_view::npos) target = nl.substr(gt + 1, lt - gt - 1);
                        }
                    }
                    pattern = domainPattern(target);
                    aliasFound = true;
                    result = 2;
                    begun = true;
                }
                continue;
            }
        }
        if (domain.empty()) continue;
        if (ContainsText(line, pattern) || (!pattern2.empty() && ContainsText(line, pattern2))) {
            std::size_t q1 = line.find('"');
            std::size_t q2 = q1 == std::string_view::npos ? q1 : line.find('"', q1 + 1);
            if (q2 != std::string_view::npos) primary = line.substr(q1 + 1, q2 - q1 - 1);
            std::size_t dir = FindText(line, first ? "directory=" : "d2p1:directory");
            if (dir != std::string_view::npos) ctx.smDomainFolder = QuotedAfter(line, dir);
            result = aliasFound ? 2 : 1;
            break;
        }
    }
    LOG_JUNK(ctx, kLevelDebug, "Complete checking domain");
    return result;
}

int IsForwardedDomain(MessageContext& ctx, std::string_view domain, FixedText<kAddressWidth>& primary) {
    (void)ctx;
    GlobalSettings& g = Globals();
    domain = CutAtNul(domain);
    if (domain.empty() || g.domainListPath.empty()) return 0;
    std::string path = JoinPath(FolderOf(g.domainListPath.view()), "domainForwarding.xml");
    File list;
    if (!list.Open(path, FileMode::ReadSettings)) return 0;
    std::string pattern = "<domain>" + std::string(domain) + "</domain>";
    LineReader reader(&list);
    char buf[kDomainLineRead];
    while (reader.ReadLine(buf, sizeof buf) > 0) {
        if (ContainsText(buf, pattern)) {
            primary = domain;
            return 1;
        }
    }
    return 0;
}

void CheckLocality(MessageContext& ctx) {
    const char* copyAll = ctx.recipCount > 0 && ctx.recips[0].address == "copyall_account" ? "on" : "off";
    LOG_JUNK(ctx, kLevelDebug, "Starting locality check (sender=%s; nr=%d ca=%s).", ctx.senderDomain.c_str(),
             ctx.recipCount, copyAll);
    LOG_VIRUS(ctx, kLevelDebug, "Starting locality check (sender=%s; nr=%d ca=%s).", ctx.senderDomain.c_str(),
              ctx.recipCount, copyAll);
    FixedText<kAddressWidth> primary;
    if (IsLocalDomain(ctx, ctx.senderDomain.view(), primary) != 0) ctx.directionFlags |= kDirLocalSender;
    LOG_JUNK(ctx, kLevelDebug, "sm_domain_fwd_incoming = %d", ctx.smDomainFwdIncoming);

    for (int i = 0; i < ctx.recipCount && i < kMaxRecips; ++i) {
        RecipientEntry& r = ctx.recips[i];
        std::string_view address = r.address.view();
        std::size_t off = static_cast<std::size_t>(r.domainOffset);
        std::string_view domain = off <= address.size() ? address.substr(off) : std::string_view();
        if (IsLocalDomain(ctx, domain, primary) != 0) {
            r.recipFlags |= kRecipLocal;
            ctx.directionFlags |= kDirIncoming;
            ctx.localHost = domain;
            r.resolvedAddress = r.address;
            r.resolvedDomainOffset = r.domainOffset;
            // An alias whose target line is missing leaves no primary domain;
            // the address then stays as written.
            std::size_t at = r.resolvedAddress.view().find('@');
            if (!primary.empty() && at != std::string_view::npos) {
                FixedText<kAddressWidth> resolved(r.resolvedAddress.view().substr(0, at + 1));
                resolved += primary.view();
                r.resolvedAddress = resolved;
            }
            LOG_JUNK(ctx, kLevelDebug, "%s [%d] is local domain1", r.address.c_str(), i);
            LOG_VIRUS(ctx, kLevelDebug, "%s [%d] is local domain1", r.address.c_str(), i);
        } else if (ctx.smDomainFwdIncoming && IsForwardedDomain(ctx, domain, primary) == 1) {
            r.recipFlags |= kRecipLocal;
            ctx.directionFlags |= kDirIncoming;
            ctx.localHost = domain;
            LOG_JUNK(ctx, kLevelDebug, "%s [%d] is local (forwarded domain)", r.address.c_str(), i);
            LOG_VIRUS(ctx, kLevelDebug, "%s [%d] is local (forwarded domain)", r.address.c_str(), i);
        }
    }
}

// Returns 0 if the path cannot be split into a folder and a file name, before any folder is
// created; 1 otherwise. holdDir and charsetDir have to be settled before the file paths built on
// them.
int SetMessagePaths(MessageContext& ctx, std::string_view dataFilePath) {
    GlobalSettings& g = Globals();
    ctx.argPath = dataFilePath;
    std::string folder, name;
    if (!SplitPath(dataFilePath, folder, name) || name.empty()) {
        LOG_JUNK(ctx, kLevelWarning, "Bogus file name %.900s.", std::string(dataFilePath).c_str());
        return 0;
    }
    std::size_t dot = name.rfind('.');
    // Only the last extension is replaced: "msg.1.eml" gives "msg.1.hdr", and a name without a dot
    // simply gains ".hdr".
    std::string envelopeName = (dot == std::string::npos ? name : name.substr(0, dot)) + ".hdr";
    // The poller claims the envelope under a lower-case name; find it
    // whatever case the data file's name has.
    if (!FileExists(JoinPath(folder, envelopeName))) {
        std::string other = FindFileNoCase(folder, envelopeName);
        std::string otherFolder, otherName;
        // Takes over the spelling found on disk, so the envelope paths below name the existing
        // file. If nothing is found, the derived name stays.
        if (!other.empty() && SplitPath(other, otherFolder, otherName)) envelopeName = otherName;
    }

    // The spool folder is the mail server's spool, whatever the folders
    // below it are called.
    std::string spool;
    if (!g.spoolPath.empty()) {
        spool = std::string(StripTrailingSeparators(g.spoolPath.view()));
        SetSpoolDir(spool);
        ctx.holdDir = JoinPath(spool, "spam");
        ctx.charsetDir = JoinPath(spool, "charset");
    } else {
        std::string sepProc = std::string(1, kPathSeparator) + "proc";
        // Without a configured spool, the part before the first separator plus "proc" is used. For
        // "/spool/proc/a" p is 6, which gives the spool "/spool" and the hold folder
        // "/spool/spam".
        std::size_t p = FindText(folder, sepProc);
        if (p != std::string::npos) {
            spool = folder.substr(0, p);
            SetSpoolDir(spool);
            ctx.holdDir = folder.substr(0, p + 1) + "spam";
            ctx.charsetDir = folder.substr(0, p + 1) + "charset";
        } else {
            // With neither hint, the message's own folder serves as spool, hold and charset folder
            // at once.
            SetSpoolDir(folder);
            ctx.holdDir = folder;
            ctx.charsetDir = folder;
        }
    }
    CreateFolders(ctx.charsetDir.view());

    ctx.envelopePath = JoinPath(folder, envelopeName);
    ctx.dataPath = JoinPath(folder, name);
    ctx.holdDataPath = JoinPath(ctx.holdDir.view(), name);
    ctx.holdEnvelopePath = JoinPath(ctx.holdDir.view(), envelopeName);
    // Without a quarantine folder both virus paths keep their earlier values.
    if (!ctx.virusQuarantineDir.empty()) {
        ctx.virusDataPath = JoinPath(ctx.virusQuarantineDir.view(), name);
        ctx.virusEnvelopePath = JoinPath(ctx.virusQuarantineDir.view(), envelopeName);
    }
    ctx.charsetDataPath = JoinPath(ctx.charsetDir.view(), name);
    ctx.charsetEnvelopePath = JoinPath(ctx.charsetDir.view(), envelopeName);
    // Adds one for the separator: with the folder "/spool" the offset is 7, where the name starts
    // in "/spool/msg.eml".
    ctx.fileNameOffset = static_cast<int>(folder.size() + 1);
    ctx.dataFileName = name;

    LOG_JUNK(ctx, kLevelDebug, "Setting HOLD directory to: %s.", ctx.holdDir.c_str());
    CreateFolders(ctx.holdDir.view());
    ctx.messageName = dot == std::string::npos ? name : name.substr(0, dot);

    GlobalLockHolder lock;  // every worker writes the same fallback
    // Applies when the configuration gave no <dns1> value. Testing under the lock means one worker
    // stores the fallback and later ones find it set, so the warning is not repeated.
    if (g.dnsServer.empty()) {
        LOG_JUNK(ctx, kLevelDebug, "Setting DNS server to IMail's %s.", g.dnsServer.c_str());
        g.dnsServer = kFallbackDnsServer;
        LOG_JUNK(ctx, kLevelWarning, "WARNING: No DNS server listed in IMail settings -- using very slow %s!",
                 g.dnsServer.c_str());
    }
    return 1;
}
