// Running other programs from tests: real tools (zip, python3, ...), stand-in
// programs, and the service itself in the background. Where Linux tools are
// missing (Windows outside wine), HaveTool is false and the tests that need
// them skip.
#pragma once

#include <string>
#include <vector>

// Runs a real tool (found through PATH) with its standard input from a file
// (or none) and returns what it printed; *status gets its exit code. On
// Windows a tool named without a folder is the Linux machine's, run through
// wine (support/wine_host.h) with Windows paths among its arguments made
// Linux paths; a program named by its path is a Windows program.
std::string RunTool(const std::vector<std::string>& argv, const std::string& inputPath, const std::string& outPath,
                    int* status = nullptr);
// The same for a program of this system, without the Linux tools of wine.
std::string RunProgram(const std::vector<std::string>& argv, const std::string& inputPath, const std::string& outPath,
                       int* status = nullptr);
// Whether the tool is installed in /usr/bin, /bin or /usr/local/bin (on
// Windows: of the Linux machine wine runs on).
bool HaveTool(const char* name);
// Lets the owner run a program file.
void MakeExecutable(const std::string& path);

// A stand-in program (support/stub/stub_main.cpp) in the folder: the stub
// copied to "<name>.exe" with its commands in "<name>.stub". Returns the
// program's path.
std::string StubProgram(const std::string& folder, const std::string& name, const std::string& commands);
// The stub program itself (for "<stub> hold SECONDS").
std::string StubPath();
// This process's identifier.
int OwnProcessId();
// This program's arguments after its name, as it received them.
std::vector<std::string> OwnArguments();
// The exit code RunProcess gives a program it ended at its time-out
// (128 + SIGKILL on POSIX; the job's end code on Windows).
int TimedOutExitCode();
// Starts a program that stays in our process group (POSIX) or job
// (Windows), so that it ends with us when our group is killed; its process
// identifier, or -1.
int StartChild(const std::vector<std::string>& argv);

// Sends a user control code (128 to 255) to an installed service through the
// service manager; false where there is none (every system but Windows) or
// the manager refused it.
bool SendServiceControl(const std::string& service, int code);
// Whether the process still runs (an ended one waiting to be reaped does not).
bool ProcessRunning(int pid);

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
