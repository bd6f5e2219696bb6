/*
 * Generates test mail, writes the configuration that sorts it, and checks what a run left of each
 * message. The addresses and file names built into a message have to agree with the lists, DNS
 * record and rules written here, since those matches alone decide where a pair ends. A test adds
 * the DNS record, starts the server, writes the configuration, drops the generated pairs and,
 * after the run, compares each surviving message with the data it kept. Content depends only on
 * the id, the kind and the generator's state, so a fixed seed and call order repeat the same mail.
 */
#include "mixed_mail.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "support/installation.h"
#include "support/dns_server.h"
#include "support/programs.h"

namespace {

// The subject tags the configuration adds, in the order they stand: the
// virus filter's, then the junk-mail action's. Configuration lines lose
// their trailing blanks, so a tag may stand right before the old subject.
const char* const kSubjectTags[][2] = {{"[VIRUS] ", "[VIRUS]"}, {"[SPAM] ", "[SPAM]"}};

// Draws random digits instead of encoding bytes. The count is a multiple of four, so the block
// needs no padding: 600 bytes give 800 digits, as ten lines of 76 and one of 40. A remainder of
// bytes / 3 is dropped.
std::string Base64Block(std::mt19937& rng, int bytes) {
    static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int line = 0;
    for (int i = 0; i < bytes / 3 * 4; ++i) {
        out += digits[rng() % 64];
        if (++line == 76) {
            out += "\r\n";
            line = 0;
        }
    }
    if (line) out += "\r\n";
    return out;
}

// Cuts at the first empty line. The headers keep the line end of their last line and the body
// starts after the empty one; without an empty line everything counts as headers and the body is
// empty.
std::string SplitHeaders(const std::string& m, std::string& body) {
    std::size_t end = m.find("\r\n\r\n");
    if (end == std::string::npos) {
        body.clear();
        return m;
    }
    body = m.substr(end + 4);
    return m.substr(0, end + 2);
}

}  // namespace

// A line end at the very end of the text adds no empty entry, while an empty line inside does:
// "a\r\n\r\nb" gives "a", "" and "b". A last line without a line end is kept.
std::vector<std::string> SplitCrlfLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find("\r\n", pos);
        if (lf == std::string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, lf - pos));
        pos = lf + 2;
    }
    return out;
}

// Indexed by the enum value, so the names must stay in the order of MixedKind; kCount has no entry
// and must not be passed.
const char* MixedKindName(MixedKind k) {
    static const char* const names[] = {"plain",  "listed",   "attachment", "banned-ext", "banned-ip",
                                        "failed", "fromlist", "outgoing",   "large"};
    return names[static_cast<int>(k)];
}

// Zero-padded to six digits because the load test reads the id back from exactly six digits after
// the "s".
std::string MixedName(int id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "s%06d", id);
    return buf;
}

MixedPair MakeMixedPair(int id, std::mt19937& rng, MixedKind kind) {
    MixedPair p;
    p.name = MixedName(id);
    p.kind = kind;
    std::string ip = "192.0.2." + std::to_string(10 + id % 40);
    std::string sender = "user" + std::to_string(id % 97) + "@remote.test";
    std::string recipient = "bob@example.com";
    switch (p.kind) {
        case MixedKind::Listed: ip = "192.0.2.200"; break;
        case MixedKind::BannedIp: ip = "198.51.100.7"; break;
        case MixedKind::FromListed: sender = "listed@junk.test"; break;
        case MixedKind::Outgoing:
            sender = "alice@example.com";
            recipient = "someone" + std::to_string(id % 13) + "@far.test";
            ip = "192.0.2.77";
            break;
        default: break;
    }
    std::string boundary = "----=_soak_" + std::to_string(id);
    std::string& m = p.data;
    // The client address appears in the message only here; the address cases above take effect
    // through this header.
    m += "Received: from client.remote.test ([" + ip + "]) by mail.example.com with SMTP id Q" + std::to_string(id) +
         "; Fri, 18 Dec 2026 12:00:00 +0000\r\n";
    m += "From: Sender <" + sender + ">\r\n";
    m += "To: <" + recipient + ">\r\n";
    m += "Subject: soak message " + std::to_string(id) + " (" + MixedKindName(p.kind) + ")\r\n";
    m += "Date: Fri, 18 Dec 2026 12:00:00 +0000\r\n";
    m += "Message-ID: <" + std::to_string(id) + "@soak.test>\r\n";
    m += "X-Soak-Id: " + p.name + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    bool multipart = p.kind == MixedKind::Attachment || p.kind == MixedKind::BannedExt;
    if (multipart) {
        m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
        m += "This is a multi-part message in MIME format.\r\n\r\n--" + boundary + "\r\n";
        m += "Content-Type: text/plain; charset=us-ascii\r\n\r\nHello, see the attachment.\r\n\r\n--" + boundary + "\r\n";
        std::string file = p.kind == MixedKind::BannedExt ? "setup.exe" : "notes.txt";
        m += "Content-Type: application/octet-stream; name=\"" + file + "\"\r\n";
        m += "Content-Transfer-Encoding: base64\r\n";
        m += "Content-Disposition: attachment; filename=\"" + file + "\"\r\n\r\n";
        // Between 600 and 3599 bytes, drawn from the shared generator, so adding or removing a
        // draw changes all later messages.
        m += Base64Block(rng, 600 + static_cast<int>(rng() % 3000));
        m += "\r\n--" + boundary + "--\r\n";
    } else {
        m += "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
        // Lines are about 70 bytes long, so 2800 of them make roughly 196,000 bytes; the other
        // text kinds get 3 to 22 lines.
        int lines = p.kind == MixedKind::Large ? 2800 : 3 + static_cast<int>(rng() % 20);
        for (int i = 0; i < lines; ++i)
            m += "Line " + std::to_string(i) + " of message " + std::to_string(id) +
                 ": the quick brown fox jumps over the lazy dog.\r\n";
    }
    // A failed pair differs in its envelope state; its message is built like a plain one apart
    // from the kind named in the subject.
    std::string state = p.kind == MixedKind::Failed ? "Failed" : "Written";
    p.envelope = Installation::Envelope(state, sender, recipient, "helo: client.remote.test\r\n");
    return p;
}

void AddMixedDnsRecords(DnsTestServer& dns) { dns.AddA("200.2.0.192.zen.test", "127.0.0.2"); }

void WriteMixedConfiguration(const Installation& inst, const DnsTestServer& dns, int threads) {
    const std::string product = inst.productDir();
    inst.WriteProductFile("Brellum.CFG", "THREADS " + std::to_string(threads) +
                                             "\r\nAUTOREVIEW ON\r\nWAITFORMAIL 200\r\nWAITFORTHREADS 20\r\n");
    // Must hold the same address as the sender set for FromListed, or those pairs would not reach
    // the hold folder.
    inst.WriteProductFile("fromlist.txt", "listed@junk.test\r\n");
    // No generated message comes from this range, so the IP list is configured without a match.
    inst.WriteProductFile("iplist.txt", "203.0.113.0/24\r\n");
    inst.WriteProductFile("global.CFG",
                          "LOGFILE Brellum/logs/junk.log\r\nLOGLEVEL LOW\r\nDNS " + dns.server() +
                              "\r\nZenList ip4r zen.test 127.0.0.2 5 0\r\n"
                              "FromList fromfile " + product + "/fromlist.txt x 4\r\n"
                              "IpList ipfile " + product + "/iplist.txt x 3\r\n");
    // The actions of local recipients: a subject tag, and a hold into a
    // folder of its own below the spam folder.
    inst.WriteProductFile("$default$.junkmail", "ZenList SUBJECT [SPAM]\r\nFromList HOLD junkhold\r\n");
    // A scanner that finds nothing, run on every message's work folder
    // (whose files are then real files).
    const std::string scanners = JoinPath(product, "scanners/stub");
    CreateFolders(scanners);
    const std::string scanner = StubProgram(scanners, "scan", "exit 0\n");
    // The stub's exit code 0 equals OKCODE1, not VIRUSCODE1, so only BANEXT, matching setup.exe,
    // sends mail to the quarantine. The SUBJECT and FOOTERIN texts must agree with kSubjectTags
    // and kFooter, or CompareWithAlterations reports the change as damage.
    inst.WriteProductFile("Virus.CFG", "LOGFILE Brellum/logs/virus.log\r\nLOGLEVEL LOW\r\n"
                                       "SCANFILE1 " + scanner + " %BRELLUMSCANDIR%\r\n"
                                       "VIRUSCODE1 1\r\nOKCODE1 0\r\nREPORT1 FOUND virus:\r\n"
                                       "SCANNERTIMEOUT 20\r\nBANEXT exe\r\nSUBJECT [VIRUS]\r\n"
                                       "FOOTERIN Scanned by the soak installation.\r\n"
                                       "VIRDIR " + JoinPath(inst.spool(), kMixedQuarantineFolder) + "\r\n");
    inst.WriteProductFile("Hijack.CFG", "LOGFILE Brellum/logs/hijack.log\r\nLOGLEVEL LOW\r\n"
                                        "RELAYTHRESHOLD1 1 40\r\nRELAYTHRESHOLD2 5 200\r\n");
    inst.WriteProductFile("bannedip.lst", "# soak\r\n198.51.100.0/24\r\n");
}

// Undoes the permitted alterations in the new message and requires the rest to equal the original.
// Tags and footer are optional here: their absence is no difference, so a test that needs them
// must look for them itself.
std::string CompareWithAlterations(const std::string& original, const std::string& now) {
    std::string origBody, nowBody;
    std::vector<std::string> origHeaders = SplitCrlfLines(SplitHeaders(original, origBody));
    std::vector<std::string> nowHeaders = SplitCrlfLines(SplitHeaders(now, nowBody));
    // Every original header line, in order; lines in between were added.
    std::size_t at = 0;
    // The position moves past each match and never goes back, so reordered lines fail and a
    // repeated header needs as many copies as before. Lines skipped on the way, or left after the
    // last match, count as added.
    for (const std::string& line : origHeaders) {
        bool found = false;
        for (; at < nowHeaders.size() && !found; ++at) {
            std::string candidate = nowHeaders[at];
            if (line.rfind("Subject: ", 0) == 0 && candidate.rfind("Subject: ", 0) == 0) {
                // Each tag once at the most: a second one is a fault.
                for (const auto& spellings : kSubjectTags)
                    for (const char* tag : spellings)
                        if (candidate.compare(9, std::strlen(tag), tag) == 0) {
                            // Nine is the length of "Subject: ". The spelling with a blank is
                            // tried first, so that no blank stays behind. "[VIRUS][SPAM]soak"
                            // loses "[VIRUS]", then "[SPAM]", leaving "soak"; the break ends only
                            // the spellings of one tag, so the next tag is still tried.
                            candidate.erase(9, std::strlen(tag));
                            break;
                        }
            }
            found = candidate == line;
        }
        if (!found) return "header line missing or changed: " + line.substr(0, 80);
    }
    // The virus filter's footer, once, at the end of a plain message.
    static const std::string kFooter = "\r\n\r\n---\r\nScanned by the soak installation.\r\n";
    // Removed once and only at the very end, so a second footer, or one elsewhere in the body,
    // remains and shows up as a difference.
    if (nowBody.size() >= kFooter.size() && nowBody.compare(nowBody.size() - kFooter.size(), kFooter.size(), kFooter) == 0)
        nowBody.erase(nowBody.size() - kFooter.size());
    // The body is compared byte for byte; the sizes, taken after the footer is removed, help tell
    // a truncated body from a changed one.
    if (nowBody != origBody)
        return "body differs (" + std::to_string(origBody.size()) + " bytes, now " + std::to_string(nowBody.size()) +
               ")";
    return "";
}
