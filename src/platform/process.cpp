// The parts of process start that are the same on every system.
#include "platform/process.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }


}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n && IsBlank(line[i])) ++i;
    // A blank line gives an empty list, not an empty program name; RunProcess turns that into
    // kRunNotStarted.
    if (i >= n) return args;

    // The program name: quotes group, backslashes are plain characters.
    std::string program;
    bool inQuotes = false;
    // The quotes themselves are dropped: "C:\Program Files\x.exe" in quotes becomes one name with
    // its blank and backslashes kept.
    while (i < n && (inQuotes || !IsBlank(line[i]))) {
        if (line[i] == '"')
            inQuotes = !inQuotes;
        else
            program.push_back(line[i]);
        ++i;
    }
    args.push_back(program);

    for (;;) {
        while (i < n && IsBlank(line[i])) ++i;
        if (i >= n) break;
        std::string arg;
        // Quotes may open in the middle of an argument, so a" b"c becomes the single argument a
        // bc.
        bool quoted = false;
        while (i < n) {
            char c = line[i];
            if (c == '\\') {
                std::size_t count = 0;
                while (i < n && line[i] == '\\') {
                    ++count;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    // Three backslashes and a quote give one backslash and a literal quote. With
                    // two, one backslash is added and the quote stays for the next pass, which
                    // treats it as grouping.
                    arg.append(count / 2, '\\');
                    if (count % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    arg.append(count, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes, a doubled quote adds one and the group stays open: "a""b" gives
                // a"b.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && IsBlank(c)) break;
            arg.push_back(c);
            ++i;
        }
        // Reached for an empty argument as well, so a bare "" on the line is passed on as an empty
        // text.
        args.push_back(std::move(arg));
    }
    return args;
}


int RunProcess(std::string_view commandLine, std::string_view workDir,
               const std::vector<std::string>& environmentAdditions, int timeoutMs, int& exitCode) {
    // Set first, so that the caller finds -1 when nothing is started.
    exitCode = -1;
    std::vector<std::string> argv = SplitCommandLine(commandLine);
    if (argv.empty()) return kRunNotStarted;
    return RunProcess(argv, workDir, environmentAdditions, timeoutMs, exitCode);
}


int RunProcess(const std::vector<std::string>& argv, std::string_view workDir,
               const std::vector<std::string>& environmentAdditions, int timeoutMs, int& exitCode) {
    return RunProcess(argv, workDir, environmentAdditions, timeoutMs, exitCode, {}, {});
}
