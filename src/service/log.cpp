#include "service/log.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "hijack/hijack.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "platform/system.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/limits.h"
#include "text/text.h"

namespace {


const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};

// "MM/DD/YYYY HH:MM:SS.mmm name " -- the head of every log line.
std::string LineHead(const MessageContext& ctx) {
    LocalTime t = GetLocalTime();
    return FormatString("%-2.2d/%-2.2d/%-4.4d %-2.2d:%-2.2d:%-2.2d.%-3.3d %s ", t.month, t.day, t.year, t.hour,
                        t.minute, t.second, t.millisecond, ctx.messageName.c_str());
}

std::string FullLine(const std::string& head, std::string_view text) {
    std::string line = head;
    line.append(text);
    if (text.empty() || text.back() != '\n') line.push_back('\n');
    return line;
}

void AppendToFile(std::string_view path, std::string_view data) {
    File f;
    if (!f.Open(path, FileMode::Append)) return;  // the line is lost, silently
    f.Write(data);
}

// The main logs stay open between lines: opening and closing a log for every
// line cost more than the line. A kept handle is used only while its path
// still names the open file, so a log that an administrator moved, deleted
// or replaced is opened (created) anew at its path for the next line; a log
// not written for a minute (yesterday's dated log) is closed. Every line is
// still written straight to the file. Used under the global lock only.
struct OpenLog {
    std::string path;
    File file;
    std::int64_t lastUse;
};
constexpr std::size_t kMaxOpenLogs = 4;
constexpr std::int64_t kOpenLogIdleMs = 60000;

// Never destroyed: a worker may still log while the process ends.
std::vector<OpenLog>& OpenLogs() {
    static auto* logs = new std::vector<OpenLog>;
    return *logs;
}

void AppendToLog(std::string_view path, std::string_view data) {
    std::vector<OpenLog>& logs = OpenLogs();
    const std::int64_t now = TickMs();
    for (auto it = logs.begin(); it != logs.end(); ++it) {
        if (it->path != path) continue;
        if (it->file.StillAt(path)) {
            it->lastUse = now;
            if (!it->file.Write(data)) logs.erase(it);  // the line is lost, as with a failed open
            return;
        }
        logs.erase(it);
        break;
    }
    File f;
    if (!f.Open(path, FileMode::Append)) return;  // the line is lost, silently
    if (!f.Write(data)) return;
    // Where the system cannot tell whether the path still names the file
    // (Windows), the handle is not kept: a log held open there could not be
    // moved or deleted by an administrator.
    if (!f.StillAt(path)) return;
    std::erase_if(logs, [&](const OpenLog& l) { return now - l.lastUse > kOpenLogIdleMs; });
    if (logs.size() >= kMaxOpenLogs) logs.erase(logs.begin());
    logs.push_back(OpenLog{std::string(path), std::move(f), now});
}

void RememberLine(MessageContext& ctx, std::string_view text) {
    if (text.empty() || text.front() != '(') ctx.lastLogLine = text;
}

// Temporary-log lines look exactly like the lines of the main logs, so a
// joined log reads the same as one written directly.
void AppendTempLine(std::string_view tempPath, const std::string& head, std::string_view text) {
    if (tempPath.empty()) return;
    AppendToFile(tempPath, FullLine(head, text));
}

void AddEventText(MessageContext& ctx, const std::string& line) {
    if (!Globals().eventLogOn || !ctx.eventText) return;
    FixedText<kEventTextWidth>& ev = *ctx.eventText;
    if (ev.empty()) {
        // The message's name: the third blank-separated word of the line.
        std::string_view words[3];
        if (SplitWords(line, words, 3) == 3) {
            ev.append(words[2]);
            ev.append('\n');
        }
    }
    if (ev.size() + line.size() <= kEventTextLimit) ev.append(line);
}

struct LogTarget {
    std::string_view path;
    int level;
    int okOn;
};

LogTarget TargetOf(MessageContext& ctx, LogId log) {
    GlobalSettings& g = Globals();
    switch (log) {
        case LogId::Junk: return {g.junkLogPath.view(), ctx.junkLogLevel, ctx.logJunkOn};
        case LogId::Virus: return {ctx.virusLogPath.view(), ctx.virusLogLevel, ctx.logVirusOn};
        case LogId::Hijack: return {g.hijackLogPath.view(), g.hijackLogLevel, ctx.logHijackOn};
        case LogId::Confirm: return {g.confirmLogPath.view(), g.confirmLogLevel, 1};
    }
    return {{}, 0, 0};
}

std::string_view TempPathOf(MessageContext& ctx, LogId log) {
    switch (log) {
        case LogId::Junk: return ctx.tempJunkLogPath.view();
        case LogId::Virus: return ctx.tempVirusLogPath.view();
        case LogId::Hijack: return ctx.tempHijackLogPath.view();
        case LogId::Confirm: break;
    }
    return {};
}

// Whether the line is dropped anyway; decided before the global lock is
// taken, so that the many trace lines of a message cost no lock at all.
// The process-wide paths are read only under the lock (WriteLine).
bool Dropped(MessageContext& ctx, LogId log, int kind, int level) {
    int threshold = 0, okOn = 1;
    switch (log) {
        case LogId::Junk:
            threshold = ctx.junkLogLevel;
            okOn = ctx.logJunkOn;
            break;
        case LogId::Virus:
            threshold = ctx.virusLogLevel;
            okOn = ctx.logVirusOn;
            break;
        case LogId::Hijack:
            threshold = Globals().hijackLogLevel;
            okOn = ctx.logHijackOn;
            break;
        case LogId::Confirm: threshold = Globals().confirmLogLevel; break;
    }
    if (level > threshold) return true;
    if (ctx.concatLogs) return log == LogId::Confirm;
    return kind == kLineOk && !okOn;
}

// A process-wide log path, read under the global lock.
std::string SharedPath(const FixedText<kLogPathWidth>& path) {
    GlobalLockHolder lock;
    return path.str();
}

void WriteLine(MessageContext& ctx, LogId log, int kind, int level, std::string_view text) {
    std::string head = LineHead(ctx);
    LogTarget target = TargetOf(ctx, log);
    if (ctx.concatLogs) {
        if (log != LogId::Confirm && level <= target.level) AppendTempLine(TempPathOf(ctx, log), head, text);
        return;
    }
    if (kind == kLineOk && !target.okOn) return;
    if (target.path.empty() || level > target.level) return;
    std::string line = FullLine(head, text);
    if (log == LogId::Junk) {
        if (ctx.junkLogBuffer.size() + line.size() > kJunkLogBufferLimit) FlushJunkLog(ctx);
        if (!ctx.junkLogBuffer.append(line)) {
            // A line longer than the whole buffer goes straight to the file.
            AppendToLog(target.path, line);
        }
    } else {
        AppendToLog(target.path, line);
    }
    AddEventText(ctx, line);
}

std::string FormatCut(std::size_t limit, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
std::string FormatCut(std::size_t limit, const char* fmt, va_list ap) {
    std::string text = FormatStringV(fmt, ap);
    if (text.size() > limit) text.resize(limit);
    return text;
}

}  // namespace

void LogLine(MessageContext& ctx, LogId log, int kind, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = FormatCut(kLogTextLimit, fmt, ap);
    va_end(ap);
    RememberLine(ctx, text);
    if (Dropped(ctx, log, kind, level)) return;
    GlobalLockHolder lock;
    WriteLine(ctx, log, kind, level, text);
}

void LogVirusLine(MessageContext& ctx, int kind, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = FormatCut(kVirusLogTextLimit, fmt, ap);
    va_end(ap);
    RememberLine(ctx, text);
    if (Dropped(ctx, LogId::Virus, kind, level)) return;
    GlobalLockHolder lock;
    WriteLine(ctx, LogId::Virus, kind, level, text);
    // Written straight to the log: the console shows it too.
    if (!ctx.concatLogs) RecordVirusLogLine(LineHead(ctx), text);
}

void LogEventOnly(MessageContext& ctx, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = FormatCut(kLogTextLimit, fmt, ap);
    va_end(ap);
    RememberLine(ctx, text);
    if (ctx.concatLogs) return;
    GlobalLockHolder lock;
    AddEventText(ctx, FullLine(LineHead(ctx), text));
}

static void LogIfMissing(MessageContext& ctx, LogId log, std::string_view path, int level, const char* fmt,
                         va_list ap) __attribute__((format(printf, 5, 0)));
static void LogIfMissing(MessageContext& ctx, LogId log, std::string_view path, int level, const char* fmt,
                         va_list ap) {
    if (path.empty()) return;
    // The check and the head line under one hold of the lock, the junk-mail
    // head written out too: two workers starting a new log together would
    // otherwise both find it missing and both write the head.
    GlobalLockHolder lock;
    if (FileExists(path)) return;
    std::string text = FormatCut(kLogTextLimit, fmt, ap);
    RememberLine(ctx, text);
    if (Dropped(ctx, log, kLineNormal, level)) return;
    WriteLine(ctx, log, kLineNormal, level, text);
    if (log == LogId::Junk) FlushJunkLog(ctx);
}

void LogIfNewJunkFile(MessageContext& ctx, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogIfMissing(ctx, LogId::Junk, SharedPath(Globals().junkLogPath), level, fmt, ap);
    va_end(ap);
}

void LogIfNewVirusFile(MessageContext& ctx, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogIfMissing(ctx, LogId::Virus, ctx.virusLogPath.view(), level, fmt, ap);
    va_end(ap);
}

void FlushJunkLog(MessageContext& ctx) {
    if (ctx.junkLogBuffer.empty()) return;
    GlobalLockHolder lock;
    std::string_view path = Globals().junkLogPath.view();
    if (!path.empty()) AppendToLog(path, ctx.junkLogBuffer.view());
    ctx.junkLogBuffer.clear();
}

void PrintDiagnostic(const char*, ...) {}

// ---- temporary logs ----

void SetUpTempLogs(MessageContext& ctx, std::string_view dataFilePath) {
    if (!ctx.concatLogs) return;
    std::string folder, name;
    if (!SplitPath(dataFilePath, folder, name) || name.size() < 3) {
        ctx.concatLogs = 0;
        LOG_JUNK(ctx, 30, "ParsePathFile failed on [%.*s]. Log files will not be concatenate in the new format.",
                 static_cast<int>(dataFilePath.size()), dataFilePath.data());
        return;
    }
    name.replace(name.size() - 3, 3, "LOG");
    std::string dir = JoinPath(folder, "TempLogs");
    CreateFolders(dir);
    ctx.tempLogDir = dir;
    ctx.tempJunkLogPath = JoinPath(dir, "JM_" + name);
    ctx.tempVirusLogPath = JoinPath(dir, "VIR_" + name);
    ctx.tempHijackLogPath = JoinPath(dir, "HI_" + name);
}

namespace {

std::string DoneName(std::string_view path) {
    std::string p(path);
    std::size_t pos = p.rfind(".LOG");
    if (pos != std::string::npos) p.replace(pos, 4, ".DONE");
    return p;
}

void JoinTempLogs(MessageContext& ctx, std::string_view pattern, std::string_view mainLog) {
    const std::string dir = ctx.tempLogDir.str();
    int threshold = ctx.concatThreshold > 0 ? ctx.concatThreshold : 1;
    std::vector<std::string> files = ListFiles(dir, pattern);
    if (static_cast<int>(files.size()) < threshold || mainLog.empty()) return;
    // The lock file is created exclusively: two workers never join the same files.
    std::string lockPath = JoinPath(dir, "LockLogging.dat");
    File lockFile;
    if (!lockFile.Open(lockPath, FileMode::CreateNew)) return;
    lockFile.Write("lock\n");
    lockFile.Close();
    File out;
    if (out.Open(mainLog, FileMode::Append)) {
        int done = 0;
        for (const std::string& name : files) {
            if (done >= threshold) break;
            std::string full = JoinPath(dir, name);
            std::string content;
            if (!ReadWholeFile(full, content)) continue;
            if (!out.Write(content)) break;
            if (ctx.keepIndividualLogs) {
                std::string saved = full.substr(0, full.size() - 4) + "SAVE";
                MoveFileNoReplace(full, saved);
            } else {
                DeleteFile(full);
            }
            ++done;
        }
        out.Close();
    }
    DeleteFile(lockPath);
}

}  // namespace

void FinishTempLogs(MessageContext& ctx) {
    if (!ctx.concatLogs || ctx.tempLogDir.empty()) return;
    for (const PathText* p : {&ctx.tempJunkLogPath, &ctx.tempVirusLogPath, &ctx.tempHijackLogPath}) {
        if (!p->empty() && FileExists(p->view())) ReplaceFile(p->view(), DoneName(p->view()));
    }
    JoinTempLogs(ctx, "JM_*.DONE", SharedPath(Globals().junkLogPath));
    JoinTempLogs(ctx, "VIR_*.DONE", ctx.virusLogPath.view());
    JoinTempLogs(ctx, "HI_*.DONE", SharedPath(Globals().hijackLogPath));
}

int LogLevelOfWord(std::string_view word) {
    static const struct {
        const char* word;
        int level;
    } kLevels[] = {{"NONE", 0},  {"ERROR", 10},  {"WARNING", 20}, {"LOW", 30},
                   {"MID", 40},  {"MEDIUM", 40}, {"HIGH", 50},    {"DEBUG", 100}};
    for (const auto& l : kLevels)
        if (EqualsNoCase(word, l.word)) return l.level;
    return -1;
}

std::string ExpandDate(std::string_view fileName) { return ExpandDate(fileName, GetLocalTime()); }

std::string ExpandDate(std::string_view fileName, const LocalTime& t) {
    std::size_t pos = FindText(fileName, "%DATE%");
    if (pos == std::string_view::npos) return std::string(fileName);
    std::string date = FormatString("%-2.2d%-3.3s%-4.4d", t.day, kMonths[(t.month - 1) % 12], t.year);
    std::string out(fileName.substr(0, pos));
    out += date;
    out += fileName.substr(pos + 6);
    return out;
}

void ReportEvent(MessageContext& ctx) {
    if (!ctx.eventText) return;
    if (!ctx.eventText->empty()) ReportSystemEvent("BrellumJunkMail", EventType::Information, ctx.eventText->view());
    ctx.eventText.reset();
}

bool IsLogFolderValid(std::string_view logPath) {
    std::string folder, name;
    if (!SplitPath(logPath, folder, name)) return false;
    if (folder.empty()) return true;
    {
        // A log held open here was found at its path at its last line, so
        // its folder is there: no need to ask the system again.
        GlobalLockHolder lock;
        for (const OpenLog& l : OpenLogs())
            if (l.path == logPath) return true;
    }
    return FolderExists(folder);
}

void WriteBlockListLine(std::string_view line) {
    GlobalLockHolder lock;
    File& f = Globals().blklstFile;
    if (f.IsOpen()) f.Write(line);
}
