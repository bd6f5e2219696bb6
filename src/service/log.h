// The logging calls of every subsystem.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct MessageContext;

enum class LogId { Junk, Virus, Hijack, Confirm };

// Line kinds: 6 is the "OK" summary line of a clean message; 1 to 5 are
// written alike.
constexpr int kLineNormal = 1;
constexpr int kLineOk = 6;

// Log levels by convention.
constexpr int kLevelError = 10;
constexpr int kLevelWarning = 20;
constexpr int kLevelLow = 30;
constexpr int kLevelMid = 40;
constexpr int kLevelHigh = 50;
constexpr int kLevelDebug = 100;

// The general log call; holds the global lock for the whole call.
void LogLine(MessageContext& ctx, LogId log, int kind, int level, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// The virus engine's writer: always the virus log, lines cut to 1023 characters.
void LogVirusLine(MessageContext& ctx, int kind, int level, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// A line that names no log: it reaches only the event text (EVENTLOG), and
// nothing while the temporary logs are in use.
void LogEventOnly(MessageContext& ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Shorthands for the common case of kind 1.
#define LOG_JUNK(ctx, level, ...) LogLine((ctx), LogId::Junk, kLineNormal, (level), __VA_ARGS__)
#define LOG_VIRUS(ctx, level, ...) LogLine((ctx), LogId::Virus, kLineNormal, (level), __VA_ARGS__)
#define LOG_HIJACK(ctx, level, ...) LogLine((ctx), LogId::Hijack, kLineNormal, (level), __VA_ARGS__)
#define LOG_CONFIRM(ctx, level, ...) LogLine((ctx), LogId::Confirm, kLineNormal, (level), __VA_ARGS__)

// The head lines of a new log file: logged only when the log file does not
// exist yet.
void LogIfNewJunkFile(MessageContext& ctx, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void LogIfNewVirusFile(MessageContext& ctx, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Writes junkLogBuffer to the junk-mail log and empties it.
void FlushJunkLog(MessageContext& ctx);

// Start-up texts of the configuration readers; the service has no console,
// so they are discarded.
void PrintDiagnostic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Temporary per-message logs (CONCATENATELOGS).
void SetUpTempLogs(MessageContext& ctx, std::string_view dataFilePath);
void FinishTempLogs(MessageContext& ctx);

// The level words of the configuration files (any case): NONE 0, ERROR 10,
// WARNING 20, LOW 30, MID and MEDIUM 40, HIGH 50, DEBUG 100; -1 for another word.
int LogLevelOfWord(std::string_view word);

// Replaces the first "%DATE%" (any case) by the local date as "05Mar2026".
std::string ExpandDate(std::string_view fileName);
struct LocalTime;
std::string ExpandDate(std::string_view fileName, const LocalTime& when);

// Sends the collected event text to the system log and frees it.
void ReportEvent(MessageContext& ctx);

// Whether a log file's folder is usable ("Valid" / "** Invalid **").
bool IsLogFolderValid(std::string_view logPath);

// Writes one line to the block-list file of the day (BLKLST), under the
// global lock; nothing when no file is open.
void WriteBlockListLine(std::string_view line);
