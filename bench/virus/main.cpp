/*
 * Measures how fast base64 text is decoded and how long a scan of a message with many attachments
 * takes. One block of pseudo-random data feeds both: first it is encoded whole and decoded line by
 * line in memory, then its first 375000 bytes become the attachment used 20 times in a message on
 * disk. Each measurement keeps its best round. A wrong size, verdict or attachment count ends the
 * program with code 1, so a time is printed only for work that was completed.
 */
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "virus/decoders.h"
#include "virus/virus.h"
static std::string B64(const std::string& in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string o; int col = 0;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16; size_t n = in.size() - i;
        if (n > 1) v |= (unsigned char)in[i+1] << 8; if (n > 2) v |= (unsigned char)in[i+2];
        o += a[v>>18&63]; o += a[v>>12&63]; o += n>1?a[v>>6&63]:'='; o += n>2?a[v&63]:'=';
        if ((col += 4) == 76) { o += "\r\n"; col = 0; }
    }
    return o + "\r\n";
}
int main() {
    std::mt19937 rng(1); std::string data(64u<<20, 0); for (auto& c : data) c = rng();
    std::string enc = B64(data);
    // Four characters decode to at most three bytes, so a buffer as long as the encoded text has
    // room to spare.
    std::vector<unsigned char> out(enc.size());
    Base64Decoder d; double best = 1e9;
    for (int r = 0; r < 5; ++r) {
        auto t0 = std::chrono::steady_clock::now(); d.Reset(); size_t o = 0; std::uint32_t sum = 0;
        // Passes one line per call, line break included, and o collects the output position. A
        // full line is 78 bytes and yields 57. B64 ends its text with a line break, so the last
        // line is found like the others.
        size_t pos = 0; while (pos < enc.size()) { size_t e = enc.find('\n', pos); if (e == std::string::npos) e = enc.size(); o += d.Decode(enc.data()+pos, e+1-pos, out.data()+o, &sum); pos = e+1; }
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now()-t0).count(); if (s < best) best = s;
        if (o != data.size()) { printf("size mismatch\n"); return 1; }
    }
    printf("base64 decode: %.0f MB/s of encoded text (%.0f MB/s decoded)\n", enc.size()/best/1e6, data.size()/best/1e6);
    // 10 MB message with 20 base64 attachments
    std::string msg = "From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    // 375000 bytes become 500000 characters plus line breaks, about 513 KB per attachment and 10.3
    // MB for twenty.
    std::string att = B64(data.substr(0, 375000));
    for (int i = 0; i < 20; ++i) msg += "--B\r\nContent-Type: application/octet-stream; name=\"f" + std::to_string(i) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + att;
    msg += "--B--\r\n";
    char tmpl[] = "/tmp/vbench-XXXXXX"; std::string dir = mkdtemp(tmpl);
    std::string path = JoinPath(dir, "D1.eml"); WriteFileAtomic(path, msg);
    best = 1e9;
    for (int r = 0; r < 10; ++r) {
        auto ctx = std::make_unique<MessageContext>(); ctx->sleepMs = 0;
        auto t0 = std::chrono::steady_clock::now();
        int res = ScanMessageForViruses(*ctx, path);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now()-t0).count(); if (s < best) best = s;
        if (res != 0 || ctx->attachmentCount != 20) { printf("bad scan %d %d\n", res, ctx->attachmentCount); return 1; }
    }
    printf("walk of %.1f MB message with 20 attachments: %.1f ms\n", msg.size()/1e6, best*1e3);
    RemoveFolderTree(dir);
}
