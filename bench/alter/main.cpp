// 1 MB message: AlterMessage with a subject tag and a footer, against a
// plain copy of the file (read, write a new file, sync), best of 20 runs.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "actions/action_steps.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/message_context.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each part grows by whole lines until it reaches 500000 bytes, so it overshoots by less than one
// line and the message comes out just above 1 MB. The line break ending the last line also puts
// the next boundary at the start of its own line.
std::string Message() {
    std::string m = "From: <a@remote.test>\r\nTo: <b@example.com>\r\nSubject: Offer\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n";
    std::string plain, html;
    for (int i = 0; plain.size() < 500000; ++i)
        plain += "This is line " + std::to_string(i) + " of the plain text part of a long message.\r\n";
    for (int i = 0; html.size() < 500000; ++i)
        html += "<p>This is line " + std::to_string(i) + " of the HTML part of a long message.</p>\r\n";
    m += "--alt\r\nContent-Type: text/plain\r\n\r\n" + plain;
    m += "--alt\r\nContent-Type: text/html\r\n\r\n" + html + "--alt--\r\n";
    return m;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/brellum-abench-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array and
    // not a pointer to a literal.
    const std::string dir = mkdtemp(tmpl);
    // Set before the first AlterMessage call, so the log lands in the scratch folder and goes away
    // with it.
    Globals().junkLogPath = JoinPath(dir, "junk.log");
    const std::string original = JoinPath(dir, "orig.eml");
    const std::string msg = Message();
    WriteFileAtomic(original, msg);

    double bestCopy = 1e9, bestAlter = 1e9;
    std::int64_t copyBytes = 0, alterBytes = 0;
    for (int r = 0; r < 20; ++r) {
        const std::string copy = JoinPath(dir, "copy.eml");
        // Last round's copy is removed before the clock starts, so each round writes a new file
        // and the removal is not part of the time.
        DeleteFile(copy);
        auto t0 = std::chrono::steady_clock::now();
        std::string text;
        ReadWholeFile(original, text);
        File out;
        out.Open(copy, FileMode::CreateNew);
        out.Write(text);
        out.Sync();
        out.Close();
        const double c = Seconds(t0);
        if (c < bestCopy) bestCopy = c;
        copyBytes = FileSize(copy);

        const std::string data = JoinPath(dir, "D1.eml");
        // AlterMessage changes the file at dataPath itself. A fresh copy per round keeps tags and
        // footers from piling up, and making it stays outside the timed stretch.
        DeleteFile(data);
        CopyFileNoOverwrite(original, data);
        auto ctx = std::make_unique<MessageContext>();
        ctx->dataPath = data;
        ctx->junkLogLevel = 30;
        t0 = std::chrono::steady_clock::now();
        AlterMessage(*ctx, "", "[SPAM] ", "", "This message was filtered.\r\n");
        const double a = Seconds(t0);
        if (a < bestAlter) bestAlter = a;
        alterBytes = FileSize(data);
        // The tag and the footer only add bytes, so a file no longer than the message means
        // nothing was altered and the time would be worthless.
        if (alterBytes <= static_cast<std::int64_t>(msg.size())) {
            std::printf("alteration did not happen\n");
            return 1;
        }
    }
    std::printf("message: %zu bytes\n", msg.size());
    std::printf("plain copy (read, write, sync): %.2f ms, %lld bytes written\n", bestCopy * 1e3,
                static_cast<long long>(copyBytes));
    std::printf("alteration (subject tag + footer): %.2f ms, %lld bytes written\n", bestAlter * 1e3,
                static_cast<long long>(alterBytes));
    std::printf("ratio: %.2f x the copy\n", bestAlter / bestCopy);
    RemoveFolderTree(dir);
    return 0;
}
