// The transfer decoders against what real encoders write.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "virus/decoders.h"
#include "virus_test_util.h"
#include "support/paths.h"

namespace {

// Feeds the text line by line, without the line ends, and joins what each call returns.
std::string DecodeBase64Text(const std::string& text) {
    // One decoder serves all lines, because a group of four characters may begin on one line and
    // end on the next.
    Base64Decoder d;
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // Up to three characters can be pending from earlier lines, hence the extra 3. A line of 5
        // characters gets 3 + 3 = 6 bytes, just enough for the two groups that 3 + 5 characters
        // make.
        std::string buf(line.size() / 4 * 3 + 3, '\0');
        std::uint32_t sum = 0;
        std::size_t n = d.Decode(line.data(), line.size(), reinterpret_cast<unsigned char*>(buf.data()), &sum);
        out.append(buf.data(), n);
        pos = end + 1;
    }
    return out;
}

class DecoderTest : public VirusTest {};

TEST_F(DecoderTest, Base64MatchesCoreutils) {
    // Sizes 1, 2 and 3 end in two, one and no fill characters, 0 is empty input, and 57 bytes fill
    // exactly one 76-character line of base64 output.
    for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 57u, 1000u, 100000u}) {
        std::string data = RandomBytes(size, static_cast<unsigned>(size) + 7);
        std::string in = tmp.Write("b64.in", data);
        std::string encoded = RunTool({"base64"}, in, tmp.Join("b64.out"));
        EXPECT_EQ(DecodeBase64Text(encoded), data) << "size " << size;
    }
}

// One "=" cuts the group to two bytes, two cut it to one. In the last case "QU" stays pending
// after the first line and is completed by "JD" on the second.
TEST_F(DecoderTest, Base64FillCharactersShortenTheLastGroup) {
    EXPECT_EQ(DecodeBase64Text("QUJD"), "ABC");
    EXPECT_EQ(DecodeBase64Text("QUI="), "AB");
    EXPECT_EQ(DecodeBase64Text("QQ=="), "A");
    // Characters outside the alphabet are skipped, groups run across lines.
    EXPECT_EQ(DecodeBase64Text("QU\n JD*"), "ABC");
}

TEST_F(DecoderTest, Base64NewPartForgetsTheUnfinishedGroupOfTheLast) {
    // The last part ended inside a group that held a fill value.
    Base64Decoder d;
    unsigned char buf[16];
    std::uint32_t sum = 0;
    EXPECT_EQ(d.Decode("QQ=", 3, buf, &sum), 0u);
    d.Reset();
    sum = 0;
    // Its first group runs across two lines.
    std::size_t n = d.Decode("QU", 2, buf, &sum);
    n += d.Decode("JD", 2, buf + n, &sum);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ABC");
    EXPECT_EQ(sum, static_cast<std::uint32_t>('A' + 'B' + 'C'));
}

// The decoding rule one character at a time, as plainly as it can be said:
// the fast paths of the decoder must give exactly this, bytes and checksum.
struct PlainBase64 {
    int pending[4] = {};
    int count = 0, fills = 0;
    std::string out;
    std::uint32_t sum = 0;
    void Feed(std::string_view text) {
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (char c : text) {
            int v;
            if (c == '=') {
                v = 0;
                ++fills;
            } else if (std::size_t at = alphabet.find(c); at != std::string::npos) {
                v = static_cast<int>(at);
            } else {
                continue;
            }
            pending[count++] = v;
            if (count < 4) continue;
            const unsigned char b[3] = {static_cast<unsigned char>(pending[0] << 2 | pending[1] >> 4),
                                        static_cast<unsigned char>((pending[1] & 15) << 4 | pending[2] >> 2),
                                        static_cast<unsigned char>((pending[2] & 3) << 6 | pending[3])};
            for (int k = 0; k < (fills > 2 ? 0 : 3 - fills); ++k) {
                out.push_back(static_cast<char>(b[k]));
                sum += b[k];
            }
            count = fills = 0;
        }
    }
};

TEST_F(DecoderTest, Base64FastPathsGiveWhatTheRuleGives) {
    // Long clean runs (the 32-character path), fill characters in the middle,
    // junk and line ends anywhere, and pieces of every length from 0 up, so
    // that groups are pending across calls.
    const std::string clean = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODkrLw";
    const char* const extras[] = {"=", "==", "\r\n", "\n", " ", "*", ":", "\t", "\x80", "\xff", "A", "/+"};
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
    for (int round = 0; round < 400; ++round) {
        std::string text;
        while (text.size() < 600) {
            if (next() % 3 == 0) text += extras[next() % (sizeof extras / sizeof *extras)];
            else text += clean.substr(next() % clean.size(), next() % 90);
        }
        Base64Decoder d;
        PlainBase64 want;
        std::string got;
        std::uint32_t sum = 0;
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t len = std::min<std::size_t>(text.size() - pos, next() % 120);
            std::string buf(len / 4 * 3 + 3, '\0');
            std::size_t n = d.Decode(text.data() + pos, len, reinterpret_cast<unsigned char*>(buf.data()), &sum);
            ASSERT_LE(n, len / 4 * 3 + 3);
            got.append(buf.data(), n);
            want.Feed(std::string_view(text).substr(pos, len));
            pos += len;
        }
        ASSERT_EQ(got, want.out) << "round " << round;
        ASSERT_EQ(sum, want.sum) << "round " << round;
    }
}

// Runs of lines decoded at once must stop where the line-by-line caller
// would need more than plain decoding, and give what it gives up to there:
// lines of every length around the 32-character steps, line ends anywhere
// in a step, fill and junk characters, lone CRs, blank lines, lines cut by
// the length limit, and too little room.
TEST_F(DecoderTest, Base64LineRunsStopWhereLineByLineDecodingMustTakeOver) {
    const std::string clean = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODkrLw";
    const char* const extras[] = {"=", "==", " ", "*", ":", "\r", "\x80", "-"};
    std::uint32_t seed = 777;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
    for (int round = 0; round < 600; ++round) {
        std::string text;
        while (text.size() < 3000) {
            const std::size_t len = next() % 4 == 0 ? next() % 200 : 60 + next() % 40;
            std::string line;
            while (line.size() < len) line += clean.substr(next() % clean.size(), len - line.size());
            if (next() % 8 == 0) line.insert(next() % (line.size() + 1), extras[next() % std::size(extras)]);
            text += line + (next() % 3 ? "\r\n" : "\n");
        }
        if (next() % 2) text.resize(text.size() - next() % 80);  // the last line not whole
        const std::size_t maxLine = next() % 3 ? 1022 : 20 + next() % 150;
        const std::size_t room = next() % 2 ? 8192 : next() % 3000;

        // What a caller going line by line finds: lines cut at a line feed
        // or at maxLine, each plain while it holds nothing but alphabet and
        // fill characters and ends in LF or CR LF, and fits the room.
        Base64Decoder ref;
        std::string wantBytes;
        std::uint32_t wantSum = 0;
        std::size_t wantUsed = 0, wantLines = 0;
        for (;;) {
            std::string_view rest = std::string_view(text).substr(wantUsed);
            std::size_t lf = rest.substr(0, maxLine).find('\n');
            if (lf == std::string_view::npos) break;
            std::string_view line = rest.substr(0, lf + 1);
            std::string_view body = line.substr(0, line.size() - (line.size() > 1 && line[line.size() - 2] == '\r' ? 2 : 1));
            if (body.find_first_not_of(clean + "=") != std::string_view::npos) break;
            if (!body.empty() && wantBytes.size() + line.size() / 4 * 3 + 3 > room) break;
            std::string buf(line.size() / 4 * 3 + 3, '\0');
            wantBytes.append(buf.data(), ref.Decode(line.data(), line.size(), reinterpret_cast<unsigned char*>(buf.data()), &wantSum));
            wantUsed += line.size();
            ++wantLines;
        }

        Base64Decoder d;
        const std::size_t need = room + maxLine / 4 * 3 + 3;
        std::vector<unsigned char> out(need + 64, 0xa5);
        std::uint32_t sum = 0;
        std::size_t lines = 0, written = 0;
        const std::size_t used = d.DecodeLines(text.data(), text.size(), maxLine, out.data(), room, &sum, &lines, &written);
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(used, wantUsed);
        ASSERT_EQ(lines, wantLines);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(out.data()), written), wantBytes);
        ASSERT_EQ(sum, wantSum);
        for (std::size_t k = need; k < out.size(); ++k) ASSERT_EQ(out[k], 0xa5) << "written past the room at " << k;
        // Both go on alike from there: the values left pending are the same.
        std::string a(64, '\0'), b(64, '\0');
        std::uint32_t s1 = 0, s2 = 0;
        ASSERT_EQ(d.Decode("QUJDRA", 6, reinterpret_cast<unsigned char*>(a.data()), &s1),
                  ref.Decode("QUJDRA", 6, reinterpret_cast<unsigned char*>(b.data()), &s2));
        ASSERT_EQ(a, b);
    }
}

TEST_F(DecoderTest, Base64ShortAndOddLines) {
    struct Case {
        const char* lines;  // lines joined by "|"
        const char* bytes;
    } cases[] = {
        {"Q|U|J|D", "ABC"},                   // one character a line
        {"QU|JD", "ABC"},
        {"QUJ|D\r\n", "ABC"},
        {"QUI=QUJD", "ABABC"},                 // fill in the middle of a line
        {"QQ==QUJD\r\n", "AABC"},
        {"QUJDQUJDQUJDQUJDQUJDQUJDQUJDQU==QUJD", "ABCABCABCABCABCABCABCAABC"},
        {"QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJD\n", "ABCABCABCABCABCABCABCABC"},
        {"QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJ*DQUJD\r\n", "ABCABCABCABCABCABCABCABCABC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        std::string text = c.lines;
        for (char& ch : text)
            if (ch == '|') ch = '\n';
        EXPECT_EQ(DecodeBase64Text(text), c.bytes);
    }
}

TEST_F(DecoderTest, QuotedPrintableMatchesPython) {
    if (!HaveTool("python3") && !FileExists("/usr/bin/python3")) GTEST_SKIP() << "python3 missing";
    // Every byte but the line ends, long lines (soft breaks), trailing blanks.
    std::string text;
    // Line lengths run from 10 to 283 bytes. The step of 17 shares no factor with 256, so the
    // lines of 256 bytes or more pass through all byte values.
    for (int line = 0; line < 40; ++line) {
        std::string l;
        for (int i = 0; i < 10 + line * 7; ++i) {
            char c = static_cast<char>((line * 31 + i * 17) & 0xff);
            // A raw line end would split the line, so "=" takes its place, which also gives the
            // encoder more characters it must escape.
            if (c == '\r' || c == '\n') c = '=';
            l += c;
        }
        if (line % 5 == 0) l += "  ";
        text += l + "\n";
    }
    std::string in = tmp.Write("qp.in", text);
    std::string encoded = RunTool({"python3", "-c",
                                   "import sys,quopri;sys.stdout.buffer.write(quopri.encodestring(sys.stdin.buffer.read()))"},
                                  in, tmp.Join("qp.out"));
    ASSERT_FALSE(encoded.empty());
    std::string decoded;
    std::size_t pos = 0;
    while (pos < encoded.size()) {
        std::size_t end = encoded.find('\n', pos);
        if (end == std::string::npos) end = encoded.size();
        // The newline stays in the slice, since the decoder needs it to tell a soft break from a
        // real line end.
        std::string line = encoded.substr(pos, end + 1 - pos);
        // Two spare bytes leave room for output longer than the input, as when a bare LF comes out
        // as CR LF.
        std::string out(line.size() + 2, '\0');
        out.resize(DecodeQuotedPrintable(line.data(), line.size(), out.data()));
        decoded += out;
        pos = end + 1;
    }
    // The encoder wrote bare LF line ends, but the decoder writes CR LF, so the text is converted
    // before comparing.
    EXPECT_EQ(decoded, CrLf(text));
}

TEST_F(DecoderTest, QuotedPrintableKeepsNulAndOddEscapes) {
    struct Case { std::string in, out; } cases[] = {
        {"a=00b\r\n", std::string("a\0b\r\n", 5)},
        {"x=3Dy\r\n", "x=y\r\n"},
        {"soft=\r\n", "soft"},
        {"bad=ZZ=4\r\n", "bad=ZZ=4\r\n"},
    };
    for (const auto& c : cases) {
        std::string out(c.in.size() + 2, '\0');
        out.resize(DecodeQuotedPrintable(c.in.data(), c.in.size(), out.data()));
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST_F(DecoderTest, BinhexRunsExpand) {
    struct Case { std::vector<unsigned char> in; std::string out; } cases[] = {
        {{'A', 0x90, 4}, "AAAA"},
        {{'x', 0x90, 0, 'y'}, "x\x90y"},
        {{0x90, 0, 0x90, 3}, "\x90\x90\x90"},
    };
    for (const auto& c : cases) {
        // Made anew for each case, because the expander remembers the last byte for a following
        // run.
        BinhexRunExpander e;
        std::string out;
        e.Expand(c.in.data(), c.in.size(), [&](unsigned char b, std::size_t n) { out.append(n, static_cast<char>(b)); });
        EXPECT_EQ(out, c.out);
    }
}

// A message whose body carries one encoded file as plain text.
std::string PlainMessage(const std::string& body) {
    return "From: a@remote.test\r\nTo: b@local.test\r\nSubject: file\r\n\r\n" + CrLf(body);
}

TEST_F(DecoderTest, UuencodeFromSharutilsIsExtracted) {
    if (!HaveTool("uuencode")) GTEST_SKIP() << "sharutils missing";
    std::string data = RandomBytes(5000, 3);
    std::string in = tmp.Write("photo.bin", data);
    std::string encoded = RunTool({"uuencode", in, "photo.jpg"}, "", tmp.Join("uu.out"));
    ASSERT_NE(encoded.find("begin 644 photo.jpg"), std::string::npos);
    Scan(PlainMessage("Here it is:\n" + encoded + "bye\n"));
    // File 0 is the text itself, file 1 the first uuencoded segment.
    const PartRecord& uu = ctx->virusTables->parts[1];
    EXPECT_EQ(uu.mimeName.view(), "photo.jpg");
    EXPECT_EQ(uu.tempPath.view(), JoinPath(WorkDir(), "1_1.jpg"));
    EXPECT_EQ(PartFile(1), data);
    EXPECT_EQ(ctx->scanResult, 0);
}

TEST_F(DecoderTest, BinhexFromMacutilsIsExtracted) {
    if (!HaveTool("binhex")) GTEST_SKIP() << "macutils missing";
    // Runs of the marker byte and long runs exercise the run-length layer.
    std::string data = RandomBytes(3000, 9) + std::string(500, 'A') + std::string(300, '\x90') + "tail";
    std::string in = tmp.Write("data.bin", data);
    // Run in the file's folder: the name in the header is the name binhex was given.
    std::string encoded = RunTool({"sh", "-c", "cd \"$1\" && binhex -d data.bin", "sh", tmp.path()}, "", tmp.Join("hqx.out"));
    ASSERT_NE(encoded.find("(This file must be converted; you knew that already.)"), std::string::npos);
    Scan(PlainMessage(encoded));
    const PartRecord& part = ctx->virusTables->parts[1];
    EXPECT_TRUE(part.mimeName.view().ends_with("data.bin")) << part.mimeName.c_str();
    EXPECT_EQ(PartFile(1), data);
    EXPECT_FALSE(FileExists(std::string(part.tempPath.view()) + ".binhex"));

    // Cut off before its closing colon inside a MIME part: decoding stops at
    // the boundary, which still ends the part.
    std::string cut = encoded.substr(0, encoded.size() / 2);
    ctx = std::make_unique<MessageContext>();
    RemoveFolderTree(WorkDir());
    Scan("From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
         "Content-Type: text/plain\r\n\r\n" + CrLf(cut) + "\r\n--B\r\nContent-Type: application/zip; name=\"z.zip\"\r\n\r\nPK\r\n--B--\r\n");
    EXPECT_EQ(ctx->virusTables->parts[2].mimeName.view(), "z.zip");
    EXPECT_EQ(PartFile(2), "PK\r\n");
}

TEST_F(DecoderTest, ClamavTestFilesDecodeToClamExe) {
    const std::string dir = HostSystemPath("/usr/share/clamav-testfiles/");
    std::string clam;
    if (!ReadWholeFile(dir + "clam.exe", clam)) GTEST_SKIP() << "clamav-testfiles missing";
    struct Case { const char* file; bool wrap; int record; bool badEnd; } cases[] = {
        {"clam.exe.binhex", true, 1, false},
        {"clam.exe.mbox.base64", false, 0, false},
        {"clam.exe.mbox.uu", false, 1, true},  // truncated before its "end" line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ctx = std::make_unique<MessageContext>();
        ctx->virusLogPath = tmp.Join("vir.log");
        ctx->virusLogLevel = 100;
        RemoveFolderTree(WorkDir());
        std::string text;
        ASSERT_TRUE(ReadWholeFile(dir + c.file, text));
        if (!c.wrap) text = text.substr(text.find('\n') + 1);  // the mbox "From " line
        Scan(c.wrap ? PlainMessage(text) : CrLf(text));
        EXPECT_EQ(PartFile(c.record), clam);
        if (c.badEnd) {
            EXPECT_EQ(ctx->scanResult, kScanVirus);
            EXPECT_EQ(ctx->virusName.view(), "['uuencoding bad end' Vulnerability]");
        } else {
            EXPECT_EQ(ctx->scanResult, 0) << ctx->virusName.c_str();
        }
    }
}

}  // namespace
