// Per-recipient action files, their level rules and whitelist files.
#include <cstring>
#include <string>

#include "actions/action_steps.h"
#include "actions/trusted_senders.h"
#include "junkmail/junkmail.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/limits.h"
#include "text/line_reader.h"
#include "text/text.h"

namespace {

std::string ProductDir() { return JoinPath(Globals().installDir.view(), kProductFolder); }

// The folder of a domain below the product folder, found without regard to
// case where it exists in another spelling. Empty domain: the product
// folder itself. `found` tells whether a domain's folder is there.
std::string DomainFolder(std::string_view domain, bool& found) {
    // An empty domain counts as found, because the product folder itself stands in for it.
    found = true;
    std::string product = ProductDir();
    if (domain.empty()) return product;
    std::string exact = JoinPath(product, domain);
    if (FolderExists(exact)) return exact;
    // Two spellings are tried, the one given and its lower case: for Example.COM the second try is
    // example.com.
    std::string lower = JoinPath(product, ToLower(domain));
    if (lower != exact && FolderExists(lower)) return lower;
    found = false;
    // The folder is not there, but its path is still returned so that the caller can name it in
    // the log.
    return exact;
}

// Opens a file of the folder whose name matches without regard to case.
bool OpenNoCase(File& file, const std::string& folder, const std::string& name, std::string& path) {
    // Set before the first try, so after a failure the caller still has a path to log. After a hit
    // by the search it holds the name as it is spelled on disk.
    path = JoinPath(folder, name);
    if (file.Open(path, FileMode::ReadSettings)) return true;
    std::string found = FindFileNoCase(folder, name);
    if (found.empty()) return false;
    if (!file.Open(found, FileMode::ReadSettings)) return false;
    path = found;
    return true;
}

// The parameter of an action line: after the second word, leading blanks
// skipped, up to 1000 printable characters and blanks.
std::string_view LineParameter(std::string_view line) {
    // Skips two words and the blanks around them: "TESTA SUBJECT  [junk] x" gives "[junk] x". The
    // result is a view into the caller's line and lasts only as long as that buffer is unchanged.
    std::size_t pos = 0;
    for (int word = 0; word < 2; ++word) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        while (pos < line.size() && line[pos] != ' ') ++pos;
    }
    while (pos < line.size() && line[pos] == ' ') ++pos;
    std::size_t end = pos;
    while (end < line.size() && end - pos < kActionLineParamLimit) {
        unsigned char c = static_cast<unsigned char>(line[end]);
        // The parameter is cut at the first byte outside 0x20 to 0x7e; what follows that byte is
        // dropped, even if it is printable.
        if (c < 0x20 || c > 0x7e) break;
        ++end;
    }
    return line.substr(pos, end - pos);
}

// A path with a drive (":") or a leading separator stands as given; any
// other is below the product folder.
std::string ResolveConfiguredPath(std::string_view path) {
    // An empty path stays empty instead of turning into the product folder. A colon at any
    // position counts as a drive, so "C:\lists\a.txt" is kept, while "lists\a.txt" goes below the
    // product folder.
    if (path.empty() || path.find(':') != std::string_view::npos || path[0] == kPathSeparator)
        return std::string(path);
    return JoinPath(ProductDir(), path);
}

}  // namespace

bool IsSafePathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Both separators are refused on every platform. The bytes are compared as unsigned, so
    // characters from 0x80 up pass and are not mistaken for control characters.
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// For a local address the tests start at IGNORE, so a test that the action file does not name does
// nothing. For any other address the global codes and parameters are copied in and stand as the
// final actions.
void ResetActionTable(MessageContext& ctx, int local) {
    for (int i = 0; i < ctx.testCount; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        if (local) {
            ctx.testActionCode[k] = kActionIgnore;
        } else {
            ctx.testActionCode[k] = ctx.globalActionCode[k];
            ctx.testActionParam[k] = ctx.globalActionParam[k];
        }
    }
}

// Refuses one case only, DELETE_RECIPIENT in the global default file. The four actions that change
// the message text are allowed at each level, but are logged for a user or domain file, because
// the message is rewritten once for all its recipients.
int CheckActionLevel(MessageContext& ctx, std::string_view path, std::string_view testName, int level, int code) {
    const std::string test(testName), file(path);
    const char* where = level == kLevelUserFile ? "user" : "domain";
    auto warn = [&](const char* action) {
        if (level == kLevelGlobalFile) return;
        LOG_JUNK(ctx, 100,
                 "WARNING *** %s action for test [%s] in [%s] is allowed in %s level setting but will affect the "
                 "email subject for ALL recipients.",
                 action, test.c_str(), file.c_str(), where);
    };
    switch (code) {
        case kActionWarn:
            warn("WARN");
            return 1;
        case kActionFooter:
            warn(level == kLevelUserFile ? "FOOT" : "FOOTER");
            return 1;
        case kActionHeader:
            warn("HEADER");
            return 1;
        case kActionSubject:
            warn("SUBJECT");
            return 1;
        case kActionDeleteRecipient:
            if (level == kLevelGlobalFile) {
                LOG_JUNK(ctx, 100,
                         "ERROR ** DELETE_RECIPIENT action for test [%s] in [%s] is not allowed in the "
                         "$default$.junkmail file. This is per user/domain setting. This action will be set to IGNORE",
                         test.c_str(), file.c_str());
                return 0;
            }
            return 1;
        default:
            return 1;
    }
}

// Compares the sender with the entries of the file and, on a match, takes back what the tests have
// found so far. Reading goes on after a match; a further match sets the same values again. A
// bypass or a file that does not open leaves the message as it was.
void ApplyWhitelistFile(MessageContext& ctx, std::string_view path) {
    const std::string file(path);
    LOG_JUNK(ctx, 100, "Doing whitelist file %s", file.c_str());
    if (ctx.whitelistBypassed) {
        LOG_JUNK(ctx, 100, "Bypassing whitelisting for whitelist file");
        return;
    }
    File f;
    if (!f.Open(file, FileMode::ReadSettings)) {
        LOG_JUNK(ctx, 100, "Could not open whitelist file %s.", file.c_str());
        return;
    }
    LOG_JUNK(ctx, 100, "Using whitelist file %s. for e-mail from %s", file.c_str(), ctx.sender.c_str());
    LineReader reader(&f);
    char buf[kConfigLineLimit + 1];
    int lineNo = 0;
    const std::string_view sender = ctx.sender.view();
    for (std::size_t n; (n = reader.ReadLine(buf, sizeof buf)) > 0;) {
        std::string_view entry = TrimLineEnd(std::string_view(buf, n));
        // Comment lines are skipped before the count, so the number in the log is that of the
        // entry and not of the line in the file.
        if (!entry.empty() && entry[0] == '#') continue;
        ++lineNo;
        std::size_t lt = entry.find('<');
        if (lt != std::string_view::npos) {
            entry.remove_prefix(lt + 1);
            std::size_t gt = entry.find('>');
            if (gt != std::string_view::npos) entry = entry.substr(0, gt);
            LOG_JUNK(ctx, 100, "Using whitelist file %s. [%d]", file.c_str(), lineNo);
        }
        if (StartsWithNoCase(entry, "all@")) {
            entry.remove_prefix(3);
            LOG_JUNK(ctx, 100, "Using whitelist file %s. [%d] Found all@", file.c_str(), lineNo);
        }
        entry = TrimBlanks(entry);
        if (entry.empty()) continue;
        const bool match = (entry.find('.') != std::string_view::npos && EqualsNoCase(entry, sender)) ||
                           EqualsNoCase(entry, kWhitelistWildcard) ||
                           ((entry[0] == '@' || entry[0] == '.') && ContainsText(sender, entry));
        if (!match) continue;
        const std::string e(entry);
        LOG_JUNK(ctx, 30, "Skipping4 E-mail from %-20.20s; whitelisted [%-20.20s].", ctx.sender.c_str(), e.c_str());
        ctx.whitelistReason.format("[Whitelist file: %s, From: [%s]]", file.c_str(), ctx.sender.c_str());
        ctx.whitelisted = 1;
        for (int i = 0; i < ctx.testCount; ++i) {
            TestDefinition& t = ctx.tests[static_cast<std::size_t>(i)];
            // Fired tests are taken back so that their actions are not carried out; tests of the
            // type catchallmails keep their result. The subject tag and the weight are cleared
            // with them, since they come from the same tests.
            if (!EqualsNoCase(t.testType.view(), "catchallmails")) t.triggered = 0;
        }
        ctx.subjectTag.clear();
        ctx.totalWeight = 0;
    }
    f.Close();
    LOG_JUNK(ctx, 100, "End of Using whitelist file %s. for e-mail from %s", file.c_str(), ctx.sender.c_str());
}

// Resets the table, then goes through the file line by line: the first word is REDIRECT,
// WHITELISTFILE or the name of a test, and other lines are passed over. Where a test is named
// twice, the later line wins. The caller opens the file and closes it again.
void LoadActions(MessageContext& ctx, std::string_view path, int level, File& file, int local,
                 std::string_view address, int depth) {
    ResetActionTable(ctx, local);
    const std::string addr(address), filePath(path);
    // The reset has already put the global actions in place, so for an address that is not local
    // the file is not read at all.
    if (!local) {
        LOG_JUNK(ctx, 100, "Skipping %s: the recipient is not local; the global.CFG actions of %d tests apply",
                 filePath.c_str(), ctx.testCount);
        return;
    }
    LineReader reader(&file);
    char buf[kConfigLineLimit + 1];
    int counted = 0;
    for (std::size_t n; (n = reader.ReadLine(buf, sizeof buf)) > 0;) {
        if (n < 3 || buf[0] == '#') continue;
        ++counted;
        NormalizeConfigLine(buf);
        // The line is measured again up to its NUL, because the normalizing works in place and the
        // length from the read may no longer fit. The words and the parameter are views into this
        // buffer and must be used up before the next read.
        std::string_view line(buf);
        if (line.empty()) continue;
        std::string_view w[2];
        std::size_t words = SplitWords(line, w, 2);
        const std::string_view keyword = w[0];
        // A test name with no action word passes an empty word to ParseActionWord, which answers
        // with LOG and a warning.
        const std::string_view second = words > 1 ? w[1] : std::string_view();
        const std::string_view param = LineParameter(line);

        if (EqualsNoCase(keyword, "REDIRECT")) {
            // "@example.com" applies to addresses that contain it, a full address only to itself.
            const bool applies = !second.empty() && ((second[0] == '@' && ContainsText(address, second)) ||
                                                     EqualsNoCase(second, address));
            if (applies) {
                const std::string target = ResolveConfiguredPath(param);
                // The first file has depth 0, so a chain can open kMaxRedirects further files.
                // Without this limit two files that redirect to each other would recurse without
                // end.
                if (depth >= kMaxRedirects) {
                    LOG_JUNK(ctx, 20, kRedirectDepthLog, addr.c_str(), target.c_str(), kMaxRedirects);
                } else {
                    File nested;
                    if (!param.empty() && nested.Open(target, FileMode::ReadSettings)) {
                        LOG_JUNK(ctx, 50, "Redirecting %s to file %s.", addr.c_str(), target.c_str());
                        // The nested call resets the table, so test lines read before the redirect
                        // lose their effect, and the break drops the lines after it. The level
                        // follows the form of the second word, not the level of this file:
                        // "@example.com" makes the target a domain file, a full address a user
                        // file.
                        LoadActions(ctx, target, second[0] == '@' ? kLevelDomainFile : kLevelUserFile, nested, local,
                                    address, depth + 1);
                        nested.Close();
                        break;
                    }
                    LOG_JUNK(ctx, 20, "Warning: Could not redirect %s to file %s.", addr.c_str(), target.c_str());
                }
            }
        }
        if (EqualsNoCase(keyword, "WHITELISTFILE")) {
            std::string list;
            // A second word with an "@" limits the line to matching recipients, and the path
            // follows it. Without an "@" the second word is the path itself.
            if (second.find('@') != std::string_view::npos) {
                if (!ContainsText(address, second)) continue;
                list = ResolveConfiguredPath(param);
                LOG_JUNK(ctx, 100, "extrastuff before whitelist %s", list.c_str());
            } else {
                list = ResolveConfiguredPath(second);
                LOG_JUNK(ctx, 100, "theaction before whitelist %s", list.c_str());
            }
            // Once the message is whitelisted, further lists are not read.
            if (!ctx.whitelisted) ApplyWhitelistFile(ctx, list);
            continue;
        }
        // A REDIRECT that did not apply or could not be opened arrives here too, and is passed
        // over like any keyword that names no test.
        const int index = FindTestByName(ctx, keyword);
        if (index < 0) continue;
        const std::size_t k = static_cast<std::size_t>(index);
        int code = ParseActionWord(ctx, second);
        ActionParamText& out = ctx.testActionParam[k];
        out.clear();
        // A refused action is stored as IGNORE; its line still replaces an earlier one for the
        // same test.
        if (!CheckActionLevel(ctx, filePath, ctx.tests[k].name.view(), level, code)) code = kActionIgnore;
        ctx.testActionCode[k] = code;
        out = param;
        switch (code) {
            case kActionSubject:
                if (out.empty()) out = "SPAM: ";
                break;
            case kActionWarn:
                if (out.empty()) out = "X-RBL-Warning: %TESTNAME%: %WARNING%";
                break;
            case kActionCopyFile:
                // The parameter ends in a separator afterwards, so "D:\copies" becomes
                // "D:\copies\" where that is the separator. An empty one stays empty, since there
                // is no last character to look at.
                if (!out.empty() && out.view().back() != kPathSeparator) out.append(kPathSeparator);
                break;
            case kActionHold:
                out = ExpandDate(param);
                break;
            default:
                break;
        }
    }
    LOG_JUNK(ctx, 100, "Processed %d lines in LoadActions(%x,%d,%s).", counted, static_cast<unsigned>(depth + 1), local,
             addr.c_str());
}

// Finds the one action file that applies to an address and hands it to LoadActions. User file,
// domain file and global default are tried in that order; the first that opens is used alone, and
// nothing is merged from the others.
void LoadRecipientConfiguration(MessageContext& ctx, std::string_view address, int recipNumber) {
    FixedText<kActionAddressLimit + 1> addrText = address;
    const std::string addr = addrText.str();
    const bool forSender = recipNumber < 0;
    ctx.recipientIsLocal = 0;
    if (!forSender && recipNumber < kMaxRecips && (ctx.recips[recipNumber].recipFlags & kRecipLocal)) {
        ctx.recipientIsLocal = 1;
        LOG_JUNK(ctx, 100, "%s [%s-%s] *local*", addr.c_str(), ctx.recips[recipNumber].address.c_str(),
                 ctx.recips[recipNumber].resolvedAddress.c_str());
    }
    // The last "@" divides the address. Without one the whole text is the user and the domain is
    // empty, which leads to a user file directly in the product folder.
    std::size_t at = addr.rfind('@');
    const std::string user = at == std::string::npos ? addr : addr.substr(0, at);
    const std::string domain = at == std::string::npos ? std::string() : addr.substr(at + 1);

    // Both sides are cut to the same length, so that a long address still equals itself.
    if (!EqualsNoCase(std::string_view(addr).substr(0, kActionAddressLimit), ctx.sender.view().substr(0, kActionAddressLimit))) {
        AutoWhitelist(ctx, user, domain, recipNumber);
    } else {
        LOG_JUNK(ctx, 30,
                 "Skip AUTOWHITELIST due to the sender matches the recipient. sender=[%s] and recipient=[%s]",
                 ctx.sender.c_str(), addr.c_str());
    }
    LOG_JUNK(ctx, 100, "Domain name = %s,  User name = %s.", domain.c_str(), user.c_str());

    const char* ext = forSender ? "sender" : "junkmail";
    // Domain and user become a folder name and a file name below. A domain of ".." rules out both
    // the user and the domain file; a user of "../x" rules out the user file alone.
    const bool domainSafe = domain.empty() || IsSafePathComponent(domain);
    const bool userSafe = domainSafe && IsSafePathComponent(user);
    if (!domainSafe || !userSafe)
        LOG_JUNK(ctx, 20, "Warning: no user or domain action file for [%s]: the address is not a plain file name",
                 addr.c_str());

    bool folderFound = false;
    const std::string folder = domainSafe ? DomainFolder(domain, folderFound) : std::string();
    File file;
    std::string path;
    int level = 0;
    // User file, domain file, global default file; a domain without a
    // folder has neither of the first two, so they are not looked for.
    path = JoinPath(folder, user + "." + ext);
    // The name check has to come first: OpenNoCase must not run for a user that cannot stand as a
    // file name. The path was set beforehand so that the log line has one in any case.
    bool open = userSafe && folderFound && OpenNoCase(file, folder, user + "." + ext, path);
    LOG_JUNK(ctx, 100, "1 Tried %s: %x.", path.c_str(), open ? 1u : 0u);
    if (open) level = kLevelUserFile;
    if (!open) {
        path = JoinPath(folder, std::string("$default$.") + ext);
        // An empty domain is left out because its folder is the product folder: the global default
        // file would be opened there and count as a domain file.
        open = domainSafe && !domain.empty() && folderFound &&
               OpenNoCase(file, folder, std::string("$default$.") + ext, path);
        LOG_JUNK(ctx, 100, "2 Tried %s: %x.", path.c_str(), open ? 1u : 0u);
        if (open) level = kLevelDomainFile;
    }
    if (!open) {
        path = JoinPath(ProductDir(), std::string("$default$.") + ext);
        open = file.Open(path, FileMode::ReadSettings);
        LOG_JUNK(ctx, 100, "3 Tried %s: %x.", path.c_str(), open ? 1u : 0u);
        if (open) level = kLevelGlobalFile;
    }
    if (!open) {
        LOG_JUNK(ctx, 10, "ERROR: Could not open %s.  Does it exist?", path.c_str());
        LOG_JUNK(ctx, 10, "ERROR: Could not load any config file for %s@%s.", user.c_str(), domain.c_str());
        // Never the previous recipient's actions.
        ResetActionTable(ctx, forSender ? 1 : ctx.recipientIsLocal);
        return;
    }
    // A user or domain file of its own makes an address local, even when the recipient does not
    // carry the local flag.
    if (level > kLevelGlobalFile) ctx.recipientIsLocal = 1;
    // Changes only the name in the log and in the call: LoadActions will not read the opened
    // default file for this recipient, but keeps the actions of the global settings.
    if (!forSender && !ctx.recipientIsLocal && level == kLevelGlobalFile) path = "global.cfg";
    LOG_JUNK(ctx, 100, "Final %s: %x.", path.c_str(), 1u);
    if (forSender)
        LOG_JUNK(ctx, 50, "Using [sender] CFG file %s.", path.c_str());
    else
        LOG_JUNK(ctx, 50, "Using [%s] CFG file %s.", (ctx.directionFlags & kDirIncoming) ? "incoming" : "outgoing",
                 path.c_str());
    LoadActions(ctx, path, level, file, forSender ? 1 : ctx.recipientIsLocal, addr);
    file.Close();
}
