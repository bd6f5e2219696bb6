/*
 * Runs a tool to its end and reads its output back from a file, and looks for tools in fixed
 * folders.
 */
#include "support/programs.h"

#include "platform/fs.h"
#include "platform/process.h"

std::string RunTool(const std::vector<std::string>& argv, const std::string& inputPath, const std::string& outPath,
                    int* status) {
    int exitCode = -1;
    int r = RunProcess(argv, "", {}, -1, exitCode, inputPath, outPath);
    // A program that did not exit by itself counts as -1.
    if (status) *status = r == kRunExited ? exitCode : -1;
    std::string out;
    ReadWholeFile(outPath, out);
    return out;
}

bool HaveTool(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (kPathSeparator == '/' && FileExists(std::string(dir) + name)) return true;
    return false;
}
