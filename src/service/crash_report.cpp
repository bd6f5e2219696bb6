/*
 * Turns a fault into lines of text for the log and for an entry in BRELLUM.GP1, and puts the raw
 * stack bytes into BRELLUM.GP2. WriteCrashReport passes its lines through ReportLine, which logs
 * first and then collects through AddCrashReportLine up to a size limit. The files come after
 * those lines, so a failure to write them costs nothing already logged. Frames and raw bytes come
 * from LastFaultStack(), not from the caller's info.
 */
#include "service/crash_report.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/clock.h"
#include "platform/fault_guard.h"
#include "platform/fault_stack.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/modules.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/limits.h"

namespace {

constexpr std::size_t kMaxReportText = kCrashReportTextLimit;
// Addresses are printed in the full width of a pointer (8 hex digits on a
// 32-bit system, 16 on a 64-bit one) so that nothing is cut.
constexpr int kHexWidth = static_cast<int>(sizeof(std::uintptr_t) * 2);

using Hex = unsigned long long;

void PutHeader(std::string& out, std::size_t length) {
    // The 4-byte header: the length of what follows, little-endian.
    std::uint32_t n = static_cast<std::uint32_t>(length);
    // Lowest byte first: 300, which is 0x12C, becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

// Logs a line of the report and collects it for the report file.
void ReportLine(MessageContext& ctx, std::string& collected, const std::string& line) {
    // The line is an argument, so a percent sign in a module path is not taken as a format. It is
    // logged even when the collected text is full.
    LOG_JUNK(ctx, kLevelError, "%s", line.c_str());
    AddCrashReportLine(collected, line);
}

std::string FrameLine(const FaultFrame& f) {
    std::string module = ModuleFileName(f.code);
    // Each %0*llX takes its width from the argument before the value: with 8 digits 0x401000
    // prints as 00401000.
    return FormatString("(%0*llX %0*llX (%0*llX %0*llX) %s)", kHexWidth, static_cast<Hex>(f.code), kHexWidth,
                        static_cast<Hex>(f.frame), kHexWidth, static_cast<Hex>(f.arg0), kHexWidth,
                        static_cast<Hex>(f.arg1), module.empty() ? "?" : module.c_str());
}

}  // namespace

bool AddCrashReportLine(std::string& report, const std::string& line) {
    // The 2 is for the CR LF. A line that does not fit is dropped whole, and a shorter one after
    // it may still go in.
    if (report.size() + line.size() + 2 > kMaxReportText) return false;
    report += line;
    report += "\r\n";
    return true;
}

void WriteCrashReport(MessageContext& ctx, const FaultInfo& info) {
    const FaultStack& stack = LastFaultStack();
    // Signal 0 stands for a fault described by info.what; no frames are reported for it, even if
    // some are stored.
    const bool haveStack = info.signal != 0 && stack.frameCount > 0;
    std::string collected;

    // The exception code without its two top bits.
    std::uint32_t code = FaultExceptionCode(info) & 0x3FFFFFFFu;
    // With the top bits gone, 0xC0000005 prints as "Error 5".
    ReportLine(ctx, collected,
               FormatString("(Error %x at %llx v%s)", code, static_cast<Hex>(info.faultAddress), VersionText()));
    if (FaultIsAccessViolation(info))
        ReportLine(ctx, collected,
                   FormatString("(attempt to %s at %llx)", info.isWrite ? "write" : "read",
                                static_cast<Hex>(info.accessAddress)));
    if (info.signal == 0)
        ReportLine(ctx, collected, FormatString("(%s: %s)", FaultSignalName(info), info.what));
    else
        ReportLine(ctx, collected, FormatString("(%s code %d)", FaultSignalName(info), info.code));

    if (haveStack) {
        for (int i = 0; i < stack.frameCount; ++i) ReportLine(ctx, collected, FrameLine(stack.frames[i]));
        // The stack bounds go to stdout only, neither to the log nor into the collected text.
        std::string range = FormatString("rsplow=%0*llX high=%0*llX\n", kHexWidth, static_cast<Hex>(stack.low),
                                         kHexWidth, static_cast<Hex>(stack.high));
        std::fputs(range.c_str(), stdout);
        std::fflush(stdout);
    }

    // Without a known installation folder the files would land in whatever
    // folder the process runs in; the log lines above are all there is then.
    if (Globals().installDir.empty()) return;
    const std::string productDir = JoinPath(Globals().installDir.view(), kProductFolder);
    CreateFolders(productDir);

    if (haveStack && stack.rawSize > 0 && stack.raw) {
        const std::string gp2 = JoinPath(productDir, "BRELLUM.GP2");
        std::string dump;
        dump.reserve(stack.rawSize + 4);
        PutHeader(dump, stack.rawSize);
        dump.append(reinterpret_cast<const char*>(stack.raw), stack.rawSize);
        if (WriteFileAtomic(gp2, dump)) LOG_JUNK(ctx, kLevelError, "(log part 2 saved as %s)", gp2.c_str());
    }

    const std::string gp1 = JoinPath(productDir, "BRELLUM.GP1");
    LocalTime t = GetLocalTime();
    std::string body = collected;
    // Added without the size check, so the message name and last log line get in even when the
    // collected text is full.
    body += FormatString("\r\n%s %s\r\n", ctx.messageName.c_str(), ctx.lastLogLine.c_str());
    std::string entry = FormatString("\n%-2.2d/%-2.2d/%-4.4d %-2.2d:%-2.2d:%-2.2d.%-3.3d\t\n", t.month, t.day, t.year,
                                     t.hour, t.minute, t.second, t.millisecond);
    // The length covers the body alone; the time stamp before it and the dashed line after it are
    // not counted.
    PutHeader(entry, body.size());
    entry += body;
    entry += "\n------------------------------------------\n\n";
    File f;
    // Appending keeps the earlier entries. The line naming the file is logged only if both open
    // and write succeed.
    if (f.Open(gp1, FileMode::Append) && f.Write(entry))
        LOG_JUNK(ctx, kLevelError, "(log part 1 saved as %s)", gp1.c_str());
}
