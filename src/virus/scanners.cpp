// The scanner chain of one message: the built-in engines, then the external
// command-line scanners on the whole work folder, their exit codes and
// report files, the files an on-access scanner removed, and the deletion of
// the scanned files.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/limits.h"
#include "text/text.h"
#include "virus/attachment_checks.h"
#include "virus/engines.h"
#include "virus/virus_fields.h"
#include "virus/work_folder.h"

namespace {

constexpr const char* kScanDirToken = "%BRELLUMSCANDIR%";
// The zone of the forging lookups; the name is only logged.
constexpr const char* kForgingZone = "forged.brellum.invalid";

// Results only go up: a lower outcome from a later scanner can't overwrite a higher one already
// stored for the message.
void RaiseTo(MessageContext& ctx, int value) {
    if (ctx.scanResult < value) ctx.scanResult = value;
}

bool IsIncoming(const MessageContext& ctx) {
    return ctx.recipCount > 0 && (ctx.recips[0].recipFlags & kRecipLocal);
}

// The argument vector of a scanner: the configured command split into
// words, the work folder put in place of the first %BRELLUMSCANDIR% or
// added as the last argument. The folder is never split, whatever it holds.
std::vector<std::string> ScannerArguments(std::string_view command, const std::string& folder, std::string& shown) {
    // The split comes before the folder is put in, so a folder with spaces stays inside one
    // argument. With the folder /w/7/, "scan /d=%BRELLUMSCANDIR% /r" gives scan, /d=/w/7/ and /r.
    std::vector<std::string> argv = SplitCommandLine(command);
    std::size_t at = FindText(command, kScanDirToken);
    if (at == std::string_view::npos) {
        shown = std::string(command) + " " + folder;
        argv.push_back(folder);
        return argv;
    }
    // This joined form is for the log lines only; the process is started from argv.
    shown = std::string(command.substr(0, at)) + folder + std::string(command.substr(at + std::strlen(kScanDirToken)));
    for (std::string& a : argv) {
        std::size_t p = FindText(a, kScanDirToken);
        if (p == std::string::npos) continue;
        a.replace(p, std::strlen(kScanDirToken), folder);
        break;
    }
    return argv;
}

// The file name of a path with the extension put to ".txt".
std::string WithTxtExtension(const std::string& path) {
    // A dot counts only after the last separator, so a dot in a folder name is not taken for an
    // extension: with / as separator, /w.1/7 becomes /w.1/7.txt and /w/7.exe becomes /w/7.txt.
    std::size_t slash = path.rfind(kPathSeparator);
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ".txt";
    return path.substr(0, dot) + ".txt";
}

// Judges the message's data file, not the extracted parts, so it needs nothing in the work folder.
// The verdict is a set of bits kept in the context; only the virus bit matters here, and setting
// stopScanners makes RunAvg and the external scanner loop stand down.
void RunCommtouch(MessageContext& ctx) {
    if (!ctx.commtouchDone) {
        // Marked before the call, so the classification is asked for at most once per message and
        // a later run reuses the stored verdict.
        ctx.commtouchDone = 1;
        ctx.commtouchVerdict = ClassifyWithCommtouch(ctx, ctx.dataPath.view(), ctx.remoteIp.view(), ctx.sender.view(),
                                                     Globals().installDir.view());
    }
    if (!(ctx.commtouchVerdict & kVerdictVirus)) return;
    RaiseTo(ctx, kScanVirus);
    LogVirusLine(ctx, kLineNormal, 40, "COMMTOUCH Reports VIRUS: Unknown");
    LogVirusLine(ctx, kLineNormal, 20, "File(s) are INFECTED [COMMTOUCH Unknown]");
    ctx.virusName = "COMMTOUCH Unknown";
    if (ctx.exitScanOnVirus) {
        LogVirusLine(ctx, kLineNormal, 100, "COMMTOUCH Virus detected. Not continuing with any remaining scanners.");
        ctx.stopScanners = 1;
    }
}

// Scans the work files one at a time through the shared engine instance. An infected file does not
// end the loop: the remaining files are still scanned, stopScanners only holds back the external
// scanners, and the name of the infected file scanned last is the one that stays in virusName.
void RunAvg(MessageContext& ctx, const std::string& workDir) {
    if (Globals().avgReady.load() == 0) {
        LogVirusLine(ctx, kLineNormal, 10, "ERROR: AVG Instance did not start");
        return;
    }
    if (ctx.stopScanners) return;
    AvgSdk& avg = AvgEngine();
    EngineHandle instance = AvgInstance();
    AvgVersionInfo info;
    if (avg.GetVdbVersionInfo(instance, &info) == 0)
        LogVirusLine(ctx, kLineNormal, 100, "Virus database version: %d.%d.%d/%d, release date: %04d-%02d-%02d\n",
                     info.version[0], info.version[1], info.version[2], info.version[3], info.year, info.month, info.day);
    else
        LogVirusLine(ctx, kLineNormal, 100, "ERROR:  COULD NOT GET avg db version");
    std::vector<std::string> files;
    // The names are collected before any scan because the loop below renames files in the same
    // folder. Names past kAvgFilesPerMessage in listing order are not handed to this engine.
    for (const std::string& name : ListFiles(workDir, "*")) {
        if (files.size() >= kAvgFilesPerMessage) break;
        files.push_back(workDir + name);
    }
    AvgScanResult* held = nullptr;
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        const std::string& path = *it;
        // The file is handed over under a .txt name and gets its own name back right after the
        // scan, before the result is looked at, so the scanners that follow find the original
        // names.
        std::string scanned = WithTxtExtension(path);
        if (!MoveFileNoReplace(path, scanned)) {
            LogVirusLine(ctx, kLineNormal, 40, "AVG RCopyFile Failed %d", LastSystemError());
            continue;
        }
        // The result belongs to the SDK and must be given back. ScanFile overwrites the pointer,
        // so the result of the previous file is freed first; the last one is freed after the loop.
        if (held) avg.FreeScanResult(instance, held);
        held = nullptr;
        int code = avg.ScanFile(instance, scanned, scanned, &held, 0);
        if (!MoveFileNoReplace(scanned, path))
            LogVirusLine(ctx, kLineNormal, 40, "AVG Moving File Back Failed %d, [%s]", LastSystemError(), scanned.c_str());
        if (code == kAvgClean) {
            LogVirusLine(ctx, kLineNormal, 100, "AVG Reports No Virus");
        } else if (code == kAvgInfected) {
            RaiseTo(ctx, kScanVirus);
            if (ctx.exitScanOnVirus) {
                LogVirusLine(ctx, kLineNormal, 100, "AVG Virus detected. Not continuing with any remaining scanners.");
                ctx.stopScanners = 1;
            }
            // The engine may report an infection without a result object; the name is then empty
            // and healability falls back to 0, which is logged as not healable. The name is copied
            // out, so it does not depend on how long the result lives.
            std::string name = held ? held->virusName : std::string();
            int heal = held ? held->healability : 0;
            LogVirusLine(ctx, kLineNormal, 40, "AVG Reports VIRUS: %s", name.c_str());
            LogVirusLine(ctx, kLineNormal, 20, "File(s) are INFECTED [%s: %d]", name.c_str(), code);
            ctx.virusName = std::string_view(name).substr(0, ctx.virusName.capacity());
            if (heal == 0)
                LogVirusLine(ctx, kLineNormal, 100, "AVG Reports Not Healable");
            else if (heal == 1)
                LogVirusLine(ctx, kLineNormal, 100, "AVG Reports Healable");
            else
                LogVirusLine(ctx, kLineNormal, 100, "AVG Reports Healability(%d)", heal);
        } else if (code != kAvgPassedOver) {
            // Any code other than clean, infected or passed over lands here and is logged.
            // Clearing the pointer after the free keeps the next pass and the final release from
            // freeing the same result twice.
            LogVirusLine(ctx, kLineNormal, 100, "AVG Reports Error(%d)", code);
            if (held) avg.FreeScanResult(instance, held);
            held = nullptr;
        }
    }
    if (held) {
        avg.FreeScanResult(instance, held);
        LogVirusLine(ctx, kLineNormal, 100, "Release the Avg Sdk result");
    }
}

// Runs one external scanner up to five times; returns its last exit code.
int RunExternalScanner(MessageContext& ctx, const std::string& workDir, bool last) {
    // The scanner is chosen by ctx.currentScanner, which the caller must have set to a valid
    // index; ParseScannerReport reads the same field. The finding itself travels in
    // ctx.scanResult, while the returned code tells the caller whether the scanner ended quietly.
    const ScannerDefinition& s = ctx.scanners[ctx.currentScanner];
    int number = ctx.currentScanner + 1;
    std::string shown;
    std::vector<std::string> argv = ScannerArguments(s.command.view(), workDir, shown);
    LogVirusLine(ctx, kLineNormal, 100, "Starting scanner #%d: %s", number, shown.c_str());
    int exitCode = 0;
    bool timedOut = false;
    // Only a nonzero code that is on neither of the scanner's lists leads to another attempt. With
    // virus codes 3 and 6 and OK code 8, an exit of 6 is a virus, 8 is turned into 0, and 2 is
    // tried again after a pause.
    for (int attempt = 0; attempt < kScannerAttempts; ++attempt) {
        // The slot is awaited anew for each attempt, since other processes of the same scanner may
        // have started during the retry pause.
        if (!WaitForScannerSlot(ctx, s.command.view(), ctx.maxAtOnce)) {
            RaiseTo(ctx, kScanError);
            break;
        }
        std::int64_t started = TickMs();
        int code = -1;
        int run = RunProcess(argv, workDir, {}, ctx.scannerTimeoutMs, code);
        if (run == kRunNotStarted) {
            int err = LastSystemError();
            bool missing = err == ENOENT || err == ENOTDIR;
            // In on-access mode a command that can't be started is not an error for the message:
            // nothing is raised, and the caller's count of removed files can still reveal a virus.
            if (missing && ctx.onAccess) break;
            if (!ctx.onAccess) {
                if (missing)
                    LogVirusLine(ctx, kLineNormal, 10,
                                 "Your virus scanner DOES NOT EXIST (at %s); NOT SCANNING ATTACHMENTS! [%d] Error String: [%s]",
                                 shown.c_str(), err, SystemErrorText(err).c_str());
                else
                    LogVirusLine(ctx, kLineNormal, 10,
                                 "Error %d starting scanner [%s]; NOT SCANNING ATTACHMENTS! Error String: [%s]", err,
                                 shown.c_str(), SystemErrorText(err).c_str());
                RaiseTo(ctx, kScanNotPrepared);
            }
            break;
        }
        LogVirusLine(ctx, kLineNormal, 100, "Virus Scanner Started: %s", shown.c_str());
        if (run == kRunTimedOut) {
            LogVirusLine(ctx, kLineNormal, 10, kScannerTimeoutLog, number, ctx.scannerTimeoutMs / 1000);
            // Adding 6 keeps the text up to the end of "F-Prot", so "C:\av\F-Prot.EXE /all" leads
            // to C:\av\F-Prot.PIF, next to the program.
            std::size_t fprot = FindText(s.command.view(), "F-Prot.EXE ");
            if (fprot != std::string_view::npos) {
                std::string pif = std::string(s.command.view().substr(0, fprot + 6)) + ".PIF";
                if (DeleteFile(pif))
                    LogVirusLine(ctx, kLineNormal, 20, "WARNING: Brellum DELETED F-Prot.PIF to prevent further problems.");
            }
            // A scanner that had to be stopped has not cleared the files.
            timedOut = true;
            // Drops a code left by an earlier attempt. The timeout is carried by the flag instead,
            // which ends the attempts and raises the message to kScanError below.
            exitCode = 0;
        } else {
            exitCode = code;
            if (code < 0) {
                int err = LastSystemError();
                LogVirusLine(ctx, kLineNormal, 10, "Couldn't get scanner exit code; err #%d Error String: [%s]", err,
                             SystemErrorText(err).c_str());
            }
            int ms = static_cast<int>(TickMs() - started);
            // The time is the wall-clock time of the run; its split into
            // kernel and user time is not measured.
            LogVirusLine(ctx, kLineNormal, 100, "Scanning Time: %dms [kernel=%d user=%d]", ms, 0, 0);
        }
        LogVirusLine(ctx, kLineNormal, 40, "Virus scanner %d reports exit code of %d", number, exitCode);
        bool done = false;
        if (timedOut || exitCode == 0) {
            done = true;
        } else {
            // Virus codes are checked before OK codes, so a code on both lists counts as a virus.
            // The code stays nonzero here, which is what gets the report read after the loop.
            for (int i = 0; i < s.virusCodeCount && !done; ++i) {
                if (s.virusCodes[i] != exitCode) continue;
                if (s.reportParse.empty()) LogVirusLine(ctx, kLineNormal, 40, "Scanner #%d detected a virus", number);
                RaiseTo(ctx, kScanVirus);
                done = true;
            }
            for (int i = 0; i < s.okCodeCount && !done; ++i) {
                if (s.okCodes[i] != exitCode) continue;
                LogVirusLine(ctx, kLineNormal, 40, "Scanner %d reported error code #%d, which is listed as OK", number,
                             exitCode);
                // From here on the run counts as a clean exit: no report is read and no error is
                // raised for it.
                exitCode = 0;
                done = true;
            }
        }
        // Looks at the result of the whole message, not just this scanner's code. The "last"
        // argument only decides whether the log line is worth writing.
        if (ctx.scanResult == kScanVirus && ctx.exitScanOnVirus) {
            if (!last) LogVirusLine(ctx, kLineNormal, 100, "Virus detected. Not continuing with remaining scanners.");
            ctx.stopScanners = 1;
        }
        if (done) break;
        if (attempt + 1 < kScannerAttempts) SleepMs(kScannerRetryDelayMs);
    }
    // The report of a stopped scanner is not read. The caller sees 0, so the error is visible only
    // through scanResult.
    if (timedOut) {
        RaiseTo(ctx, kScanError);
        return 0;
    }
    // Reached both for a virus code and for an unlisted code that outlasted the attempts. The
    // report supplies names but does not change scanResult, so an unlisted code becomes kScanError
    // only if nothing has been raised for the message before.
    if (exitCode != 0) {
        ParseScannerReport(ctx, workDir);
        if (ctx.scanResult == 0) {
            ctx.scanResult = kScanError;
            LogVirusLine(ctx, kLineNormal, 20, "Error %d in virus scanner %d.", exitCode, number);
        }
    }
    return exitCode;
}

}  // namespace

// Holds a scanner back while "limit" or more processes of the same program are running. Returns 1
// when it may start and 0 when the wait ran out, which RunExternalScanner turns into kScanError. A
// limit of zero or less means no waiting.
int WaitForScannerSlot(MessageContext& ctx, std::string_view command, int limit) {
    if (limit <= 0) {
        LogVirusLine(ctx, kLineNormal, 100, "Scanner to start immediately, no need to wait for others to end.");
        return 1;
    }
    // The process name is the first word without its path: "C:\av\scan.exe /all" gives scan.exe. A
    // command without a space, or whose first word has no path, is let through without counting.
    std::size_t space = command.find(' ');
    std::string_view program = space == std::string_view::npos ? command : command.substr(0, space);
    std::size_t sep = program.find_last_of("\\/");
    if (space == std::string_view::npos || sep == std::string_view::npos) return 1;
    std::string name(program.substr(sep + 1));
    LogVirusLine(ctx, kLineNormal, 100, "Waiting for free processes [%d %s]", limit, name.c_str());
    std::int64_t deadline = TickMs() + ctx.scannerSlotWaitMs;
    int count = 0;
    while (true) {
        count = CountRunningProcesses(name);
        // A negative count means the processes could not be counted. The limit is then ignored and
        // the scanner may start.
        if (count < 0) {
            LogVirusLine(ctx, kLineNormal, 30,
                         "PSAPI.DLL is required for MAXATONCE to work [%d].  Download from Microsoft if running a server "
                         "missing the file.",
                         count);
            break;
        }
        if (count < limit) break;
        // The deadline is tested after the count, so even a wait of zero milliseconds gets one
        // look at the running processes.
        if (TickMs() >= deadline) {
            LogVirusLine(ctx, kLineNormal, 10,
                         "ERROR: No free scanner process after %d seconds [%d %s running]; not scanning.",
                         ctx.scannerSlotWaitMs / 1000, count, name.c_str());
            return 0;
        }
        LogVirusLine(ctx, kLineNormal, 100, "Sleeping; dreaming of free processes.");
        SleepMs(kScannerSlotPollMs);
    }
    LogVirusLine(ctx, kLineNormal, 100, "Done waiting for free processes [%d].", count);
    return 1;
}

// Takes the attachment and virus name from the text around the first match of the scanner's parse
// string. With the parse string "Infection:", the report line "C:\w\3.exe Infection: Foo virus
// !!!" gives work file 3 and the name " Foo". Each early return leaves both fields as they were.
void ParseScannerReport(MessageContext& ctx, std::string_view workDir) {
    const ScannerDefinition& s = ctx.scanners[ctx.currentScanner];
    if (s.reportParse.empty()) return;
    std::string path = std::string(workDir) + "report.txt";
    LogVirusLine(ctx, kLineNormal, 100, "%s", path.c_str());
    LogVirusLine(ctx, kLineNormal, 100, "%s", s.reportParse.c_str());
    File f;
    if (!f.Open(path, FileMode::Read)) {
        LogVirusLine(ctx, kLineNormal, 20, "Could not find report file %s.", path.c_str());
        return;
    }
    std::string report(kScannerReportLimit, '\0');
    long got = f.Read(report.data(), report.size());
    // A failed or empty read leaves an empty report, which then ends at the search for the parse
    // string. Of a longer report only the first kScannerReportLimit bytes are considered.
    report.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    LogVirusLine(ctx, kLineNormal, 100, "report.txt len=%d rflen=%d cs=%d", static_cast<int>(report.size()),
                 static_cast<int>(path.size()), ctx.currentScanner);
    // The report is text: what follows a NUL byte is not part of it.
    std::size_t nul = report.find('\0');
    if (nul != std::string::npos) report.resize(nul);
    std::size_t at = FindText(report, s.reportParse.view());
    if (at == std::string::npos) {
        LogVirusLine(ctx, kLineNormal, 20, "Could not find parse string %s in report.txt", s.reportParse.c_str());
        return;
    }
    // The file name is what stands between the last separator before the match and the match
    // itself; either kind of slash is accepted.
    std::string_view before = std::string_view(report).substr(0, at);
    std::size_t sep = before.find_last_of("\\/");
    if (sep == std::string_view::npos) {
        std::string shown(before);
        LogVirusLine(ctx, kLineNormal, 20, "Could not find file name (before %s) in report.txt: %s",
                     s.reportParse.c_str(), shown.c_str());
        return;
    }
    std::string_view file = before.substr(sep + 1);
    // A name that starts with a digit is taken as a work file number and translated to the
    // attachment's own name: "3.exe" is looked up as fileNames[3]. Numbers above 99 are not looked
    // up and give a placeholder.
    if (!file.empty() && file[0] >= '0' && file[0] <= '9') {
        int n = ParseInt(file);
        if (n > 99) {
            ctx.virusAttachment = "[Unknown: Err]";
            std::string shown(file);
            LogVirusLine(ctx, kLineNormal, 20, "Warning: file#=%d (%-20.20s)", n, shown.c_str());
        } else {
            ctx.virusAttachment = ctx.virusTables->fileNames[n].view();
            LogVirusLine(ctx, kLineNormal, 100, "file#=%d [name=%s]", n, ctx.virusAttachment.c_str());
        }
    } else if (ctx.virusAttachment.empty()) {
        std::size_t cr = file.find_first_of("\r\n");
        ctx.virusAttachment = cr == std::string_view::npos ? file : file.substr(0, cr);
    }
    LogVirusLine(ctx, kLineNormal, 100, "Ending report.txt parsing");
    // The virus name runs from the end of the parse string to " virus !!!" or the end of the line,
    // whichever comes first. If neither is there, the rest of the report is taken and clipped to
    // the field below.
    std::string_view name = std::string_view(report).substr(at + s.reportParse.size());
    std::size_t cut = FindText(name, " virus !!!");
    if (cut != std::string_view::npos) name = name.substr(0, cut);
    name = name.substr(0, name.find_first_of("\r\n"));
    // A name found by an earlier engine or scanner stands, except one containing "Vulnerability",
    // which gives way to the name from the report.
    if (ctx.virusName.empty() || ContainsText(ctx.virusName.view(), "Vulnerability"))
        ctx.virusName = name.substr(0, ctx.virusName.capacity());
    VirusLists& lists = *ctx.virusLists;
    for (int i = 0; i < lists.forgingVirusCount; ++i) {
        if (lists.forgingViruses[i].empty() || !ContainsText(ctx.virusName.view(), lists.forgingViruses[i].view()))
            continue;
        // The sender has to be logged first, since the next step overwrites it in the context.
        LogVirusLine(ctx, kLineNormal, 50, "Forging virus found: Likely forged sender was %s", ctx.sender.c_str());
        ctx.sender = "[Forged]";
        LogVirusLine(ctx, kLineNormal, 100, "Forging virus found; changing mailfrom to [Forged]");
    }
    LogVirusLine(ctx, kLineNormal, 40, "Scanner %d: Virus=%s Attachment=%.60s [%d] %c", ctx.currentScanner + 1,
                 ctx.virusName.c_str(), ctx.virusAttachment.c_str(), lists.forgingVirusCount,
                 IsIncoming(ctx) ? 'I' : 'O');
}

// Builds and logs the lookup name from the count of Received headers, the remote IP and the virus
// name, then sets the verdict to 0. Without autoForge or a virus name it leaves the context
// untouched. It must run after the scanners, which supply the name.
void PrepareForgingVerdict(MessageContext& ctx) {
    if (!ctx.autoForge || ctx.virusName.empty()) return;
    std::string_view name = ctx.virusName.view();
    while (!name.empty() && (name[0] == ' ' || name[0] == ':' || name[0] == '_')) name.remove_prefix(1);
    // The view must not pass the end of headerBuf, so the length is capped at the buffer size. A
    // bodyStart of zero or beyond that length is ignored and the whole buffered part is searched.
    std::size_t len = ctx.headerLength < kHeaderBufSize ? ctx.headerLength : kHeaderBufSize;
    std::size_t end = ctx.bodyStart > 0 && ctx.bodyStart < len ? ctx.bodyStart : len;
    std::string_view head(ctx.headerBuf, end);
    int count = 0;
    // The search needs a line break before the header, so a Received header at the very start of
    // the buffer is not counted; the log adds one for it. Three headers starting at the top give a
    // count of 2, the letter C and a logged 3. Counts of 25 and more share the letter Z.
    for (std::size_t from = 0;;) {
        std::size_t at = FindText(head.substr(from), "\r\nReceived:");
        if (at == std::string_view::npos) break;
        ++count;
        from += at + 1;
    }
    char letter = static_cast<char>('A' + (count < 25 ? count : 25));
    LogVirusLine(ctx, kLineNormal, 100, "# Received: headers: %d [%c]", count + 1, letter);
    std::string stripped(name);
    std::string lookup = FormatString("%c.%s.%s.", letter, ctx.remoteIp.c_str(), stripped.c_str()) + kForgingZone;
    LogVirusLine(ctx, kLineNormal, 100, "%s", lookup.c_str());
    ctx.forgingVerdict = 0;
}

// Tells whether anything will look at the files by path: someone inspecting a kept folder, an
// on-access scanner, AVG, or an external command. Commtouch is not asked about, as it reads the
// message's data file. Scanner slots with an empty command don't count.
bool ScannersNeedFiles(const MessageContext& ctx) {
    if (ctx.keepWorkFolder || ctx.onAccess) return true;
    if (Globals().builtinScanner && Globals().avgReady.load() != 0) return true;
    int scanners = ctx.scannerCount < kMaxScanners ? ctx.scannerCount : kMaxScanners;
    for (int i = 0; i < scanners; ++i)
        if (!ctx.scanners[i].command.empty()) return true;
    return false;
}

// The folder must end with a separator, because file names are appended to it directly. The order
// matters: files are put on disk, engines and scanners run, the parts are checked, and only then
// are the files counted and deleted. With no extracted files none of this happens, Commtouch
// included.
void RunVirusScanners(MessageContext& ctx, std::string_view workDirIn) {
    if (ctx.fileCount < 1) {
        LogVirusLine(ctx, kLineNormal, 100, "Not starting scanner since no files to scan.");
        return;
    }
    // The built-in engine may have come up since the walk began.
    if (ctx.workFolder && !ctx.workFolder->OnDisk() && ScannersNeedFiles(ctx)) ctx.workFolder->Materialize();
    std::string workDir(workDirIn);
    for (int i = 0; i < ctx.fileCount && i < kMaxExtractedFiles; ++i)
        LogVirusLine(ctx, kLineNormal, 100, "%d - %.60s", i, ctx.virusTables->fileNames[i].c_str());
    LogVirusLine(ctx, kLineNormal, 100, "Scanning files (%d scanners)", ctx.scannerCount);
    SleepMs(ctx.sleepMs);
    if (Globals().builtinScanner) {
        RunCommtouch(ctx);
        RunAvg(ctx, workDir);
    }
    // The number of files that should still be there: the extracted ones plus report.txt when the
    // first scanner has a parse string. Three attachments and such a scanner make 4.
    int expected = ctx.fileCount + (ctx.scannerCount > 0 && !ctx.scanners[0].reportParse.empty() ? 1 : 0);
    int exitCode = 0;
    int scanners = ctx.scannerCount < kMaxScanners ? ctx.scannerCount : kMaxScanners;
    // The loop index lives in the context because RunExternalScanner and ParseScannerReport use it
    // to find their scanner. exitCode ends up as that of the last external scanner run, or 0 if
    // none ran.
    for (ctx.currentScanner = 0; ctx.currentScanner < scanners; ++ctx.currentScanner) {
        if (ctx.stopScanners) break;
        if (ctx.scanners[ctx.currentScanner].command.empty()) continue;
        exitCode = RunExternalScanner(ctx, workDir, ctx.currentScanner == scanners - 1);
    }
    // A loop that ran to its end leaves the index one past the last scanner; this brings it back
    // to a valid slot, or to 0 when there are no scanners.
    if (ctx.currentScanner >= scanners) ctx.currentScanner = scanners > 0 ? scanners - 1 : 0;
    CheckPartsAfterScan(ctx);

    LogVirusLine(ctx, kLineNormal, 100, "%s*.*", workDir.c_str());
    std::vector<std::string> left = ListWorkFiles(ctx, workDir);
    if (left.empty()) LogVirusLine(ctx, kLineNormal, 100, "rsp3");
    int found = 0;
    for (const std::string& name : left) {
        // Counted before the deletion and whatever its outcome, so the number is what the scanners
        // left behind, not what could be deleted here.
        ++found;
        LogVirusLine(ctx, kLineNormal, 100, "%s", name.c_str());
        if (ctx.keepWorkFolder) continue;  // kept for troubleshooting
        if (DeleteWorkFile(ctx, workDir + name)) {
            LogVirusLine(ctx, kLineNormal, 100, "Deleted %s%s.", workDir.c_str(), name.c_str());
        } else {
            int err = LastSystemError();
            LogVirusLine(ctx, kLineNormal, 30, "Couldn't delete %s%s: %d. Error String: [%s]", workDir.c_str(),
                         name.c_str(), err, SystemErrorText(err).c_str());
        }
    }
    LogVirusLine(ctx, kLineNormal, 100, "han=%x b=%s", static_cast<unsigned>(left.size()), "False");
    // Missing files mean something only after an exit code of 0. With 4 expected and 3 found, one
    // was removed by something else: in on-access mode that is the sign of a virus and raises the
    // result, otherwise it is only logged as a warning.
    if (exitCode == 0 && found < expected) {
        if (ctx.onAccess) {
            LogVirusLine(ctx, kLineNormal, 30,
                         "%d [%d of %d not deleted] files were deleted; assuming external virus scanner found a virus",
                         expected - found, found, expected);
            exitCode = 13;
            RaiseTo(ctx, kScanVirus);
        } else {
            LogVirusLine(ctx, kLineNormal, 50,
                         "%d [%d of %d not deleted] files were deleted.  You should not use an on-access virus scanner "
                         "that scans the \\IMail directory or sub-directories.",
                         expected - found, found, expected);
        }
    }
    if (ctx.scanResult == 0) LogVirusLine(ctx, kLineNormal, 100, "Scanned: OK");
    if (ctx.scanResult == kScanVirus) PrepareForgingVerdict(ctx);
}
