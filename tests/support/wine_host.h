// Linux programs started from a Windows test program under wine, which
// runs a Linux program given by its Z: path. Wine gives no process handle
// for such a program: the shell line it runs writes its own process
// identifier and its end into files, and ends its output itself. Outside
// wine (on a real Windows machine) nothing of this is there: OnWineHost is
// false and the tests that need a Linux tool skip.
#pragma once

#include <string>
#include <string_view>

// Whether this Windows program runs under wine on a Linux machine.
bool OnWineHost();
// The Linux path of a Windows path ("C:\x" -> "/home/u/.wine/drive_c/x"),
// or "" outside wine.
std::string HostPath(std::string_view windowsPath);
// An argument quoted as Windows programs (and wine, for a Linux program)
// split a command line.
std::string QuoteWindowsArgument(std::string_view arg);
// A word quoted for the Linux shell.
std::string ShellQuote(std::string_view word);
// Runs a line of the Linux shell (/bin/sh -c) in the background, its
// standard input, output and error taken from /dev/null unless the line
// redirects them. False when it could not be started.
bool StartHostShell(const std::string& line);
// Whether a Linux process of that identifier runs (an ended one waiting to
// be reaped does not).
bool HostProcessRunning(int pid);
