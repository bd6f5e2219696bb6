#include <algorithm>
#include <new>
#include <string>

#include "fixture.h"
#include "mailserver/spare_file.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "text/format.h"

namespace {

class DataFileTest : public MailTest {
protected:
    // The order matters: the paths must be set before the headers can be read, and the address is
    // taken from the headers that were read.
    void Load(const std::string& data) {
        Claim(MakeEnvelope("s@remote.test", "u@example.com"), data);
        GetHeaders(*ctx);
        GetRemoteIp(*ctx);
    }
};

TEST_F(DataFileTest, HeaderFields) {
    std::string data = MakeMessage("10.1.2.3", "\"Some One\" <some.one@remote.test>", "Greetings");
    Load(data);
    EXPECT_EQ(ctx->dataFileSize, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(ctx->fromHeader, "some.one@remote.test");
    EXPECT_EQ(ctx->subject, "Greetings");
    EXPECT_EQ(ctx->messageId, "<1234@remote.test>");
    EXPECT_EQ(ctx->receivedId, "ABC123");
    // bodyStart is the offset of the first byte after the empty line. Building a string from that
    // pointer relies on the buffer ending in a NUL.
    EXPECT_EQ(std::string(ctx->headerBuf + ctx->bodyStart), "Body text.\r\n");
    EXPECT_EQ(ctx->remoteIp, "10.1.2.3");
    // The first octet is the highest byte: 10 * 16777216 + 1 * 65536 + 2 * 256 + 3 = 167838211.
    EXPECT_EQ(ctx->remoteIpNum, 167838211u);
    EXPECT_EQ(ctx->nonStandardHeader, 0);
}

// The same record reads a long message and then a short one: the second
// sees only its own bytes, not the first one's headers left in the buffer.
TEST_F(DataFileTest, AShortMessageAfterALongOneSeesOnlyItsOwnBytes) {
    std::string first = "Received: from a ([10.1.1.1]) by b id OLD1;\r\nX-Pad: " + std::string(3000, 'p') +
                        "\r\nSubject: stale\r\nMessage-ID: <stale@old.test>\r\n\r\n" + std::string(40000, 'x');
    Load(first);
    ASSERT_EQ(ctx->subject, "stale");
    ASSERT_EQ(ctx->headerLength, kHeaderBufSize);
    // The next message's record is built where this one was, as a worker's is.
    MessageContext* record = ctx.get();
    record->~MessageContext();
    new (record) MessageContext;
    const std::string second = "Received: from c ([10.2.2.2]) by d;\r\nFrom: a@b.test\r\n\r\nhi";
    Claim(MakeEnvelope("s@remote.test", "u@example.com"), second, "m2");
    GetHeaders(*ctx);
    EXPECT_EQ(ctx->headerLength, second.size());
    EXPECT_EQ(ctx->subject, "");
    EXPECT_EQ(ctx->messageId, "");
    EXPECT_EQ(ctx->receivedId, "");
    EXPECT_EQ(ctx->fromHeader, "a@b.test");
    EXPECT_EQ(std::string(ctx->headerBuf + ctx->bodyStart), "hi");
    EXPECT_EQ(std::string(ctx->headerBuf), second);
}

TEST_F(DataFileTest, FromForms) {
    // Text in angle brackets wins over the display name, and a bare address loses its leading
    // blanks. Empty brackets are kept as "<>", but a closing bracket without an opening one gives
    // an empty field.
    struct Case {
        const char* from;
        const char* expected;
    } cases[] = {
        {"Name <a@b.test>", "a@b.test"},
        {"   a@b.test", "a@b.test"},
        {"Name <>", "<>"},
        {"Name a@b.test>", ""},
    };
    for (const Case& c : cases) {
        ctx = std::make_unique<MessageContext>();
        Load(MakeMessage("10.1.2.3", c.from));
        EXPECT_EQ(ctx->fromHeader, c.expected) << c.from;
    }
}

TEST_F(DataFileTest, FoldedSubjectIsJoined) {
    Load("Received: from x ([1.2.3.4])\r\nSubject: first\r\n\tsecond\r\nTo: u@example.com\r\n\r\nbody");
    // The line break and the tab are both dropped and no blank takes their place.
    EXPECT_EQ(ctx->subject, "firstsecond");
}

TEST_F(DataFileTest, RemoteIpCases) {
    struct Case {
        std::string data;
        const char* ip;
        unsigned num;
        // Text that the log must contain. "No BANNEDIP" is a marker for the row with a good
        // address, where the log is not searched.
        const char* log;
    } cases[] = {
        {MakeMessage("192.168.200.1"), "192.168.200.1", 0xC0A8C801u, "No BANNEDIP"},
        // Without an address the number is the loopback too, so hold names match the log.
        {"Received: from web by mail\r\nFrom: a@b.test\r\n\r\nbody", "127.0.0.1", 0x7F000001u,
         "Could not find IP on first line"},
        {"Received: from x ([1.2.3.4\r\n\r\n", "127.0.0.1", 0x7F000001u, "Could not find IP2 end"},
        {MakeMessage("IPv6:2001:db8::1"), "127.0.0.1", 0x7F000001u, "Could not find IP3 end"},
        {MakeMessage("abc"), "127.0.0.1", 0x7F000001u, "Could not find IP3 end"},
        {MakeMessage("999.1.2.3"), "127.0.0.1", 0x7F000001u, "no IPv4 address"},
        {MakeMessage("1.2.3"), "127.0.0.1", 0x7F000001u, "no IPv4 address"},
        {MakeMessage("1.2.3.4.5"), "127.0.0.1", 0x7F000001u, "no IPv4 address"},
        // Only the first Received line counts.
        {"Received: from x by y\r\nReceived: from z ([8.8.4.4])\r\n\r\nbody", "127.0.0.1", 0x7F000001u,
         "Could not find IP on"},
        // Addresses in the body are not headers.
        {"From: a@b.test\r\n\r\nReceived: from z ([8.8.4.4])\r\n", "127.0.0.1", 0x7F000001u, "Could not find IP on"},
    };
    for (const Case& c : cases) {
        ctx = std::make_unique<MessageContext>();
        install.PrepareContext(*ctx);
        // Several rows expect the same message, so the log is removed first; otherwise a line from
        // an earlier row could satisfy a later one.
        DeleteFile(JoinPath(install.productDir(), "logs/hijack.log"));
        Load(c.data);
        EXPECT_EQ(ctx->remoteIp, c.ip) << c.data;
        EXPECT_EQ(ctx->remoteIpNum, c.num) << c.data;
        if (std::string(c.log) != "No BANNEDIP") {
            EXPECT_NE(Logs().find(c.log), std::string::npos) << c.data;
        }
    }
}

TEST_F(DataFileTest, EmptyAndHugeDataFiles) {
    Load("");
    EXPECT_EQ(ctx->dataFileSize, 0);
    EXPECT_EQ(ctx->remoteIp, "127.0.0.1");
    EXPECT_NE(Logs().find("is empty"), std::string::npos);

    // 10 MB of header lines without an empty line: the first 30000 bytes are
    // read and the address still comes from the first Received line.
    ctx = std::make_unique<MessageContext>();
    install.PrepareContext(*ctx);
    std::string big = "Received: from x ([10.1.2.3]) by y\r\n";
    std::string line = "X-Filler: " + std::string(100, 'f') + "\r\n";
    while (big.size() < 10 * 1024 * 1024) big += line;
    Load(big);
    EXPECT_EQ(ctx->dataFileSize, static_cast<std::int64_t>(big.size()));
    // The size is that of the whole file, while headerLength stops at the buffer's size.
    EXPECT_EQ(ctx->headerLength, kHeaderBufSize);
    // Zero stands for "no empty line found", so it must not be taken as a body starting at the
    // first byte.
    EXPECT_EQ(ctx->bodyStart, 0u);
    EXPECT_EQ(ctx->remoteIp, "10.1.2.3");
    EXPECT_NE(Logs().find("No end of the headers"), std::string::npos);
}

TEST_F(DataFileTest, NulBytesInHeaders) {
    // The explicit length 8 keeps the NUL and the text behind it; built from the literal alone,
    // the string would end at "Sub".
    std::string data = MakeMessage("10.1.2.3", "A <a@b.test>", std::string("Sub\0ject", 8));
    Load(data);
    EXPECT_EQ(ctx->remoteIp, "10.1.2.3");
    // Only the field that holds the NUL is cut short; the address and the sender are still found.
    EXPECT_EQ(ctx->subject, "Sub");
    EXPECT_EQ(ctx->fromHeader, "a@b.test");
}

TEST_F(DataFileTest, NonStandardHeaderOfBodylessMessage) {
    // Five lines that are not headers, and no body after them, set the flag. The second message
    // has two such lines and stays unflagged.
    Load("Received: from x ([1.2.3.4])\r\nSubject: s\r\nwhatever 1\r\nwhatever 2\r\nwhatever 3\r\n"
         "whatever 4\r\nwhatever 5\r\n\r\n");
    EXPECT_EQ(ctx->nonStandardHeader, 1);
    ctx = std::make_unique<MessageContext>();
    Load("Received: from x ([1.2.3.4])\r\nwhatever 1\r\nwhatever 2\r\nSubject: s\r\n\r\n");
    EXPECT_EQ(ctx->nonStandardHeader, 0);
}

TEST_F(DataFileTest, MissingDataFileLeavesFieldsEmpty) {
    Claim(MakeEnvelope("s@remote.test", "u@example.com"), "x");
    // The file goes after Claim has set the paths, so it is the open in GetHeaders that fails.
    DeleteFile(ctx->dataPath.view());
    GetHeaders(*ctx);
    EXPECT_EQ(ctx->headerLength, 0u);
    EXPECT_TRUE(ctx->subject.empty());
    EXPECT_NE(Logs().find("Couldn't open headers datafile"), std::string::npos);
}

class BannedTest : public DataFileTest {
protected:
    // Returns 0 when the address is banned and 1 when the message may go on. The list is written
    // before the check, and a fresh context keeps bannedIp and messageAction of an earlier call
    // out of the result.
    int Check(const std::string& list, const std::string& ip) {
        install.WriteProductFile("bannedip.lst", list);
        ctx = std::make_unique<MessageContext>();
        install.PrepareContext(*ctx);
        Load(MakeMessage(ip));
        return CheckBannedIp(*ctx);
    }
};

TEST_F(BannedTest, Entries) {
    struct Case {
        const char* list;
        const char* ip;
        int result;
    } cases[] = {
        {"10.1.0.0/16\r\n", "10.1.200.7", 0},
        {"10.1.0.0/16\r\n", "10.2.0.1", 1},
        {"10.1.0.0/16\r\n10.3.2.3\r\n", "10.3.2.3", 0},
        {"10.1.0.0/16\r\n10.3.2.3\r\n", "10.3.2.4", 1},
        {"10.3.2.3/0\r\n", "10.3.2.4", 1},
        {"10.3.2.3/0\r\n", "10.3.2.3", 0},
        {"# 10.3.2.3\r\n", "10.3.2.3", 1},
        // A prefix too long for any number counts as /32, not as a short one.
        {"8.0.0.0/4294967301\r\n", "10.1.2.3", 1},
        {"8.0.0.0/4294967301\r\n", "8.0.0.0", 0},
        // Last: its log line is checked below.
        {"10.3\r\n300.3.2.3\r\n", "10.3.0.0", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Check(c.list, c.ip), c.result) << c.list << " " << c.ip;
        if (c.result == 0) {
            EXPECT_EQ(ctx->bannedIp, 1);
            EXPECT_EQ(ctx->messageAction, 17);
        }
    }
    // An entry written without a prefix appears here as /0, whereas a match on such an entry is
    // logged as /32, as the next test shows.
    EXPECT_NE(Logs().find("BOGUS bannedip.lst entry: 300.3.2.3/0"), std::string::npos);
}

TEST_F(BannedTest, BannedPairGoesToBandip) {
    ASSERT_EQ(Check("10.1.2.3\r\n", "10.1.2.3"), 0);
    std::string bandip = JoinPath(install.spoolDir(), "spam/bandip");
    EXPECT_TRUE(FileExists(JoinPath(bandip, "m1.eml")));
    EXPECT_TRUE(FileExists(JoinPath(bandip, "m1.hdr")));
    // The pair is moved, not copied, so nothing is left in the work folder to be handled a second
    // time.
    EXPECT_FALSE(FileExists(ctx->dataPath.view()));
    EXPECT_NE(Logs().find("BANNED an E-mail: 10.1.2.3 vs. 10.1.2.3/32"), std::string::npos);
}

TEST_F(DataFileTest, PassOnHandsBackWithPrefix) {
    Claim(MakeEnvelope("s@remote.test", "u@example.com"), MakeMessage("10.1.2.3"));
    // PassOn puts an "x" before the name, so m1 arrives in the spool as xm1.
    PassOn(*ctx, ctx->argPath.view());
    EXPECT_TRUE(FileExists(JoinPath(install.spoolDir(), "xm1.eml")));
    EXPECT_TRUE(FileExists(JoinPath(install.spoolDir(), "xm1.hdr")));
    EXPECT_TRUE(ListFiles(install.workDir(), "*").empty());
}

TEST_F(DataFileTest, PassOnFailuresKeepThePairInTheErrorFolder) {
    // An envelope of the same name already waits in the spool: the pair
    // goes to the error folder together.
    install.dir().Write("spool/xm1.hdr", "old");
    Claim(MakeEnvelope("s@remote.test", "u@example.com"), MakeMessage("10.1.2.3"));
    PassOn(*ctx, ctx->argPath.view());
    EXPECT_TRUE(FileExists(JoinPath(install.errorDir(), "xm1.eml")));
    EXPECT_TRUE(FileExists(JoinPath(install.errorDir(), "xm1.hdr")));
    // A data file left in the spool without its own envelope would be paired with the older
    // xm1.hdr.
    EXPECT_FALSE(FileExists(JoinPath(install.spoolDir(), "xm1.eml")));
    // The envelope that was already waiting must not be overwritten.
    EXPECT_EQ(install.dir().Read("spool/xm1.hdr"), "old");
    EXPECT_NE(Logs().find("Cannot move Envelope file to spool"), std::string::npos);

    ctx = std::make_unique<MessageContext>();
    install.PrepareContext(*ctx);
    // Now the data file is the one that clashes. The name m2 is needed because xm1.hdr still lies
    // in the spool.
    install.dir().Write("spool/xm2.eml", "old");
    Claim(MakeEnvelope("s@remote.test", "u@example.com"), MakeMessage("10.1.2.3"), "m2");
    PassOn(*ctx, ctx->argPath.view());
    EXPECT_TRUE(FileExists(JoinPath(install.errorDir(), "xm2.eml")));
    EXPECT_TRUE(FileExists(JoinPath(install.errorDir(), "xm2.hdr")));
    EXPECT_FALSE(FileExists(JoinPath(install.spoolDir(), "xm2.hdr")));
    EXPECT_NE(Logs().find("Cannot move data file to spool"), std::string::npos);
}

// The alteration note goes once the data file has left the work folder, by
// the hand-back or otherwise, and stays beside a data file still there.
TEST_F(DataFileTest, AlterationNoteGoesWithTheDataFile) {
    struct Case {
        const char* what;
        bool passOn;
        bool spoolTaken;  // an "x" data file of that name already waits
        bool noteStays;
    } cases[] = {
        {"handed back", true, false, false},
        {"handed back into the error folder", true, true, false},
        {"still in the work folder", false, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ctx = std::make_unique<MessageContext>();
        install.PrepareContext(*ctx);
        const std::string name = "n" + std::to_string(++n);
        if (c.spoolTaken) install.dir().Write("spool/x" + name + ".eml", "old");
        const std::string path = Claim(MakeEnvelope("s@remote.test", "u@example.com"), MakeMessage("10.1.2.3"), name);
        WriteAlterationNote(*ctx, 10, 20);
        ASSERT_TRUE(FileExists(path + ".altered"));
        if (c.passOn) PassOn(*ctx, ctx->argPath.view());
        RemoveAlterationNote(*ctx);
        EXPECT_EQ(FileExists(path + ".altered"), c.noteStays);
        // Asked again (a hold's end and the worker's end both ask), and
        // after a note written anew.
        RemoveAlterationNote(*ctx);
        EXPECT_EQ(FileExists(path + ".altered"), c.noteStays);
        if (!c.noteStays) {
            install.dir().Write("spool/proc/work/" + name + ".eml", "again");
            WriteAlterationNote(*ctx, 10, 20);
            ASSERT_TRUE(DeleteFile(path));
            ctx->dataFileLeft = 0;
            RemoveAlterationNote(*ctx);
            EXPECT_FALSE(FileExists(path + ".altered"));
        }
        EXPECT_EQ(FileExists(path), !c.passOn);
    }
}

// With the workers' spares, a note is a second name of the worker's spare
// note. One that stays (its data file is still in the work folder) keeps its
// text while the same worker writes the notes of later messages, and a note
// that an interruption left at a message's name gives way to the new one.
TEST_F(DataFileTest, NotesOfOneWorkerKeepTheirOwnTexts) {
    Globals().spareFiles = 1;
    const std::string noteA = "10 0000000000000014\n", noteB = "30 0000000000000028\n", noteC = "50 000000000000003c\n";
    struct Step {
        const char* name;
        const char* stale;  // a note already there, or none
        std::uint64_t size, sum;
        bool passOn;
        const std::string* text;
    } steps[] = {
        {"k1", nullptr, 10, 20, false, &noteA},
        {"k2", nullptr, 30, 40, true, &noteB},
        {"k3", "cut sh", 50, 60, true, &noteC},
        {"k4", nullptr, 50, 60, true, &noteC},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ctx = std::make_unique<MessageContext>();
        install.PrepareContext(*ctx);
        const std::string path = Claim(MakeEnvelope("s@remote.test", "u@example.com"), "data", s.name);
        if (s.stale) install.dir().Write(std::string("spool/proc/work/") + s.name + ".eml.altered", s.stale);
        WriteAlterationNote(*ctx, s.size, s.sum);
        // The spare stays beside a linked note, for the next one; the
        // rename over a stale note takes it, as every rename does where the
        // system makes no links (Windows).
#ifdef _WIN32
        const bool linked = false;
#else
        const bool linked = !s.stale;
#endif
        EXPECT_EQ(ListFiles(install.workDir(), "brellum-spare-*.note").size(), linked ? 1u : 0u);
        std::string text;
        EXPECT_TRUE(ReadWholeFile(path + ".altered", text));
        EXPECT_EQ(text, *s.text);
        if (s.passOn) PassOn(*ctx, ctx->argPath.view());
        RemoveAlterationNote(*ctx);
        EXPECT_EQ(FileExists(path + ".altered"), !s.passOn);
        ReleaseSpareSlot(*ctx);
        // The note that stayed is untouched.
        EXPECT_TRUE(ReadWholeFile(JoinPath(install.workDir(), "k1.eml.altered"), text));
        EXPECT_EQ(text, noteA);
    }
    Globals().spareFiles = 0;
}

// A rewrite through the worker's spare leaves the pair's old file as a
// spare, and that file stood under the pair's names in proc and work. Until
// those folders' changes are on the disk a power loss can bring such a name
// back, so the old file keeps its text until the folders were synced after
// its swap: a later message's rewrite of the same kind syncs them before it
// writes into that spare again.
TEST_F(DataFileTest, APairsOldFileIsWrittenAgainOnlyAfterTheFoldersAreSynced) {
#ifdef _WIN32
    GTEST_SKIP() << "no swap here, so no spare holds an old file";
#endif
    Globals().spareFiles = 1;
    for (const bool envelope : {false, true}) {
        SCOPED_TRACE(envelope ? "envelope" : "data file");
        File first;  // the first pair's file, kept open to see its text
        const std::string firstText = "the text of 0\r\n";
        std::uint64_t syncsAtSwap = 0;
        bool writtenAgain = false;
        for (int i = 0; i < 8 && !writtenAgain; ++i) {
            const std::string name = FormatString("%c%d", envelope ? 'e' : 'd', i);
            ctx = std::make_unique<MessageContext>();
            install.PrepareContext(*ctx);
            const std::string text = FormatString("the text of %d\r\n", i);
            Claim(text, text, name);
            const std::string target = envelope ? ctx->envelopePath.str() : ctx->dataPath.str();
            if (i == 0) {
                ASSERT_TRUE(first.Open(target, FileMode::Read));
            }
            FileRewrite rewrite;
            ASSERT_TRUE(rewrite.Begin(*ctx, target, target + "$"));
            ASSERT_TRUE(rewrite.file().Write("rewritten " + text));
            ASSERT_TRUE(rewrite.Finish());
            ASSERT_TRUE(rewrite.Swap());
            if (i == 0) syncsAtSwap = FolderSyncsForTests();
            std::string now;
            ASSERT_TRUE(ReadWholeFile(target, now));
            EXPECT_EQ(now, "rewritten " + text);
            PassOn(*ctx, ctx->argPath.view());
            ReleaseSpareSlot(*ctx);

            char buf[64] = {};
            ASSERT_TRUE(first.Seek(0));
            const long n = first.Read(buf, sizeof buf);
            ASSERT_GE(n, 0);
            const std::string firstNow(buf, static_cast<std::size_t>(n));
            if (firstNow == firstText) continue;
            writtenAgain = true;
            EXPECT_EQ(firstNow, "rewritten " + text);
            EXPECT_GT(FolderSyncsForTests(), syncsAtSwap) << "written again without a sync, by message " << i;
        }
        // The spares are reused all the same.
        EXPECT_TRUE(writtenAgain);
    }
    Globals().spareFiles = 0;
}

TEST_F(DataFileTest, MoveToErrorAndDelete) {
    Claim(MakeEnvelope("s@remote.test", "u@example.com"), MakeMessage("10.1.2.3"));
    MoveToErrorFolder(*ctx);
    // Unlike a failed PassOn, this move keeps the name without the "x".
    EXPECT_TRUE(FileExists(JoinPath(install.errorDir(), "m1.eml")));
    EXPECT_TRUE(FileExists(JoinPath(install.errorDir(), "m1.hdr")));
    EXPECT_NE(Logs().find("Envelope is moved to ("), std::string::npos);

    Claim(MakeEnvelope("s@remote.test", "u@example.com"), MakeMessage("10.1.2.3"), "m3");
    DeleteMessageFiles(*ctx);
    DeleteMessageFiles(*ctx);  // already gone: no harm
    // The folder is empty because the m1 pair was moved away above and the m3 pair was deleted.
    EXPECT_TRUE(ListFiles(install.workDir(), "*").empty());
}

// A note of each form a version has written is recognised, against the data
// file as it stands; one that does not fit the file is not. The values are
// fixed: a note written before an upgrade must still match after it.
TEST_F(DataFileTest, AlterationNoteForms) {
    const std::string text = "From: <alice@example.net>\r\nSubject: [SCANNED]Hello\r\n\r\nBody.\r\n";
    ASSERT_EQ(text.size(), 61u);
    EXPECT_EQ(ChecksumOf(text), 0x1ed81b51aa585ad4ull);
    EXPECT_EQ(FourLaneChecksumOf(text), 0x91c0dc9424b9e700ull);
    EXPECT_EQ(ContinueChecksum(kChecksumStart, text.data(), text.size()), 0xfd3a18dc9332700cull);
    EXPECT_EQ(ContinueChecksum(kChecksumStart, "a", 1), 0xaf63dc4c8601ec8cull);  // FNV-1a's own test value
    struct Case {
        const char* what;
        std::string data;
        std::string note;
        bool altered;
    } cases[] = {
        {"word-wise form", text, "61 1ed81b51aa585ad4\n", true},
        {"four-lane form", text, "61 91c0dc9424b9e700\n", true},
        {"one-lane form", text, "61 fd3a18dc9332700c\n", true},
        {"file changed since", text + "x", "61 1ed81b51aa585ad4\n", false},
        {"same size, other text", "G" + text.substr(1), "61 1ed81b51aa585ad4\n", false},
        {"other size noted", text, "62 1ed81b51aa585ad4\n", false},
        {"note cut short", text, "61 1ed81b51aa58", false},
    };
    for (const Case& c : cases) {
        ctx = std::make_unique<MessageContext>();
        install.PrepareContext(*ctx);
        const std::string path = Claim(MakeEnvelope("s@remote.test", "u@example.com"), c.data);
        File note;
        ASSERT_TRUE(note.Open(path + ".altered", FileMode::Write));
        ASSERT_TRUE(note.Write(c.note));
        note.Close();
        EXPECT_EQ(IsAlreadyAltered(*ctx), c.altered) << c.what;
        DeleteFile(path + ".altered");
    }
    // Without a note nothing is taken as altered.
    EXPECT_FALSE(IsAlreadyAltered(*ctx));
}

}  // namespace

// The note's checksum is the same however the rewrite hands the text over.
TEST(DataChecksumTest, AnySplitGivesTheWholeTextsValue) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += static_cast<char>(i * 7 + i / 13);
    const std::uint64_t whole = ChecksumOf(text);
    EXPECT_NE(whole, ChecksumOf(text.substr(1)));
    EXPECT_NE(ChecksumOf("abcd"), ChecksumOf("bacd"));
    for (std::size_t step : {1u, 2u, 3u, 5u, 8u, 31u, 32u, 33u, 64u, 999u}) {
        DataChecksum sum;
        for (std::size_t at = 0; at < text.size(); at += step) sum.Add(text.data() + at, std::min(step, text.size() - at));
        EXPECT_EQ(sum.Value(), whole) << step;
    }
}
