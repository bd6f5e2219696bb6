// Trusted senders in the mail server's files: address book, server-wide,
// domain and user lists.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "actions/trusted_senders.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "support/install.h"

namespace {

// Provides an installation with two local domains and a context that looks as if its tests had
// already run: two fired tests and a total weight of 12. A whitelisting then shows in what it
// clears, not just in its own flag.
class TrustedSendersTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallOptions o;
        o.domains = {"example.com", "second.test"};
        install = std::make_unique<TestInstall>(o);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test works on an
        // installation that did not load.
        ASSERT_EQ(install->UseInThisProcess(), 1);
        ctx = std::make_unique<MessageContext>();
        install->PrepareContext(*ctx);
        // With this switch at 0, AutoWhitelist logs that it is off and whitelists nothing, so the
        // other tests depend on it being set.
        ctx->autoWhitelist = 1;
        ctx->sender = "alice@remote.test";
        // testCount is kept apart from the vector's size, so both have to be changed together.
        ctx->tests.resize(2);
        ctx->testCount = 2;
        ctx->tests[0].name = "Zen";
        ctx->tests[0].testType = "ip4r";
        ctx->tests[0].triggered = 1;
        ctx->tests[1].name = "All";
        // The type matters here, not the name: whitelisting clears the ip4r test but leaves a
        // catchallmails test fired.
        ctx->tests[1].testType = "catchallmails";
        ctx->tests[1].triggered = 1;
        ctx->totalWeight = 12;
    }
    // A file below the data folder of example.com.
    void DomainFile(const std::string& relative, const std::string& content) {
        install->dir().Write("mail/Domains/example.com/" + relative, content);
    }
    // Inserts the section just before the closing tag and leaves the rest of the generated file as
    // it is. The file must contain "</MailConfig>": otherwise find gives npos and insert throws
    // std::out_of_range.
    void ServerWide(const std::string& section) {
        std::string xml;
        ReadWholeFile(install->mailConfigPath(), xml);
        xml.insert(xml.find("</MailConfig>"), section);
        install->dir().Write("mailserver/mailConfig.xml", xml);
    }
    std::string Log() { return install->LogText(*ctx); }
    // Declared before ctx, so the context is destroyed while the installation still exists.
    std::unique_ptr<TestInstall> install;
    std::unique_ptr<MessageContext> ctx;
};

// Puts the opening tag on a line of its own, because an entry that shares the line with
// <Whitelist> is not seen.
std::string Section(const std::string& entries) { return "  <Whitelist>\r\n" + entries + "  </Whitelist>\r\n"; }

TEST_F(TrustedSendersTest, AddressBookEntryWhitelistsWithoutReadingTheLists) {
    DomainFile("Users/bob/addressBook.xml",
               "<Contacts>\r\n  <Contact>\r\n    <EmailAddress>alice@remote.test</EmailAddress>\r\n"
               "  </Contact>\r\n</Contacts>\r\n");
    // The same sender is also put in the server-wide list. The reason text and the absent log line
    // then tell which source gave the match.
    ServerWide(Section("    <address>alice@remote.test</address>\r\n"));
    // The user part is looked up without regard to case.
    AutoWhitelist(*ctx, "Bob", "example.com", 0);
    EXPECT_EQ(ctx->whitelisted, 1);
    // The reason keeps the user part as the caller wrote it, "Bob", although the folder found is
    // "bob".
    EXPECT_EQ(ctx->whitelistReason.view(), "[Autowhitelisted; To:[Bob@example.com] From[alice@remote.test]]");
    EXPECT_EQ(ctx->tests[0].triggered, 0);
    EXPECT_EQ(ctx->tests[1].triggered, 1) << "a catch-all test stays fired";
    // The full 12 is dropped, although the catch-all test remains fired.
    EXPECT_EQ(ctx->totalWeight, 0);
    std::string log = Log();
    EXPECT_NE(log.find("Autowhitelisted: alice@remote.test"), std::string::npos) << log;
    EXPECT_EQ(log.find("Global Trused Sender Check"), std::string::npos);
}

// One run of TrustedListTest: content is written to the named file, sender replaces the fixture's,
// and reason is the exact text expected. The content is a std::string because many cases build it
// from pieces; the other members point to string literals.
struct ListCase {
    const char* what;
    const char* file;  // "server" or a path below the domain folder
    std::string content;
    const char* sender;
    const char* reason;  // empty: not whitelisted
};

// GoogleTest builds a new fixture for each case, so a file written for one case cannot affect the
// next.
class TrustedListTest : public TrustedSendersTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(TrustedListTest, FindsExactlyTheEntriesOfTheFirstSection) {
    const ListCase& c = GetParam();
    // Converted to std::string because == on two char pointers would compare addresses, not text.
    if (std::string(c.file) == "server")
        ServerWide(c.content);
    else
        DomainFile(c.file, c.content);
    ctx->sender = c.sender;
    AutoWhitelist(*ctx, "bob", "example.com", 0);
    EXPECT_EQ(ctx->whitelistReason.view(), c.reason) << c.what << "\n" << Log();
    // *c.reason is the first character of the reason, which is zero for an empty text, so one
    // field gives both expectations.
    EXPECT_EQ(ctx->whitelisted, *c.reason ? 1 : 0) << c.what;
}

const std::string kAlice = "alice@remote.test";
// Both the server-wide list and the domain file give this reason, with the domain alone after
// "To:"; the user's own list gives the full address instead.
const char* kDomainReason = "[Domain Trusted Sender whitelisted; To:[example.com] From[alice@remote.test]]";
const char* kUserReason = "[User Trusted Sender whitelisted; To:[bob@example.com] From[alice@remote.test]]";

INSTANTIATE_TEST_SUITE_P(
    Files, TrustedListTest,
    ::testing::Values(
        ListCase{"server-wide domain entry gives the domain reason", "server",
                 Section("    <domain>remote.test</domain>\r\n"), "alice@remote.test", kDomainReason},
        ListCase{"domain file address entry", "domainConfig.xml",
                 "<DomainConfig>\r\n" + Section("    <address>ALICE@remote.test</address>\r\n") + "</DomainConfig>\r\n",
                 "alice@remote.test", kDomainReason},
        ListCase{"user file value entry with the sender's domain", "Users/bob/userconfig.xml",
                 Section("    <value>remote.test</value>\r\n"), "alice@remote.test", kUserReason},
        ListCase{"user file value entry with the address", "Users/bob/userconfig.xml",
                 Section("    <value>alice@remote.test</value>\r\n"), "alice@remote.test", kUserReason},
        ListCase{"an entry on the line of <Whitelist> is not seen", "Users/bob/userconfig.xml",
                 "<Whitelist><value>" + kAlice + "</value>\r\n</Whitelist>\r\n", "alice@remote.test", ""},
        ListCase{"an entry on the closing line counts", "Users/bob/userconfig.xml",
                 "<Whitelist>\r\n<value>" + kAlice + "</value></Whitelist>\r\n", "alice@remote.test", kUserReason},
        ListCase{"only the first section is read", "Users/bob/userconfig.xml",
                 Section("    <value>other.test</value>\r\n") + Section("    <value>" + kAlice + "</value>\r\n"),
                 "alice@remote.test", ""},
        ListCase{"an entry outside the section does not count", "Users/bob/userconfig.xml",
                 "<Blacklist>\r\n<value>" + kAlice + "</value>\r\n</Blacklist>\r\n" + Section(""),
                 "alice@remote.test", ""},
        ListCase{"a longer address holding the sender is no entry", "Users/bob/userconfig.xml",
                 Section("    <address>malice@remote.test</address>\r\n    <domain>sub.remote.test</domain>\r\n"),
                 "alice@remote.test", ""},
        ListCase{"an empty sender domain matches no empty entry", "Users/bob/userconfig.xml",
                 Section("    <domain></domain>\r\n    <value></value>\r\n"), "<>", ""},
        ListCase{"address book entry must be the whole address", "Users/bob/addressBook.xml",
                 "<EmailAddress>malice@remote.test</EmailAddress>\r\n", "alice@remote.test", ""}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return "Case" + std::to_string(info.index); });

// Both the address book and the server-wide list hold the sender, so the flags alone can explain a
// result of 0.
TEST_F(TrustedSendersTest, BypassedOrSwitchedOffWhitelistsNothing) {
    DomainFile("Users/bob/addressBook.xml", "<EmailAddress>alice@remote.test</EmailAddress>\r\n");
    ServerWide(Section("    <address>alice@remote.test</address>\r\n"));
    ctx->whitelistBypassed = 1;
    AutoWhitelist(*ctx, "bob", "example.com", 0);
    EXPECT_EQ(ctx->whitelisted, 0);
    EXPECT_NE(Log().find("Bypassing whitelisting for whitelist file"), std::string::npos);

    // The bypass is lifted first, so that the second half depends on autoWhitelist alone.
    ctx->whitelistBypassed = 0;
    ctx->autoWhitelist = 0;
    AutoWhitelist(*ctx, "bob", "example.com", 0);
    EXPECT_EQ(ctx->whitelisted, 0);
    EXPECT_NE(Log().find("AUTOWHITELIST = OFF"), std::string::npos);
}

TEST_F(TrustedSendersTest, UserPartNeverLeavesTheUsersFolder) {
    // "Users/.." would be the domain folder itself.
    DomainFile("userconfig.xml", Section("    <address>alice@remote.test</address>\r\n"));
    DomainFile("addressBook.xml", "<EmailAddress>alice@remote.test</EmailAddress>\r\n");
    // Below "Users/", both ".." and "x/../.." lead back to the domain folder, where the two
    // matching files lie. An empty name would lead to "Users" itself.
    for (const char* user : {"..", "../..", "x/../..", ""}) {
        AutoWhitelist(*ctx, user, "example.com", 0);
        EXPECT_EQ(ctx->whitelisted, 0) << user;
    }
}

TEST_F(TrustedSendersTest, DomainFolderIsThatOfTheRecipient) {
    DomainFile("Users/bob/userconfig.xml", Section("    <address>alice@remote.test</address>\r\n"));
    DomainFile("domainConfig.xml", Section("    <address>alice@remote.test</address>\r\n"));
    // The locality check left example.com's folder behind.
    ctx->smDomainFolder = install->dir().Join("mail/Domains/example.com");
    // The domain is not one of the installation's. Using the folder left in smDomainFolder would
    // find alice in example.com's files and whitelist her.
    AutoWhitelist(*ctx, "bob", "remote.other", 0);
    EXPECT_EQ(ctx->whitelisted, 0);
    // A local domain this time, but nothing was written below its folder.
    AutoWhitelist(*ctx, "bob", "second.test", 0);
    EXPECT_EQ(ctx->whitelisted, 0);
    // The match comes last because whitelisted is not reset between these calls. It also shows
    // that the files used for the two misses do hold a valid entry.
    AutoWhitelist(*ctx, "bob", "example.com", 0);
    EXPECT_EQ(ctx->whitelisted, 1);
}

TEST_F(TrustedSendersTest, MissingFilesAreLoggedAndSkipped) {
    AutoWhitelist(*ctx, "bob", "example.com", 0);
    EXPECT_EQ(ctx->whitelisted, 0);
    std::string log = Log();
    // The log names the full path that was tried, and the user's list is still checked after the
    // address book was not found.
    EXPECT_NE(log.find("No " + install->dir().Join("mail/Domains/example.com/Users/bob/addressBook.xml")),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("User Trusted Sender check"), std::string::npos);
    // Called directly with a path that does not exist: the result is 0, and the log speaks of
    // userconfig.xml whatever name was passed.
    EXPECT_EQ(CheckTrustedSenders(*ctx, install->dir().Join("nothing.xml")), 0);
    EXPECT_NE(Log().find("Could not open userconfig.xml file"), std::string::npos);
}

}  // namespace
