// Running other programs from tests: real tools (zip, clamscan, ...), and
// the service itself in the background. Where Linux tools are missing
// (Windows), HaveTool is false and StartBackground fails, and the tests
// that need them skip (support/posix_tools.h).
#pragma once

#include <string>
#include <vector>

// Runs a real tool (found through PATH) with its standard input from a file
// (or none) and returns what it printed; *status gets its exit code.
std::string RunTool(const std::vector<std::string>& argv, const std::string& inputPath, const std::string& outPath,
                    int* status = nullptr);
// Whether the tool is installed in /usr/bin, /bin or /usr/local/bin.
bool HaveTool(const char* name);
// Lets the owner run a script file (a stand-in scanner).
void MakeExecutable(const std::string& path);

// Starts a program in its own process group with the "NAME=value"
// additions to our environment and its output in outPath; its process
// identifier, or -1.
int StartBackground(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                    const std::string& outPath);
enum class StopHow { Stop, Kill };
// Stops a background program (Stop: a stop request, SIGTERM; Kill: its whole
// group at once) and waits at most timeoutMs for it: its exit code, or -1
// after the time, when it was killed in the end.
int StopBackground(int pid, StopHow how, int timeoutMs);
// A stop request without waiting (SIGTERM).
void SendStop(int pid);
// User control 128 for a background service (SIGUSR1).
void SendUserControl(int pid);
