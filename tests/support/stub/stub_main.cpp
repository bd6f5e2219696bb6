// A stand-in for the external programs of the tests (virus scanners, junk-
// mail test programs), the same on every system. Copied by StubProgram
// (support/programs.h) to "<name>.exe", it runs the commands of the file
// "<name>.stub" beside it, one a line:
//
//   append FILE TEXT      appends TEXT and a line end to FILE
//   args FILE             appends each argument as "[arg]" on a line of its own
//   argline FILE          appends all arguments as "[a][b]..." and a line end
//   lines FILE            appends the program's path and each argument, a line each
//   stdin FILE            appends "empty" when standard input holds nothing, else "data"
//   write FILE TEXT       writes TEXT (\n: line end) as the whole of FILE
//   delete FILE           deletes FILE
//   list FOLDER FILE      writes the names of the files in FOLDER, in name order, a line each
//   pid FILE              writes this program's process identifier
//   child FILE SECONDS    starts a copy that sleeps SECONDS, in our own process
//                         group or job, and writes its process identifier
//   control SERVICE CODE  sends the user control CODE to SERVICE (Windows)
//   sleep SECONDS
//   exit CODE
//
// In every word $0 is the program, $1 to $9 the arguments and $$ the process
// identifier. Run as "<name>.exe hold SECONDS" it sleeps and exits 0.
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "support/programs.h"
#include "text/text.h"

namespace {

std::vector<std::string> args;

std::string Expand(const std::string& word) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '$' && i + 1 < word.size()) {
            char n = word[i + 1];
            if (n == '$') {
                out += std::to_string(OwnProcessId());
                ++i;
                continue;
            }
            if (n >= '0' && n <= '9') {
                std::size_t k = static_cast<std::size_t>(n - '0');
                if (k < args.size()) out += args[k];
                ++i;
                continue;
            }
        }
        out += word[i];
    }
    return out;
}

std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Every write goes to the end, also when copies run side by side.
void Append(const std::string& path, const std::string& text) {
    File out;
    if (out.Open(path, FileMode::Append)) out.Write(text);
}

void Sleep(const std::string& seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(ParseInt(seconds)) * 1000));
}

std::string ScriptPath(std::string self) {
    if (self.size() > 4 && EqualsNoCase(std::string_view(self).substr(self.size() - 4), ".exe"))
        self.resize(self.size() - 4);
    return self + ".stub";
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    if (args.size() >= 3 && args[1] == "hold") {
        Sleep(args[2]);
        return 0;
    }
    std::string script;
    if (!ReadWholeFile(ScriptPath(args[0]), script)) {
        std::fprintf(stderr, "no script for %s\n", args[0].c_str());
        return 127;
    }
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::size_t sp = line.find(' ');
        std::string cmd = line.substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        std::size_t sp2 = rest.find(' ');
        std::string first = Expand(rest.substr(0, sp2));
        std::string text = sp2 == std::string::npos ? "" : Expand(rest.substr(sp2 + 1));
        if (cmd == "append") {
            Append(first, text + "\n");
        } else if (cmd == "args") {
            std::string out;
            for (std::size_t i = 1; i < args.size(); ++i) out += "[" + args[i] + "]\n";
            Append(first, out);
        } else if (cmd == "argline") {
            std::string out;
            for (std::size_t i = 1; i < args.size(); ++i) out += "[" + args[i] + "]";
            Append(first, out + "\n");
        } else if (cmd == "lines") {
            std::string out;
            for (const std::string& a : args) out += a + "\n";
            Append(first, out);
        } else if (cmd == "stdin") {
            char c;
            Append(first, std::fread(&c, 1, 1, stdin) == 0 ? "empty\n" : "data\n");
        } else if (cmd == "write") {
            DeleteFile(first);
            Append(first, Unescape(text));
        } else if (cmd == "delete") {
            DeleteFile(first);
        } else if (cmd == "list") {
            std::string out;
            for (const std::string& n : ListFiles(first, "*")) out += n + "\n";
            DeleteFile(text);
            Append(text, out);
        } else if (cmd == "pid") {
            Append(first, std::to_string(OwnProcessId()) + "\n");
        } else if (cmd == "child") {
            int pid = StartChild({args[0], "hold", text});
            Append(first, std::to_string(pid) + "\n");
        } else if (cmd == "control") {
            SendServiceControl(first, ParseInt(text));
        } else if (cmd == "sleep") {
            Sleep(first);
        } else if (cmd == "exit") {
            return ParseInt(first);
        } else {
            std::fprintf(stderr, "unknown stub command: %s\n", line.c_str());
            return 126;
        }
    }
    return 0;
}
