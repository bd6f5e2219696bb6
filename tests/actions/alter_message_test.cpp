#include <string>

#include "action_fixture.h"
#include "actions/action_steps.h"
#include "mailserver/spare_file.h"
#include "support/failing_moves.h"
#include "text/limits.h"

namespace {

class AlterMessageTest : public ActionFixture {
protected:
    // Arguments follow AlterMessage: header lines, subject tag, text above the body, footer. An
    // empty string leaves that change out.
    std::string Alter(const std::string& data, const char* headers, const char* tag, const char* bodyHeader,
                      const char* footer) {
        // A new context per call lets one test rewrite several messages; the pair keeps its
        // default name, so each call replaces the last one.
        ctx = std::make_unique<MessageContext>();
        inst.PrepareContext(*ctx);
        Drop(MakeEnvelope("a@remote.test", "bob@example.com"), data);
        AlterMessage(*ctx, headers, tag, bodyHeader, footer);
        // Nothing is left beside the pair but the rewrite's note.
        EXPECT_EQ(ListFiles(inst.workDir(), "*").size() - ListFiles(inst.workDir(), "*.eml.altered").size(), 2u);
        return Data();
    }
};

const std::string kHead = "From: a@remote.test\r\nSubject: Hello\r\n";

TEST_F(AlterMessageTest, SinglePartPlainAndHtml) {
    // New header lines go after the existing ones, before the blank line. In plain text the footer
    // is set off by two blank lines and a "---" line.
    EXPECT_EQ(Alter(kHead + "Content-Type: text/plain\r\n\r\nLine 1\r\nLine 2\r\n", "X-W: 1\r\n", "[SPAM] ", "TOP\r\n",
                    "FOOT\r\n"),
              "From: a@remote.test\r\nSubject: [SPAM] Hello\r\nContent-Type: text/plain\r\nX-W: 1\r\n\r\nTOP\r\n"
              "Line 1\r\nLine 2\r\n\r\n\r\n---\r\nFOOT\r\n");
    // An HTML part gets the footer as a small HTML document of its own after the existing markup,
    // which stays as it was.
    EXPECT_EQ(Alter(kHead + "Content-Type: text/html; charset=us-ascii\r\n\r\n<p>x</p>\r\n", "", "", "", "FOOT\r\n"),
              kHead + "Content-Type: text/html; charset=us-ascii\r\n\r\n<p>x</p>\r\n"
                      "<html><body><br>---<br>FOOT\r\n<br><br></body></html>\r\n");
}

TEST_F(AlterMessageTest, AlternativePartsGetTheirOwnFormsAndMixedTextPartsNone) {
    // The quoted boundary holds parentheses and sits on a folded line: reading "(1)" as a comment
    // would yield the wrong boundary, and the parts would not be found. Preamble and epilogue must
    // survive too.
    const std::string alt = kHead +
                            "Content-Type: multipart/alternative;\r\n\tboundary=\"b(1)\"\r\n\r\npreamble\r\n"
                            "--b(1)\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
                            "--b(1)\r\nContent-Type: text/html\r\n\r\n<b>html</b>\r\n--b(1)--\r\nepilogue\r\n";
    EXPECT_EQ(Alter(alt, "", "", "TOP\r\n", "FOOT\r\n"),
              kHead +
                  "Content-Type: multipart/alternative;\r\n\tboundary=\"b(1)\"\r\n\r\npreamble\r\n"
                  "--b(1)\r\nContent-Type: text/plain\r\n\r\nTOP\r\nplain\r\n\r\n\r\n---\r\nFOOT\r\n"
                  "--b(1)\r\nContent-Type: text/html\r\n\r\n<html><body><br>TOP\r\n<br><br></body></html>\r\n"
                  "<b>html</b>\r\n<html><body><br>---<br>FOOT\r\n<br><br></body></html>\r\n--b(1)--\r\nepilogue\r\n");

    // Without a Subject line, one holding just the tag is added ahead of the extra header lines.
    // The text part inside multipart/mixed gets neither top text nor footer.
    const std::string mixed = "From: a@remote.test\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
                              "--m\r\nContent-Type: text/plain\r\n\r\ntext\r\n--m--\r\n";
    EXPECT_EQ(Alter(mixed, "X-W: 1\r\n", "[S] ", "TOP\r\n", "FOOT\r\n"),
              "From: a@remote.test\r\nContent-Type: multipart/mixed; boundary=m\r\nSubject: [S] \r\nX-W: 1\r\n\r\n"
              "--m\r\nContent-Type: text/plain\r\n\r\ntext\r\n--m--\r\n");
}

// The tag goes in front of the subject text, and "Subject:x" gains the usual space on the way:
// "Subject: T x".
TEST_F(AlterMessageTest, SubjectRules) {
    // Already tagged: unchanged.
    EXPECT_EQ(Alter("Subject: [S] x\r\n\r\nb\r\n", "", "[S] ", "", ""), "Subject: [S] x\r\n\r\nb\r\n");
    EXPECT_TRUE(Logged("Already changed subject"));
    // No Content-Type: no body texts, subject and header lines all the same.
    EXPECT_EQ(Alter("Subject:x\r\n\r\nb\r\n", "X-A: 1\r\n", "T ", "TOP", "FOOT"),
              "Subject: T x\r\nX-A: 1\r\n\r\nb\r\n");
    // A header block cut short gets no body texts.
    EXPECT_EQ(Alter("Subject: x\r\nContent-Type: text/plain\r\n", "", "T ", "TOP\r\n", "FOOT\r\n"),
              "Subject: T x\r\nContent-Type: text/plain\r\n");
}

TEST_F(AlterMessageTest, EncodedPartsAreNeverCorrupted) {
    // Plain text inserted into this block would break its encoding, so the part has to come out
    // unchanged, with a log line instead of a footer.
    const std::string b64 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\r\n";
    const std::string msg = kHead +
                            "Content-Type: multipart/alternative; boundary=zz\r\n\r\n"
                            "--zz\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 +
                            "--zz\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                            "<p>a=3Db</p>\r\n--zz--\r\n";
    // In the quoted-printable part the footer is encoded as well: "=" becomes "=3D" and the space
    // before the line end "=20", so "F=1 " turns into "F=3D1=20".
    const std::string out = Alter(msg, "", "", "", "F=1 \r\n");
    EXPECT_EQ(out, kHead +
                       "Content-Type: multipart/alternative; boundary=zz\r\n\r\n"
                       "--zz\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 +
                       "--zz\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                       "<p>a=3Db</p>\r\n<html><body><br>---<br>F=3D1=20\r\n<br><br></body></html>\r\n--zz--\r\n");
    EXPECT_TRUE(Logged("Not adding the footer to a base64-encoded text/plain part"));
}

TEST_F(AlterMessageTest, DeepNestingAndLongLinesAreCopied) {
    std::string msg = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
    // Boundaries b0 to b59 make 60 nested levels, more than the 50 named in the log line.
    for (int i = 1; i < 60; ++i)
        msg += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
               "\r\n\r\n";
    msg += "--b59\r\nContent-Type: text/plain\r\n\r\n" + std::string(10000, 'x') + "\r\n";
    for (int i = 59; i >= 0; --i) msg += "--b" + std::to_string(i) + "--\r\n";
    std::string expected = msg;
    // "Subject: deep" with its line break is 9 + 4 + 2 = 15 characters; nothing after it may
    // differ.
    expected.replace(0, 15, "Subject: [S] deep\r\n");
    EXPECT_EQ(Alter(msg, "", "[S] ", "TOP", "FOOT"), expected);
    EXPECT_TRUE(Logged("50 is too many MIME levels to recurse"));
}

// The rewrite reads a header from its first kAlterHeaderParseLimit characters,
// unfolded up to kAlterUnfoldLimit - 1: the footer shows whether it saw the boundary.
TEST_F(AlterMessageTest, BoundaryIsSeenOnlyWithinTheHeaderLimits) {
    const std::string part = "--b1\r\nContent-Type: text/plain\r\n\r\ntext\r\n--b1--\r\n";
    const std::string withFooter = "--b1\r\nContent-Type: text/plain\r\n\r\ntext\r\n\r\n\r\n---\r\nFOOT\r\n--b1--\r\n";
    const std::string type = "Content-Type: multipart/alternative;";
    const std::string param = " boundary=b1";
    // One line: the parameter ends at the cut, or starts just after it.
    const std::string atCut = type + " x=" + std::string(kAlterHeaderParseLimit - type.size() - 3 - param.size(), 'p');
    const std::string pastCut = atCut + std::string(param.size(), 'p');
    ASSERT_EQ((atCut + param).size(), kAlterHeaderParseLimit);
    // Folded: the last continuation brings the unfolded header to 4095
    // characters and is collected, or would pass it and is not; either way
    // the lines are copied whole and the boundary before them is used.
    // Lines are read in pieces of kAlterLineLimit, so the padding takes three.
    const std::string pad = "\t" + std::string(2000, 'p') + "\r\n\t" + std::string(2000, 'p') + "\r\n";
    const std::size_t rest = kAlterUnfoldLimit - 1 - type.size() - param.size() - 1 - 4000;
    const std::string folded = type + "\r\n\t" + param + ";\r\n" + pad;
    const struct {
        std::string header;
        bool seen;
    } cases[] = {
        {atCut + param + "\r\n", true},
        {pastCut + param + "\r\n", false},
        {folded + "\t" + std::string(rest, 'p') + "\r\n", true},
        {folded + "\t" + std::string(rest + 1, 'p') + "\r\n", true},
    };
    for (const auto& c : cases) {
        const std::string out = Alter(kHead + c.header + "\r\n" + part, "", "", "", "FOOT\r\n");
        // Header lines are copied whole either way.
        EXPECT_EQ(out, kHead + c.header + "\r\n" + (c.seen ? withFooter : part)) << c.header.size();
    }
}

// Messages larger than the rewrite's 64 KiB read and write buffers come out
// byte for byte as they should, however their lines fall across the
// buffers' edges: lines of many lengths, some longer than a line is read,
// and lines that begin like a boundary without being one, also where a long
// line is cut.
TEST_F(AlterMessageTest, MessagesLargerThanTheBuffersAreCopiedWhole) {
    const std::size_t kBuffer = 65536;
    std::string body;
    for (std::size_t i = 0; body.size() < 3 * kBuffer + 5000; ++i) {
        const std::size_t width = (i * 7919) % 3000;  // up to past kAlterLineLimit
        body += std::string(width, static_cast<char>('a' + i % 26)) + (i % 5 ? "\r\n" : "\n");
        if (i % 11 == 3) body += "-- \r\n";
        if (i % 17 == 5) body += "--Z\r\n";
        if (i % 29 == 7) body += std::string(kAlterLineLimit, 'q') + "-q\r\n";
    }
    const std::string tagged = "From: a@remote.test\r\nSubject: [S] Hello\r\n";
    const std::string plain = "Content-Type: text/plain\r\n\r\n";
    const std::string footer = "\r\n\r\n---\r\nFOOT";
    const std::string alt = "Content-Type: multipart/alternative; boundary=zz\r\n\r\n--zz\r\n" + plain;
    const std::string cut(kAlterLineLimit, 'q');
    const struct {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"one part", kHead + plain + body, tagged + plain + body + footer},
        {"one part ending at a buffer's edge", kHead + plain + body.substr(0, kBuffer - kHead.size() - plain.size()),
         tagged + plain + body.substr(0, kBuffer - kHead.size() - plain.size()) + footer},
        {"large part in a multipart", kHead + alt + body + "--zz\r\nContent-Type: text/html\r\n\r\n<p>h</p>\r\n--zz--\r\n" + body,
         tagged + alt + body + footer + "--zz\r\nContent-Type: text/html\r\n\r\n<p>h</p>\r\n" +
             "<html><body><br>---<br>FOOT<br><br></body></html>\r\n--zz--\r\n" + body},
        // A line is read in pieces of kAlterLineLimit: a boundary that
        // begins a piece ends the part.
        {"boundary after a cut", kHead + alt + body + cut + "--zz\r\nContent-Type: text/html\r\n\r\n<p>h</p>\r\n--zz--\r\n",
         tagged + alt + body + cut + footer + "--zz\r\nContent-Type: text/html\r\n\r\n<p>h</p>\r\n" +
             "<html><body><br>---<br>FOOT<br><br></body></html>\r\n--zz--\r\n"},
    };
    for (const auto& c : cases) {
        const std::string out = Alter(c.in, "", "[S] ", "", "FOOT");
        EXPECT_EQ(out.size(), c.out.size()) << c.what;
        EXPECT_TRUE(out == c.out) << c.what;
    }
}

TEST_F(AlterMessageTest, StripComments) {
    // Nested comments go as a whole, while parentheses inside quotes stay and a quote inside a
    // comment opens no string. A stray ")" is dropped, and blanks around a comment remain.
    const std::pair<const char*, const char*> cases[] = {
        {"Content-Type: text/plain (comment (nested)) ;x", "Content-Type: text/plain  ;x"},
        {"boundary=\"a(b)c\" (c \"q\")", "boundary=\"a(b)c\" "},
        {"a)b", "ab"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(StripComments(in), out) << in;
}

// The rewritten data file takes the old one's place in 300 tries a second
// apart: one that goes through at its last try is the new text; when every
// try is refused, the data file stays as it was and the rewrite is dropped.
TEST_F(AlterMessageTest, ReplacingTheDataFileAtItsLastTry) {
    if (!FailingMoves::Supported()) GTEST_SKIP() << "needs seccomp";
    const std::string original = kHead + "Content-Type: text/plain\r\n\r\nbody\r\n";
    const std::string tagged = "From: a@remote.test\r\nSubject: [S] Hello\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
    for (int spare : {0, 1}) {
        // With a spare file, each try is an exchange and then a plain rename.
        const int callsPerTry = spare ? 2 : 1;
        for (int refused : {kRewriteRenameTries - 1, kRewriteRenameTries}) {
            SCOPED_TRACE(testing::Message() << "spare " << spare << ", refused " << refused);
            Globals().spareFiles = spare;
            for (const char* log : {"junk.log", "virus.log"}) DeleteFile(JoinPath(inst.productDir(), "logs/" + std::string(log)));
            ctx = std::make_unique<MessageContext>();
            inst.PrepareContext(*ctx);
            Drop(MakeEnvelope("a@remote.test", "bob@example.com"), original);
            FailingMoves moves({{"/work/m1.eml", refused * callsPerTry}}, FailingMoves::Kind::Replace);
            moves.SimulateTime();
            ASSERT_TRUE(moves.Run([&] { AlterMessage(*ctx, "", "[S] ", "", ""); }));
            const bool gaveUp = refused == kRewriteRenameTries;
            EXPECT_EQ(moves.tries(), gaveUp ? refused * callsPerTry : refused * callsPerTry + 1);
            // A second between tries, none after the last.
            EXPECT_EQ(moves.sleeps(), kRewriteRenameTries - 1);
            EXPECT_EQ(moves.simulatedMs(), std::int64_t{moves.sleeps()} * kRewriteRenameDelayMs);
            EXPECT_EQ(Data(), gaveUp ? original : tagged);
            const std::string log = Log();
            EXPECT_EQ(log.find("Couldn't rename EM$ back to EML [13]. [") != std::string::npos, gaveUp) << log;
            EXPECT_TRUE(ListFiles(inst.workDir(), "m1.em$").empty());
            ReleaseSpareSlot(*ctx);
        }
    }
    Globals().spareFiles = 0;
}

}  // namespace
