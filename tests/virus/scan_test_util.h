// Pieces shared by the tests of the attachment checks, the TNEF reader and
// the scanner chain: messages with base64 attachments and real archives.
#pragma once


#include <algorithm>

#include "platform/file.h"
#include "text/format.h"
#include "virus/attachment_checks.h"
#include "virus_test_util.h"

// Builds mail with base64 attachments and gives tests a fixture to scan it with. MessageWith puts
// a text body first and then runs each TestPart's content through Base64, while WriteScript makes
// a shell script that a test can name as a scanner. ScanTest.Config applies setting lines to the
// ctx of that moment, so a test that replaces ctx has to call Config again.
inline std::string Base64(std::string_view data) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t col = 0;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes. Missing bytes count as zero bits
        // and their places become '='. The single byte "M" (0x4D) gives v = 0x4D0000 and indexes
        // 19 and 16, so "TQ==".
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
        // Eighteen groups make a 72-character line. Resetting col keeps a full last line from
        // getting a second line end.
        if ((col += 4) >= 72) {
            out += "\r\n";
            col = 0;
        }
    }
    if (col) out += "\r\n";
    return out;
}

struct TestPart {
    std::string name;
    std::string content;
    std::string type = "application/octet-stream";
};

// A multipart message with a text body and base64 attachments.
inline std::string MessageWith(const std::vector<TestPart>& parts) {
    std::string m =
        "From: a@remote.test\r\nTo: b@local.test\r\nSubject: t\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"BND\"\r\n\r\n--BND\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
    for (const auto& p : parts) {
        m += "--BND\r\nContent-Type: " + p.type;
        // The name goes in unescaped, so it must not hold a double quote.
        if (!p.name.empty()) m += "; name=\"" + p.name + "\"";
        m += "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(p.content);
    }
    return m + "--BND--\r\n";
}

inline std::string ReadFileBytes(const std::string& path) {
    std::string s;
    ReadWholeFile(path, s);
    return s;
}

// The test virus text, put together here so that no file of ours holds it.
inline std::string EicarText() {
    return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!" + "$H+H*";
}

inline std::string WriteScript(const TempDir& tmp, const std::string& name, const std::string& body) {
    std::string path = tmp.Write(name, "#!/bin/sh\n" + body);
    MakeExecutable(path);
    return path;
}

class ScanTest : public VirusTest {
protected:
    void SetUp() override {
        VirusTest::SetUp();
        // Set after the base SetUp, so these values win over its own.
        Globals().builtinScanner = 0;
        keepWork = 0;
    }
    void Config(const std::vector<std::string>& lines) {
        for (const auto& l : lines) ApplyVirusSettingLine(*ctx, l);
    }
    int Count(std::string_view text) {
        std::string log = Log();
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
};
