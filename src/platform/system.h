// Error texts, the system log and a few process facts.
#pragma once

#include <string>
#include <string_view>

// The system's message text for an error number, cut at its first line end.
std::string SystemErrorText(int err);

enum class EventType { Information, Warning, Error };
// Sends one event to the system log with the event source as its ident.
// eventId names the message of the program's message table where the system
// keeps one (insert is then its one insertion string); text is the whole
// message, for systems that log text and for event 0.
void ReportSystemEvent(std::string_view source, EventType type, std::string_view text, int eventId = 0,
                       std::string_view insert = {});

// Full path of the running program.
std::string CurrentProgramPath();
// Value of an environment variable, or the fallback.
std::string GetEnvironment(const char* name, std::string_view fallback = {});
// Sets (replaces) an environment variable of this process.
bool SetEnvironment(const char* name, std::string_view value);
// Host name of this machine.
std::string LocalHostName();
