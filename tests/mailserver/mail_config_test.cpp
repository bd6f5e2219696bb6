/*
 * Checks how a mail server installation on disk becomes the process-wide settings, and how domain
 * lookups and message paths then follow from them. The plain tests build a TestInstall and load it
 * with UseInThisProcess, which gives 1 on success and 0 on failure; the fixture tests find an
 * install and a context ready in MailTest. Expected paths are built from the same install, so no
 * fixed folder is assumed. Globals() is shared by the whole process, which is why the plain tests
 * end with ResetGlobals.
 */
#include <string>

#include "fixture.h"
#include "platform/fs.h"
#include "support/paths.h"
#include "text/limits.h"

namespace {

TEST(MailServerConfig, LoadsFoldersHostAndDns) {
    TestInstall install;
    ASSERT_EQ(install.UseInThisProcess(), 1);
    const GlobalSettings& g = Globals();
    EXPECT_EQ(g.hostName, "mail.example.com");
    EXPECT_EQ(g.dnsServer, "127.0.0.1");
    EXPECT_EQ(g.spoolDir.view(), install.spoolDir());
    EXPECT_EQ(g.procDir.view(), install.procDir());
    EXPECT_EQ(g.domainListPath.view(), JoinPath(install.mailServerDir(), "domainlist.xml"));
    EXPECT_EQ(g.domainListFormat, 1);
    EXPECT_EQ(g.copyAllAccount, "no_copyall_account");
    ResetGlobals();
}

TEST(MailServerConfig, MissingPiecesFail) {
    InstallOptions noSpool;
    noSpool.omitSpoolPath = true;
    InstallOptions noList;
    noList.omitDomainList = true;
    // One piece is left out at a time, so either gap alone is shown to fail the load.
    for (const InstallOptions& o : {noSpool, noList}) {
        TestInstall install(o);
        EXPECT_EQ(install.UseInThisProcess(), 0);
        std::string log;
        ReadWholeFile(JoinPath(install.productDir(), "logs/junk.log"), log);
        EXPECT_NE(log.find("LoadInfoFromXML return FALSE"), std::string::npos);
    }
    {
        TestInstall install;
        install.DeleteSettingsStore();
        EXPECT_EQ(install.UseInThisProcess(), 0);
    }
    ResetGlobals();
}


// Runs the same lookups over the same domains in either list format. The parameter goes into the
// install options, so the list has that format from the start.
class DomainListTest : public MailTest, public ::testing::WithParamInterface<int> {
protected:
    // Static because it is called while the arguments of the base constructor are evaluated,
    // before this object has any usable state.
    static InstallOptions Options(int format) {
        InstallOptions o;
        o.domainListFormat = format;
        o.domains = {"example.com", "second.test"};
        o.aliases = {{"alias.test", "second.test"}};
        o.forwardedDomains = {"forwarded.test"};
        return o;
    }
    DomainListTest() : MailTest(Options(GetParam())) {}
};

TEST_P(DomainListTest, Lookups) {
    EXPECT_EQ(Globals().domainListFormat, GetParam());
    // Result 1 is a listed domain or a name below it, 2 an alias, 0 anything else; primary is then
    // the listed domain, the alias's target or empty. ample.com is a plain tail of example.com and
    // must miss: a match has to start the name or follow a dot, as in mail.second.test.
    struct Case {
        const char* domain;
        int result;
        const char* primary;
    } cases[] = {
        {"example.com", 1, "example.com"},  {"EXAMPLE.com", 1, "example.com"}, {"mail.second.test", 1, "second.test"},
        {"alias.test", 2, "second.test"},   {"remote.test", 0, ""},           {"ample.com", 0, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        FixedText<kAddressWidth> primary;
        EXPECT_EQ(IsLocalDomain(*ctx, c.domain, primary), c.result) << c.domain;
        EXPECT_EQ(primary, c.primary) << c.domain;
    }
    FixedText<kAddressWidth> primary;
    // The lookup also leaves the domain's mail folder in the context. It is asked again because
    // the loop above ended on a miss.
    IsLocalDomain(*ctx, "second.test", primary);
    EXPECT_EQ(ctx->smDomainFolder.view(), install.dir().Join("mail/Domains/second.test"));
    EXPECT_EQ(IsForwardedDomain(*ctx, "Forwarded.test", primary), 1);
    EXPECT_EQ(IsForwardedDomain(*ctx, "example.com", primary), 0);
}

TEST_P(DomainListTest, LocalityOfRecipients) {
    ctx->smDomainFwdIncoming = 1;
    // alias.test is rewritten to its target second.test, forwarded.test counts as local but keeps
    // its address, and remote.test gets no flag. One remote recipient among local ones still
    // leaves a message from a remote sender incoming.
    Claim(MakeEnvelope("s@remote.test", "a@alias.test,b@forwarded.test,c@remote.test"), MakeMessage("10.1.2.3"));
    ASSERT_EQ(GetEnvelope(*ctx), 1);
    EXPECT_EQ(ctx->recips[0].recipFlags, kRecipLocal);
    EXPECT_EQ(ctx->recips[0].resolvedAddress, "a@second.test");
    EXPECT_EQ(ctx->recips[1].recipFlags, kRecipLocal);
    EXPECT_EQ(ctx->recips[1].resolvedAddress, "b@forwarded.test");
    EXPECT_EQ(ctx->recips[2].recipFlags, 0);
    EXPECT_EQ(ctx->directionFlags, kDirIncoming);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, DomainListTest, ::testing::Values(1, 0));

TEST(DomainList, AliasAfterDomainLineIsNotRecognised) {
    TestInstall install;
    ASSERT_EQ(install.UseInThisProcess(), 1);
    // Written after the settings were loaded, as the lookup reads the list when it is called. The
    // alias stands below the line of its domain, so it counts as an unknown name and gives 0, not
    // 2.
    install.dir().Write("mailserver/domainlist.xml",
                        "<?xml version=\"1.0\"?>\r\n<DomainList>\r\n  <Domain name=\"example.com\" />\r\n"
                        "  <DomainAlias name=\"late.test\" domain=\"example.com\" />\r\n</DomainList>\r\n");
    auto ctx = std::make_unique<MessageContext>();
    FixedText<kAddressWidth> primary;
    EXPECT_EQ(IsLocalDomain(*ctx, "late.test", primary), 0);
    // A list that cannot be opened makes every domain remote.
    install.PrepareContext(*ctx);
    DeleteFile(JoinPath(install.mailServerDir(), "domainlist.xml"));
    EXPECT_EQ(IsLocalDomain(*ctx, "example.com", primary), 0);
    // The result 0 is the same for an unlisted domain; the log line tells the two apart.
    EXPECT_NE(install.LogText(*ctx).find("Cannot open the domain list"), std::string::npos);
    ResetGlobals();
}

// Lines of the domain list are read in pieces of 499 characters, each
// searched on its own: a domain's element is found when it ends in the first
// piece or lies wholly in the next, not when it crosses from one to the other.
TEST(DomainList, LongLinesAreSearchedInPieces) {
    TestInstall install;
    ASSERT_EQ(install.UseInThisProcess(), 1);
    ASSERT_EQ(Globals().domainListFormat, 1);
    const std::string element = "<Domain name=\"example.com\"";
    // The element has 26 characters, so with pieces of 499 the indents are 473, 474 and 499. At
    // 473 it fills positions 473 to 498 and ends the first piece; at 474 its closing quote falls
    // on 499, the start of the next.
    const std::size_t piece = kDomainLineRead - 1;
    const struct {
        std::size_t indent;
        int result;
    } cases[] = {
        {piece - element.size(), 1},      // ends with the first piece
        {piece - element.size() + 1, 0},  // its last character starts the next
        {piece, 1},                       // the next piece begins with it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.indent);
        install.dir().Write("mailserver/domainlist.xml", "<?xml version=\"1.0\"?>\r\n<DomainList>\r\n" +
                                                             std::string(c.indent, ' ') + element +
                                                             " />\r\n</DomainList>\r\n");
        auto ctx = std::make_unique<MessageContext>();
        FixedText<130> primary;
        EXPECT_EQ(IsLocalDomain(*ctx, "example.com", primary), c.result);
    }
    ResetGlobals();
}

TEST_F(MailTest, MessagePaths) {
    std::string path = install.DropPairIn(install.workDir(), "Ab12", "x", "y");
    ASSERT_EQ(SetMessagePaths(*ctx, path), 1);
    EXPECT_EQ(ctx->argPath.view(), path);
    EXPECT_EQ(ctx->dataPath.view(), path);
    EXPECT_EQ(ctx->envelopePath.view(), JoinPath(install.workDir(), "Ab12.hdr"));
    EXPECT_EQ(ctx->dataFileName, "Ab12.eml");
    EXPECT_EQ(ctx->messageName, "Ab12");
    EXPECT_EQ(ctx->holdDir.view(), JoinPath(install.spoolDir(), "spam"));
    EXPECT_EQ(ctx->holdDataPath.view(), JoinPath(install.spoolDir(), "spam/Ab12.eml"));
    EXPECT_EQ(ctx->charsetEnvelopePath.view(), JoinPath(install.spoolDir(), "charset/Ab12.hdr"));
    EXPECT_TRUE(FolderExists(ctx->holdDir.view()));
    EXPECT_TRUE(FolderExists(ctx->charsetDir.view()));
    EXPECT_EQ(ctx->fileNameOffset, static_cast<int>(install.workDir().size() + 1));

    // Without a separator there is no folder to derive the other paths from, so the call fails.
    EXPECT_EQ(SetMessagePaths(*ctx, "no-separator.eml"), 0);
}

TEST_F(MailTest, EnvelopeNameFollowsTheClaimedCase) {
    // The poller claims A.EML with the envelope a.hdr.
    install.dir().Write("spool/proc/work/a.hdr", MakeEnvelope("s@remote.test", "u@example.com"));
    // Swapping the extension of A.EML would keep the capital A, a name that a case-sensitive file
    // system does not find.
    std::string data = install.dir().Write("spool/proc/work/A.EML", MakeMessage("10.1.2.3"));
    ASSERT_EQ(SetMessagePaths(*ctx, data), 1);
    EXPECT_TRUE(SameFileName(ctx->envelopePath.view(), JoinPath(install.workDir(), "a.hdr"))) << ctx->envelopePath.c_str();
}

TEST(MessagePaths, SpoolUnderAFolderNamedLikeProc) {
    TestInstall install;
    ASSERT_EQ(install.UseInThisProcess(), 1);
    // The spool folder comes from the mail server, not from the first
    // "proc" in the path.
    std::string spool = install.dir().Join("processing/spool");
    Globals().spoolPath = spool;
    auto ctx = std::make_unique<MessageContext>();
    // No such file is written: setting the paths does not need the message to exist.
    std::string data = JoinPath(spool, "proc/work/m.eml");
    ASSERT_EQ(SetMessagePaths(*ctx, data), 1);
    EXPECT_EQ(Globals().spoolDir.view(), spool);
    EXPECT_EQ(ctx->holdDir.view(), JoinPath(spool, "spam"));

    // Without a known spool the folder above "proc" is the spool, and a path
    // without "proc" keeps everything in its own folder.
    Globals().spoolPath.clear();
    ASSERT_EQ(SetMessagePaths(*ctx, JoinPath(install.spoolDir(), "proc/work/m.eml")), 1);
    EXPECT_EQ(Globals().spoolDir.view(), install.spoolDir());
    EXPECT_EQ(ctx->holdDir.view(), JoinPath(install.spoolDir(), "spam"));
    std::string other = install.dir().Join("elsewhere");
    ASSERT_EQ(SetMessagePaths(*ctx, JoinPath(other, "m.eml")), 1);
    EXPECT_EQ(ctx->holdDir.view(), other);
    ResetGlobals();
}

TEST(MessagePaths, FallbackDnsServer) {
    InstallOptions o;
    o.dnsServer = "";
    TestInstall install(o);
    ASSERT_EQ(install.UseInThisProcess(), 1);
    // An empty server does not fail the load; SetMessagePaths later puts the fallback into the
    // shared settings.
    EXPECT_TRUE(Globals().dnsServer.empty());
    auto ctx = std::make_unique<MessageContext>();
    ASSERT_EQ(SetMessagePaths(*ctx, JoinPath(install.workDir(), "m.eml")), 1);
    EXPECT_EQ(Globals().dnsServer, kFallbackDnsServer);
    ResetGlobals();
}

}  // namespace
