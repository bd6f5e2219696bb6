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

// "MM/DD/YYYY HH:MM:SS.mmm name " -- the head of every log line. Room for
// seven numbers of any size, the separators and the longest name.
constexpr std::size_t kLineHeadWidth = 7 * 11 + 8 + kMessageNameWidth;
struct LineHead {
    char text[kLineHeadWidth];
    std::size_t size;
    std::string_view view() const { return {text, size}; }
};

LineHead HeadOf(const MessageContext& ctx) {
    const LocalTime t = GetLocalTime();
    // The date and time up to the second change once a second, and a worker
    // writes several lines a second: each thread keeps them formatted.
    thread_local struct {
        int month, day, year, hour, minute, second;
        char text[7 * 11 + 8];
        std::size_t size;
    } upToSecond = {};
    if (upToSecond.size == 0 || upToSecond.second != t.second || upToSecond.minute != t.minute ||
        upToSecond.hour != t.hour || upToSecond.day != t.day || upToSecond.month != t.month ||
        upToSecond.year != t.year) {
        upToSecond.size = FormatText(upToSecond.text, sizeof upToSecond.text, "%-2.2d/%-2.2d/%-4.4d %-2.2d:%-2.2d:%-2.2d.",
                                     t.month, t.day, t.year, t.hour, t.minute, t.second);
        upToSecond.month = t.month;
        upToSecond.day = t.day;
        upToSecond.year = t.year;
        upToSecond.hour = t.hour;
        upToSecond.minute = t.minute;
        upToSecond.second = t.second;
    }
    LineHead head;
    std::memcpy(head.text, upToSecond.text, upToSecond.size);
    head.size = upToSecond.size + FormatText(head.text + upToSecond.size, sizeof head.text - upToSecond.size,
                                             "%-3.3d %s ", t.millisecond, ctx.messageName.c_str());
    return head;
}

// One log line, built in place on the caller's stack: the text is formatted
// behind room for the longest head, the head then goes right in front of it
// and the line feed behind it, so a line is never copied nor put on the heap.
class LineBuffer {
public:
    // Formats the text, cut to limit (at most kLogTextLimit) characters.
    [[gnu::format(printf, 3, 0)]] std::string_view Format(std::size_t limit, const char* fmt, va_list ap) {
        textSize_ = FormatTextV(buf_ + kLineHeadWidth, limit + 1, fmt, ap);
        return text();
    }
    std::string_view text() const { return {buf_ + kLineHeadWidth, textSize_}; }
    // The whole line: head, text, and a line feed unless the text ends in one.
    std::string_view Line(const LineHead& head) {
        char* start = buf_ + kLineHeadWidth - head.size;
        std::memcpy(start, head.text, head.size);
        std::size_t end = kLineHeadWidth + textSize_;
        if (textSize_ == 0 || buf_[end - 1] != '\n') buf_[end++] = '\n';
        return {start, static_cast<std::size_t>(buf_ + end - start)};
    }

private:
    char buf_[kLineHeadWidth + kLogTextLimit + 2];
    std::size_t textSize_ = 0;
};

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
    // A text starting with "(" leaves the remembered line as it was. The callers run this before
    // the level test, so lines that are not logged are remembered too.
    if (text.empty() || text.front() != '(') ctx.lastLogLine = text;
}

// Temporary-log lines look exactly like the lines of the main logs, so a
// joined log reads the same as one written directly.
void AppendTempLine(std::string_view tempPath, std::string_view line) {
    if (tempPath.empty()) return;
    AppendToFile(tempPath, line);
}

void AddEventText(MessageContext& ctx, std::string_view line) {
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
    // A higher level means more detail: with a threshold of 30, lines of level 10 to 30 stay and
    // one of level 40 is dropped.
    if (level > threshold) return true;
    // With temporary logs on, the OK switch is not asked. Only the confirm log's lines are
    // dropped, because TempPathOf has no file for them.
    if (ctx.concatLogs) return log == LogId::Confirm;
    return kind == kLineOk && !okOn;
}

// A process-wide log path, read under the global lock.
std::string SharedPath(const FixedText<kLogPathWidth>& path) {
    GlobalLockHolder lock;
    return path.str();
}

// Writes a line that was not dropped; head and write under one hold of the
// global lock, so that a log's lines stay in the order of their times.
void WriteLine(MessageContext& ctx, LogId log, int kind, int level, const LineHead& head, LineBuffer& buffer) {
    LogTarget target = TargetOf(ctx, log);
    if (ctx.concatLogs) {
        if (log != LogId::Confirm && level <= target.level) AppendTempLine(TempPathOf(ctx, log), buffer.Line(head));
        return;
    }
    if (kind == kLineOk && !target.okOn) return;
    if (target.path.empty() || level > target.level) return;
    std::string_view line = buffer.Line(head);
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

// A dropped line is formatted only as far as lastLogLine keeps it.
void RememberDropped(MessageContext& ctx, std::size_t limit, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
void RememberDropped(MessageContext& ctx, std::size_t limit, const char* fmt, va_list ap) {
    char first[kLastLogLineWidth];
    const std::size_t cap = (limit < sizeof first - 1 ? limit : sizeof first - 1) + 1;
    RememberLine(ctx, std::string_view(first, FormatTextV(first, cap, fmt, ap)));
}

}  // namespace

void LogLine(MessageContext& ctx, LogId log, int kind, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (Dropped(ctx, log, kind, level)) {
        RememberDropped(ctx, kLogTextLimit, fmt, ap);
        va_end(ap);
        return;
    }
    LineBuffer buffer;
    RememberLine(ctx, buffer.Format(kLogTextLimit, fmt, ap));
    va_end(ap);
    GlobalLockHolder lock;
    WriteLine(ctx, log, kind, level, HeadOf(ctx), buffer);
}

void LogVirusLine(MessageContext& ctx, int kind, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (Dropped(ctx, LogId::Virus, kind, level)) {
        RememberDropped(ctx, kVirusLogTextLimit, fmt, ap);
        va_end(ap);
        return;
    }
    LineBuffer buffer;
    RememberLine(ctx, buffer.Format(kVirusLogTextLimit, fmt, ap));
    va_end(ap);
    GlobalLockHolder lock;
    const LineHead head = HeadOf(ctx);
    WriteLine(ctx, LogId::Virus, kind, level, head, buffer);
    // Written straight to the log: the console shows it too.
    if (!ctx.concatLogs) RecordVirusLogLine(head.view(), buffer.text());
}

void LogEventOnly(MessageContext& ctx, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LineBuffer buffer;
    RememberLine(ctx, buffer.Format(kLogTextLimit, fmt, ap));
    va_end(ap);
    if (ctx.concatLogs) return;
    GlobalLockHolder lock;
    AddEventText(ctx, buffer.Line(HeadOf(ctx)));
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
    if (Dropped(ctx, log, kLineNormal, level)) {
        RememberDropped(ctx, kLogTextLimit, fmt, ap);
        return;
    }
    LineBuffer buffer;
    RememberLine(ctx, buffer.Format(kLogTextLimit, fmt, ap));
    WriteLine(ctx, log, kLineNormal, level, HeadOf(ctx), buffer);
    if (log == LogId::Junk) FlushJunkLog(ctx);
}

void LogIfNewJunkFile(MessageContext& ctx, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The temporary string from SharedPath lives until the call returns, so the view passed on
    // stays valid.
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
        // Cleared before the log call, so that this message goes to the main log; with the switch
        // still on it would be sent to a temporary path that is empty.
        ctx.concatLogs = 0;
        LOG_JUNK(ctx, 30, "ParsePathFile failed on [%.*s]. Log files will not be concatenate in the new format.",
                 static_cast<int>(dataFilePath.size()), dataFilePath.data());
        return;
    }
    // The last three characters are replaced, whatever they are: "a1234.eml" becomes "a1234.LOG"
    // and the junk file "JM_a1234.LOG". DoneName looks for the same upper-case ending.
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
    // Searches from the end, so an earlier ".LOG" in a folder or file name is left alone. A path
    // without it comes back unchanged.
    std::size_t pos = p.rfind(".LOG");
    if (pos != std::string::npos) p.replace(pos, 4, ".DONE");
    return p;
}

// Appends finished temporary logs to the main log, at most one batch per call, and only once a
// full batch is waiting. With a threshold of 10, 9 files are left alone, while of 13 files 10 are
// joined and 3 stay for a later call. A threshold of zero or less counts as 1.
void JoinTempLogs(MessageContext& ctx, std::string_view pattern, std::string_view mainLog) {
    const std::string dir = ctx.tempLogDir.str();
    int threshold = ctx.concatThreshold > 0 ? ctx.concatThreshold : 1;
    std::vector<std::string> files = ListFiles(dir, pattern);
    if (static_cast<int>(files.size()) < threshold || mainLog.empty()) return;
    // The lock file is created exclusively: two workers never join the same files.
    std::string lockPath = JoinPath(dir, "LockLogging.dat");
    File lockFile;
    // If the lock file already exists, nothing is joined now and the files keep their .DONE names
    // for a later call.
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
            // A file that cannot be read is passed over and does not count towards the batch.
            if (!ReadWholeFile(full, content)) continue;
            if (!out.Write(content)) break;
            if (ctx.keepIndividualLogs) {
                // Cuts off the four letters "DONE": "JM_a1234.DONE" becomes "JM_a1234.SAVE", which
                // the pattern no longer matches, so it is not joined twice.
                std::string saved = full.substr(0, full.size() - 4) + "SAVE";
                MoveFileNoReplace(full, saved);
            } else {
                DeleteFile(full);
            }
            ++done;
        }
        out.Close();
    }
    // Removed even when the main log could not be opened; a lock file left behind would block
    // later joins in this folder.
    DeleteFile(lockPath);
}

}  // namespace

void FinishTempLogs(MessageContext& ctx) {
    if (!ctx.concatLogs || ctx.tempLogDir.empty()) return;
    for (const PathText* p : {&ctx.tempJunkLogPath, &ctx.tempVirusLogPath, &ctx.tempHijackLogPath}) {
        // The rename marks the file as complete. The joins below look for .DONE, so the .LOG files
        // that other messages are still writing are not picked up.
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
    // The precision keeps the first three letters of the month, so "March" gives "Mar".
    std::string date = FormatString("%-2.2d%-3.3s%-4.4d", t.day, kMonths[(t.month - 1) % 12], t.year);
    std::string out(fileName.substr(0, pos));
    out += date;
    // 6 is the length of "%DATE%": in "jm%DATE%.log" it is found at 2 and the rest is taken from
    // 8.
    out += fileName.substr(pos + 6);
    return out;
}

void ReportEvent(MessageContext& ctx) {
    if (!ctx.eventText) return;
    if (!ctx.eventText->empty()) ReportSystemEvent("BrellumJunkMail", EventType::Information, ctx.eventText->view());
    // Freed even when nothing was collected. AddEventText then collects no more for this message,
    // and a second call returns at once.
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
