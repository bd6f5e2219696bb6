/*
 * Runs programs to their end through RunProcess, and sets up stub copies that each have a command
 * file beside them.
 */
#include "support/programs.h"

#include "platform/fs.h"
#include "platform/process.h"

std::string RunProgram(const std::vector<std::string>& argv, const std::string& inputPath, const std::string& outPath,
                       int* status) {
    int exitCode = -1;
    int r = RunProcess(argv, "", {}, -1, exitCode, inputPath, outPath);
    // Any end other than a normal exit is reported as -1.
    if (status) *status = r == kRunExited ? exitCode : -1;
    std::string out;
    ReadWholeFile(outPath, out);
    return out;
}

std::string StubPath() { return BRELLUM_STUB_PATH; }

std::string StubProgram(const std::string& folder, const std::string& name, const std::string& commands) {
    std::string program = JoinPath(folder, name + ".exe");
    // The copy refuses to overwrite, so an earlier stub of the same name has to go first.
    DeleteFile(program);
    if (!CopyFileNoOverwrite(BRELLUM_STUB_PATH, program)) return "";
    MakeExecutable(program);
    std::string script = JoinPath(folder, name + ".stub");
    DeleteFile(script);
    WriteFileAtomic(script, commands);
    return program;
}
