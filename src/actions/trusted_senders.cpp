#include "actions/trusted_senders.h"

#include <string>

#include "mailserver/mailserver.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

// The user part becomes a folder name: it has to stay one plain name.
bool IsPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
}

// The sender's part after its last "@"; empty without one.
std::string_view SenderDomainOf(std::string_view sender) {
    std::size_t at = sender.rfind('@');
    return at == std::string_view::npos ? std::string_view() : sender.substr(at + 1);
}

// The data folder of the domain as the mail server's domain list gives it,
// looked up for this domain alone.
std::string DomainFolderOf(MessageContext& ctx, std::string_view domain) {
    if (domain.empty()) return std::string();
    ctx.smDomainFolder.clear();
    FixedText<kAddressWidth> primary;
    if (IsLocalDomain(ctx, domain, primary) == 0) return std::string();
    return ctx.smDomainFolder.str();
}

// The user's folder below the domain folder: the name as written, or in
// lower case as the mail server creates it.
std::string UserFolderOf(std::string_view domainFolder, std::string_view user) {
    std::string users = JoinPath(domainFolder, "Users");
    std::string exact = JoinPath(users, user);
    if (FolderExists(exact)) return exact;
    std::string lower = JoinPath(users, ToLower(user));
    if (FolderExists(lower)) return lower;
    return exact;
}

// A file of the mail server's, found without regard to the case of its name.
std::string FileIn(std::string_view folder, std::string_view name) {
    std::string found = FindFileNoCase(folder, name);
    return found.empty() ? JoinPath(folder, name) : found;
}

bool LineNamesSender(std::string_view line, std::string_view sender, std::string_view domain) {
    auto has = [&](const char* open, std::string_view value, const char* close) {
        return ContainsText(line, std::string(open) + std::string(value) + close);
    };
    if (has("<address>", sender, "</address>") || has("<value>", sender, "</value>")) return true;
    // A sender without a domain matches no empty entry.
    return !domain.empty() && (has("<domain>", domain, "</domain>") || has("<value>", domain, "</value>"));
}

}  // namespace

void WhitelistMessage(MessageContext& ctx) {
    ctx.whitelisted = 1;
    for (int i = 0; i < ctx.testCount && static_cast<std::size_t>(i) < ctx.tests.size(); ++i) {
        TestDefinition& t = ctx.tests[static_cast<std::size_t>(i)];
        if (!EqualsNoCase(t.testType.view(), "catchallmails")) t.triggered = 0;
    }
    ctx.subjectTag.clear();
    ctx.totalWeight = 0;
}

int CheckAddressBook(MessageContext& ctx, std::string_view path) {
    LOG_JUNK(ctx, 100, "Autowhitelist check");
    if (ctx.whitelistBypassed) {
        LOG_JUNK(ctx, 100, "Bypassing whitelisting for whitelist file");
        return 0;
    }
    File file;
    if (!file.Open(path, FileMode::ReadSettings)) {
        LOG_JUNK(ctx, 100, "Could not open addressbook.xml file");
        return 0;
    }
    // The whole entry, so that a longer address holding the sender's does
    // not count.
    const std::string entry = "<EmailAddress>" + ctx.sender.str() + "</EmailAddress>";
    LineReader reader(&file);
    FixedText<LineReader::kMaxLine + 1> line;
    while (reader.ReadLine(line)) {
        if (!ContainsText(line.view(), entry)) continue;
        LOG_JUNK(ctx, 30, "Autowhitelisted: %s", ctx.sender.c_str());
        WhitelistMessage(ctx);
        return 1;
    }
    return 0;
}

int CheckTrustedSenders(MessageContext& ctx, std::string_view path) {
    if (ctx.whitelistBypassed) {
        LOG_JUNK(ctx, 100, "Bypassing whitelisting for whitelist file");
        return 0;
    }
    File file;
    if (!file.Open(path, FileMode::ReadSettings)) {
        LOG_JUNK(ctx, 100, "Could not open userconfig.xml file");
        return 0;
    }
    const std::string_view sender = ctx.sender.view();
    const std::string_view domain = SenderDomainOf(sender);
    LineReader reader(&file);
    FixedText<LineReader::kMaxLine + 1> line;
    bool inSection = false;
    while (reader.ReadLine(line)) {
        if (!inSection) {
            // An entry on the opening line itself is not read.
            inSection = ContainsText(line.view(), "<Whitelist>");
            continue;
        }
        if (LineNamesSender(line.view(), sender, domain)) {
            LOG_JUNK(ctx, 30, "Trusted Sender whitelisted: %s", ctx.sender.c_str());
            WhitelistMessage(ctx);
            return 1;
        }
        // Only the first section counts.
        if (ContainsText(line.view(), "</Whitelist>")) break;
    }
    return 0;
}

void AutoWhitelist(MessageContext& ctx, std::string_view user, std::string_view domain, int recipNumber) {
    (void)recipNumber;
    if (!ctx.autoWhitelist || ctx.whitelisted) {
        LOG_JUNK(ctx, 100, "AUTOWHITELIST = OFF");
        return;
    }
    const std::string recipient = std::string(user) + "@" + std::string(domain);
    const std::string domainFolder = DomainFolderOf(ctx, domain);
    // Without a domain folder or a plain user name there is no file of the
    // recipient's to read; the server-wide list still counts.
    const bool haveDomain = !domainFolder.empty();
    const bool haveUser = haveDomain && IsPlainName(user);
    const std::string userFolder = haveUser ? UserFolderOf(domainFolder, user) : std::string();

    const std::string addressBook = haveUser ? FileIn(userFolder, "addressBook.xml") : std::string();
    if (haveUser && FileExists(addressBook)) {
        if (CheckAddressBook(ctx, addressBook)) {
            ctx.whitelistReason.format("[Autowhitelisted; To:[%s] From[%s]]", recipient.c_str(), ctx.sender.c_str());
            return;
        }
    } else {
        LOG_JUNK(ctx, 100, "No %s", haveUser ? addressBook.c_str() : "addressBook.xml");
    }

    LOG_JUNK(ctx, 100, "Global Trused Sender Check");
    std::string folder, name;
    const std::string serverFile =
        SplitPath(Globals().domainListPath.view(), folder, name) ? FileIn(folder, "mailConfig.xml") : std::string();
    if (!serverFile.empty() && FileExists(serverFile))
        CheckTrustedSenders(ctx, serverFile);
    else
        LOG_JUNK(ctx, 100, "No %s", serverFile.empty() ? "mailConfig.xml" : serverFile.c_str());

    LOG_JUNK(ctx, 100, "Domain Trusted Sender check");
    const std::string domainFile = haveDomain ? FileIn(domainFolder, "domainConfig.xml") : std::string();
    if (haveDomain && FileExists(domainFile))
        CheckTrustedSenders(ctx, domainFile);
    else
        LOG_JUNK(ctx, 100, "No %s", haveDomain ? domainFile.c_str() : "domainConfig.xml");

    if (ctx.whitelisted) {
        ctx.whitelistReason.format("[Domain Trusted Sender whitelisted; To:[%s] From[%s]]",
                                   std::string(domain).c_str(), ctx.sender.c_str());
        return;
    }

    LOG_JUNK(ctx, 100, "User Trusted Sender check");
    const std::string userFile = haveUser ? FileIn(userFolder, "userconfig.xml") : std::string();
    if (haveUser && FileExists(userFile)) {
        if (CheckTrustedSenders(ctx, userFile))
            ctx.whitelistReason.format("[User Trusted Sender whitelisted; To:[%s] From[%s]]", recipient.c_str(),
                                       ctx.sender.c_str());
    } else {
        LOG_JUNK(ctx, 100, "No %s", haveUser ? userFile.c_str() : "userconfig.xml");
    }
}
