/*
 * Checks how a recipient's action file is chosen and read, and what the resulting actions do to a
 * message. Tests defines five tests with global.CFG actions, LoadFile or
 * LoadRecipientConfiguration fills the per-test action table in the context, Fire marks tests as
 * triggered, and DoAction carries out the table's entries for the marked ones. Results are read
 * from the context, the log and the data file. Where no action file is loaded, ResetActionTable
 * has to run between Tests and DoAction.
 */
#include <string>
#include <vector>

#include "action_fixture.h"
#include "actions/action_steps.h"
#include "junkmail/junkmail.h"
#include "platform/file.h"
#include "support/paths.h"
#include "text/limits.h"

namespace {

class ResolveTest : public ActionFixture {
protected:
    // Five tests T1..T5 of weight 1..5, each with a global.CFG action.
    void Tests(const std::vector<std::string>& actions) {
        // All five definitions go in before the first action line, which refers to its test by
        // name. For i = 0 the line is T1 fromfile none x 1 0; a shorter action list leaves the
        // later tests without an action line.
        for (int i = 0; i < 5; ++i)
            ParseJunkMailLine(*ctx, "T" + std::to_string(i + 1) + " fromfile none x " + std::to_string(i + 1) + " 0");
        for (std::size_t i = 0; i < actions.size(); ++i)
            ParseJunkMailLine(*ctx, "T" + std::to_string(i + 1) + " " + actions[i]);
    }
    // Test numbers start at 1 and the context's arrays at 0. Earlier marks are not cleared, so a
    // test that fires in stages must reset triggered itself.
    void Fire(std::initializer_list<int> which) {
        for (int i : which) ctx->tests[static_cast<std::size_t>(i - 1)].triggered = 1;
    }
    int Code(int test) const { return ctx->testActionCode[static_cast<std::size_t>(test - 1)]; }
    std::string Param(int test) const { return ctx->testActionParam[static_cast<std::size_t>(test - 1)].str(); }
    void LoadFile(const std::string& path, int level, const char* address = "bob@example.com") {
        File f;
        // A failed ASSERT returns from this helper but not from the calling test, which goes on
        // with its own checks.
        ASSERT_TRUE(f.Open(path, FileMode::Read));
        LoadActions(*ctx, path, level, f, 1, address);
    }
};

TEST_F(ResolveTest, ActionSetLineOrder) {
    // A set keeps no order, so the text lists actions in a fixed one and calls the last listed the
    // last action: SUBJECT and WARN give WARN SUBJECT, whichever was added first.
    const std::pair<ActionSet, const char*> cases[] = {
        {ActionBit(kActionSubject) | ActionBit(kActionWarn), "WARN SUBJECT  [LAST ACTION=SUBJECT]"},
        {ActionBit(kActionCopyFile) | ActionBit(kActionCopyTo), "COPYFILE COPYTO  [LAST ACTION=COPYTO]"},
        {ActionBit(kActionDeleteRecipient), "'DELETED RECIPIENT'  [LAST ACTION=DELETE_RECIPIENT]"},
        {0, "NO ACTIONS WERE TAKEN "},
    };
    for (const auto& [set, text] : cases) EXPECT_EQ(ActionSetText(set), text);
}

TEST_F(ResolveTest, ActionFileLinesLevelsAndRedirects) {
    Tests({"SUBJECT [G]", "HOLD x", "LOG"});
    const std::string user = inst.WriteProductFile("example.com/bob.junkmail",
                                                   "T1 SUBJECT\r\nT2 REJECT\r\nT3 DELETE_RECIPIENT\r\nT4 COPYFILE /c\r\n");
    LoadFile(user, kLevelUserFile);
    EXPECT_EQ(Code(1), kActionSubject);
    // SUBJECT without a text gets a built-in tag, not the [G] of the global.CFG line.
    EXPECT_EQ(Param(1), "SPAM: ");
    // An unknown action name turns into LOG; T2 does not fall back to its global HOLD.
    EXPECT_EQ(Code(2), kActionLog);
    EXPECT_EQ(Code(3), kActionDeleteRecipient);
    EXPECT_EQ(Param(4), JoinPath("/c", ""));
    EXPECT_EQ(Code(5), kActionIgnore);  // not the global.CFG default
    EXPECT_TRUE(Logged("('REJECT' is not an ACTION)"));

    const std::string def = inst.WriteProductFile("$default$.junkmail", "T3 DELETE_RECIPIENT\r\n");
    LoadFile(def, kLevelGlobalFile);
    EXPECT_EQ(Code(3), kActionIgnore);
    EXPECT_TRUE(Logged("is not allowed in the $default$.junkmail file. This is per user/domain setting. This action "
                       "will be set to IGNORE"));

    const std::string target = inst.WriteProductFile("sales.junkmail", "T2 DELETE_RECIPIENT\r\n");
    const std::string domain = inst.WriteProductFile(
        "example.com/$default$.junkmail", "T1 WARN\r\nREDIRECT @example.com " + target + "\r\nT5 DELETE\r\n");
    LoadFile(domain, kLevelDomainFile);
    EXPECT_EQ(Code(1), kActionIgnore);  // dropped by the redirect
    EXPECT_EQ(Code(2), kActionDeleteRecipient);
    EXPECT_EQ(Code(5), kActionIgnore);  // after the redirect: never read
    EXPECT_TRUE(Logged("Redirecting bob@example.com to file " + target + "."));

    // A file redirecting to itself stops after ten steps.
    const std::string loop = inst.WriteProductFile("loop.junkmail", "REDIRECT bob@example.com " +
                                                                        inst.productDir() + "/loop.junkmail\r\n");
    LoadFile(loop, kLevelUserFile);
    EXPECT_TRUE(Logged("more than 10 redirections"));
}

// The parameter of an action file line keeps 1000 characters.
TEST_F(ResolveTest, ActionLineParameterAtItsLimit) {
    Tests({});
    for (std::size_t length : {kActionLineParamLimit, kActionLineParamLimit + 1}) {
        SCOPED_TRACE(length);
        // The prefix is 8 characters, so the text has exactly the tested length; one over the
        // limit loses its last w.
        const std::string text = "X-Long: " + std::string(length - 8, 'w');
        const std::string user = inst.WriteProductFile("example.com/bob.junkmail", "T1 WARN " + text + "\r\n");
        LoadFile(user, kLevelUserFile);
        EXPECT_EQ(Code(1), kActionWarn);
        EXPECT_EQ(Param(1), text.substr(0, kActionLineParamLimit));
    }
}

TEST_F(ResolveTest, RedirectChainsUpToTheirLimit) {
    // A chain of exactly the limit reaches its last file; one step more is
    // refused in the file that would take it.
    Drop(MakeEnvelope("s@remote.test", "bob@example.com"), MakeMessage("192.0.2.1"));
    for (int steps : {kMaxRedirects, kMaxRedirects + 1}) {
        SCOPED_TRACE(steps);
        Tests({});
        // The first chain leaves T1 at DELETE, which must not pass for the second chain's result.
        ResetActionTable(*ctx, 1);
        const std::string prefix = "chain" + std::to_string(steps) + "-";
        auto name = [&](int i) { return inst.productDir() + "/" + prefix + std::to_string(i) + ".junkmail"; };
        // File i points to file i + 1, so the file numbered steps is reached after that many
        // redirects. With one step too many, file kMaxRedirects refuses to go on, and the log
        // names the target it would have taken.
        for (int i = 0; i < steps; ++i)
            inst.WriteProductFile(prefix + std::to_string(i) + ".junkmail",
                                  "REDIRECT bob@example.com " + name(i + 1) + "\r\n");
        inst.WriteProductFile(prefix + std::to_string(steps) + ".junkmail", "T1 DELETE\r\n");
        LoadFile(name(0), kLevelUserFile);
        const bool refused = Logged("to file " + name(kMaxRedirects + 1) + ": more than 10 redirections");
        EXPECT_EQ(refused, steps > kMaxRedirects);
        EXPECT_EQ(Code(1) == kActionDelete, steps <= kMaxRedirects);
    }
}

TEST_F(ResolveTest, RemoteRecipientGetsTheGlobalDefaultsAndNoFileKeepsNothingOfThePrevious) {
    Drop(MakeEnvelope("s@remote.test", "carol@remote.test,dan@example.com"), MakeMessage("192.0.2.1"));
    Tests({"SUBJECT [G]"});
    inst.WriteProductFile("$default$.junkmail", "T1 DELETE\r\n");
    // Carol is remote, so the DELETE in the product's default file is passed over for the global
    // SUBJECT.
    LoadRecipientConfiguration(*ctx, "carol@remote.test", 0);
    EXPECT_EQ(Code(1), kActionSubject);
    EXPECT_TRUE(Logged("Using [incoming] CFG file global.cfg."));
    LoadRecipientConfiguration(*ctx, "dan@example.com", 1);
    EXPECT_EQ(Code(1), kActionDelete);
    DeleteFile(inst.productDir() + "/$default$.junkmail");
    LoadRecipientConfiguration(*ctx, "dan@example.com", 1);
    // Dan is local and has no file left: neither the DELETE loaded just before nor the global
    // SUBJECT may apply.
    EXPECT_EQ(Code(1), kActionIgnore);
    EXPECT_TRUE(Logged("ERROR: Could not load any config file for dan@example.com."));
}

// Which action file a recipient gets: the user's file, then the domain's
// default, in the domain's folder found in either spelling, else the
// product's default; a domain without a folder goes straight to the last.
TEST_F(ResolveTest, RecipientFileIsUserThenDomainThenProductDefault) {
    Drop(MakeEnvelope("s@remote.test", "r@remote.test"), MakeMessage("192.0.2.1"));
    Tests({"SUBJECT [G]"});
    inst.WriteProductFile("$default$.junkmail", "T2 WARN\r\n");
    auto at = [&](const std::string& relative) { return NativePath(inst.productDir() + "/" + relative); };
    // Where names are stored without regard to case, the first spelling tried
    // is found as it stands.
#ifdef _WIN32
    const bool noCase = true;
#else
    const bool noCase = false;
#endif
    // A Tried line ends in 0 for a missing file and 1 for one found. Files stay on disk between
    // cases, so cat and Dee find the example.com folder that ann's case made.
    const struct {
        const char* address;
        const char* file;  // written below the product folder; nullptr: none
        std::vector<std::string> logged;
    } cases[] = {
        {"ann@example.com", "example.com/ann.junkmail", {"Using [outgoing] CFG file " + at("example.com/ann.junkmail.")}},
        {"cat@EXAMPLE.COM", "example.com/cat.junkmail",
         {"Using [outgoing] CFG file " + at(noCase ? "EXAMPLE.COM/cat.junkmail." : "example.com/cat.junkmail.")}},
        {"Dee@example.com", "example.com/dee.junkmail",
         {"Using [outgoing] CFG file " + at(noCase ? "example.com/Dee.junkmail." : "example.com/dee.junkmail.")}},
        {"eve@example.org", "example.org/$default$.junkmail",
         {"1 Tried " + at("example.org/eve.junkmail: 0."),
          "Using [outgoing] CFG file " + at("example.org/$default$.junkmail.")}},
        {"fay@nofolder.test", nullptr,
         {"1 Tried " + at("nofolder.test/fay.junkmail: 0."), "2 Tried " + at("nofolder.test/$default$.junkmail: 0."),
          "3 Tried " + at("$default$.junkmail: 1."), "Using [outgoing] CFG file global.cfg."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        if (c.file) inst.WriteProductFile(c.file, "T1 DELETE\r\n");
        LoadRecipientConfiguration(*ctx, c.address, 0);
        // For fay the product's default file is found, yet the global action is used. The other
        // addresses get DELETE from their user or domain file without being local either.
        EXPECT_EQ(Code(1), c.file ? kActionDelete : kActionSubject);  // not local: global.CFG
        for (const std::string& line : c.logged) EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
    }
}

TEST_F(ResolveTest, WhitelistFileEntries) {
    Drop(MakeEnvelope("Joe@Shop.example.net", "bob@example.com"), MakeMessage("192.0.2.1"));
    // The sender is compared without regard to case. An address in angle brackets is taken out of
    // its display name. A leading @ needs the whole host, so @example.net fails, while a leading
    // dot accepts hosts below the domain. The mailbox all stands for any sender at that host, and
    // a bare word such as shop matches nothing here.
    const std::pair<const char*, bool> cases[] = {
        {"Joe Shop <joe@shop.example.net>", true}, {"@shop.EXAMPLE.net", true}, {".example.NET", true}, {"@example.net", false},
        {"all@shop.example.net", true},            {"shop", false},        {"other@shop.example.net", false},
        {"all@any.sender", true},
    };
    for (const auto& [entry, match] : cases) {
        // Cleared each round, or a match would carry over into the next entry's result.
        ctx->whitelisted = 0;
        ApplyWhitelistFile(*ctx, inst.WriteProductFile("w.txt", std::string("# c\r\n") + entry + "\r\n"));
        EXPECT_EQ(ctx->whitelisted, match ? 1 : 0) << entry;
    }
}

TEST_F(ResolveTest, DoActionStopsAtDeleteAndCollectsTexts) {
    Drop(MakeEnvelope("s@remote.test", "bob@example.com"), MakeMessage("192.0.2.1"));
    Tests({"SUBJECT [A]", "WARN X-A: %TESTNAME%", "DELETE", "SUBJECT [D]", "WARN X-E: 1"});
    // No action file is loaded here, so this step brings the global.CFG actions into the table.
    ResetActionTable(*ctx, 0);
    Fire({1, 2, 3, 4, 5});
    int header = 0, goOn = 1;
    ActionSet all = 0;
    // Tests are worked through in order: T1 sets the tag, T2 adds its header line with its own
    // name filled in, and T3 deletes and ends the run, so T4's [D] and T5's line leave no trace.
    // goOn turns 0 to tell the caller to stop.
    DoAction(*ctx, "bob@example.com", header, all, &goOn);
    EXPECT_EQ(goOn, 0);
    EXPECT_EQ(ctx->messageAction, kActionDelete);
    EXPECT_EQ(ctx->subjectTag.str(), "[A]");
    EXPECT_EQ(ctx->addedHeaderLines.str(), "X-A: T2\r\n");
    EXPECT_TRUE(Logged("Action(s) taken for [bob@example.com] = WARN SUBJECT DELETE  [LAST ACTION=DELETE]"));

    // A whitelisted message: nothing final.
    ctx->whitelisted = 1;
    // The same tests are still marked, so only the whitelist keeps DELETE from being chosen again.
    // The go-on flag may be null.
    DoAction(*ctx, "bob@example.com", header, all, nullptr);
    EXPECT_EQ(ctx->messageAction, 0);
    EXPECT_TRUE(Logged("= WHITELISTED [LAST ACTION=WHITELISTED]"));
}

TEST_F(ResolveTest, HoldPathsAndAttach) {
    Drop(MakeEnvelope("s@remote.test", "bob@example.com"), MakeMessage("192.0.2.1"));
    Tests({"HOLD sub", "HOLD " + RootedPath("/abs/folder/"), "ATTACH", "ATTACH"});
    ResetActionTable(*ctx, 0);
    const std::string spam = ctx->holdDir.str();
    int header = 0;
    ActionSet all = 0;
    Fire({1});
    DoAction(*ctx, "x", header, all, nullptr);
    // A relative folder goes below the spam folder and leaves holdDir as it was; the absolute one
    // in the next step replaces holdDir and loses its trailing slash.
    EXPECT_EQ(ctx->holdDataPath.str(), JoinPath(spam, "sub/m1.eml"));
    EXPECT_EQ(ctx->holdDir.str(), spam);
    Fire({2});
    DoAction(*ctx, "x", header, all, nullptr);
    EXPECT_EQ(ctx->holdDir.str(), RootedPath("/abs/folder"));
    EXPECT_EQ(ctx->holdEnvelopePath.str(), RootedPath("/abs/folder/m1.hdr"));

    inst.WriteProductFile("spamattach.eml",
                          "Subject: wrapped\r\nContent-Type: multipart/mixed; boundary=\"%RANDOMSTRING%\"\r\n\r\n"
                          "--%RANDOMSTRING%\r\nContent-Type: message/rfc822\r\n\r\n");
    const std::string before = Data();
    ctx->tests[0].triggered = ctx->tests[1].triggered = 0;
    // Two ATTACH actions must wrap the message once; a second wrap would put the template in twice
    // and fail the comparison below.
    Fire({3, 4});
    DoAction(*ctx, "x", header, all, nullptr);
    const std::string after = Data();
    // Read after the action, which replaces the placeholder. One value has to fill each
    // %RANDOMSTRING%, or the boundary named in the header would not match the part lines.
    const std::string b = ctx->randomString.str();
    EXPECT_NE(b, "SomeRandomStuffGoesHere");
    // The closing boundary line is not in the template; it is added after the original message.
    EXPECT_EQ(after, "Subject: wrapped\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
                         "\r\nContent-Type: message/rfc822\r\n\r\n" + before + "--" + b + "--\r\n\r\n");
    EXPECT_TRUE(Logged("Skipping ATTACH action, since already done."));
}

}  // namespace
