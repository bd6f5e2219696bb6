// Starting programs without a shell: external virus scanners and external
// junk-mail test programs are run from a command line the administrator
// configured, split into an argument vector the way a Windows program
// splits its command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Results of RunProcess.
constexpr int kRunNotStarted = 0;  // the program could not be started; LastSystemError() tells why
constexpr int kRunExited = 1;      // it ran to its end; exitCode holds its code
constexpr int kRunTimedOut = 2;    // it was still running at the time-out; its whole group was killed

// Splits a Windows-style command line: blanks and tabs separate arguments,
// double quotes group, and the backslash rules of the Windows C runtime hold
// (2n backslashes before a quote give n backslashes and the quote groups,
// 2n+1 give n backslashes and a literal quote, other backslashes are
// literal; "" inside quotes is a literal quote). The program name, the first
// argument, runs to the first blank outside quotes; backslashes are plain
// characters in it.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Runs a program (found through PATH when its name holds no "/") in a new
// process group, with workDir as its working folder (empty: ours), our
// environment plus the "NAME=value" additions, stdin from /dev/null, and no
// descriptor of ours beyond stdout and stderr. Waits at most timeoutMs
// (below 0: no limit). A program ended by a signal gets exitCode 128 + the
// signal's number; -1 when its code cannot be known.
int RunProcess(const std::vector<std::string>& argv, std::string_view workDir,
               const std::vector<std::string>& environmentAdditions, int timeoutMs, int& exitCode);
// The same with standard input read from inputPath and standard output and
// error written to outputPath (created or emptied); an empty path keeps the
// default (no input; our own output).
int RunProcess(const std::vector<std::string>& argv, std::string_view workDir,
               const std::vector<std::string>& environmentAdditions, int timeoutMs, int& exitCode,
               std::string_view inputPath, std::string_view outputPath);
int RunProcess(std::string_view commandLine, std::string_view workDir,
               const std::vector<std::string>& environmentAdditions, int timeoutMs, int& exitCode);

// How many running processes have this program name (compared without case,
// by the name the process runs under or its program file's name; any folder
// in programName is ignored).
int CountRunningProcesses(std::string_view programName);
