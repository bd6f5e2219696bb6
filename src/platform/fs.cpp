// The parts of the file layer that are the same on every system.
#include "platform/fs.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/file.h"
#include "platform/platform_internal.h"
#include "text/text.h"

namespace {
// Kept per thread, so a failure on one thread does not replace the error another is about to read.
thread_local int tlsLastError = 0;

// Windows takes "/" as a separator too.
#ifdef _WIN32
constexpr std::string_view kSeparators = "\\/";
#else
constexpr std::string_view kSeparators = "/";
#endif

bool IsSeparator(char c) { return kSeparators.find(c) != std::string_view::npos; }
}  // namespace

void SetLastSystemError(int err) { tlsLastError = err; }

std::string JoinPath(std::string_view a, std::string_view b) {
    std::string out(a);
    while (!b.empty() && IsSeparator(b.front())) b.remove_prefix(1);
    if (!out.empty() && !IsSeparator(out.back())) out.push_back(kPathSeparator);
    // A piece such as "scanners/AVG/db" gets the native separator throughout,
    // so that paths compare and print alike however they were put together.
    for (char c : b) out.push_back(IsSeparator(c) ? kPathSeparator : c);
    return out;
}

// Splits at the last separator, which lands in neither part: "a/b/c" gives "a/b" and "c", "/x"
// gives an empty folder and "x". Without a separator the outputs are left untouched.
bool SplitPath(std::string_view path, std::string& folder, std::string& name) {
    std::size_t p = path.find_last_of(kSeparators);
    if (p == std::string_view::npos) return false;
    folder.assign(path.substr(0, p));
    name.assign(path.substr(p + 1));
    return true;
}

bool MoveFileRetry(std::string_view from, std::string_view to, int tries, int delayMs) {
    if (tries < 1) tries = 1;
    for (int i = 0; i < tries; ++i) {
        if (MoveFileNoReplace(from, to)) return true;
        int err = LastSystemError();
        // A missing source or an existing target does not cure itself.
        if (err == ENOENT || err == EEXIST || err == ENOTDIR) return false;
        // No wait follows the last attempt: 3 tries with 100 ms sleep 200 ms at most.
        if (i + 1 < tries && delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    return false;
}


bool CopyFileNoOverwrite(std::string_view from, std::string_view to) {
    File in;
    if (!in.Open(from, FileMode::Read)) {
        SetLastSystemError(in.LastError());
        return false;
    }
    File out;
    // CreateNew makes the existence check and the creation one step, so a target that appears
    // meanwhile is not overwritten.
    if (!out.Open(to, FileMode::CreateNew)) {
        SetLastSystemError(out.LastError());
        return false;
    }
    char buf[65536];
    for (;;) {
        long n = in.Read(buf, sizeof buf);
        if (n < 0) {
            SetLastSystemError(in.LastError());
            // Closed before the delete, so the partial copy is not removed while still open here.
            out.Close();
            DeleteFile(to);
            return false;
        }
        if (n == 0) break;
        if (!out.Write(buf, static_cast<std::size_t>(n))) {
            SetLastSystemError(out.LastError());
            out.Close();
            DeleteFile(to);
            return false;
        }
    }
    return true;
}


bool MatchWildcard(std::string_view pat, std::string_view name) {
    std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pat.size() && (pat[p] == '?' || LowerChar(pat[p]) == LowerChar(name[n]))) {
            ++p;
            ++n;
        } else if (p < pat.size() && pat[p] == '*') {
            // Remembers the star and first lets it match nothing.
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            // On a mismatch the latest star takes one more character and matching resumes behind
            // it. For "*.txt" and "a.txt", 'a' fails against '.', the star takes 'a', and ".txt"
            // then fits. Earlier stars need no second look.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    // The name is used up; only stars may be left over in the pattern.
    return p == pat.size();
}


int CountFiles(std::string_view folder, std::string_view pattern) {
    return static_cast<int>(ListFiles(folder, pattern).size());
}


namespace {

bool ReadRest(File& f, std::string& out);

bool ReadWhole(std::string_view path, std::string& out, FileMode mode) {
    out.clear();
    File f;
    if (!f.Open(path, mode)) {
        SetLastSystemError(f.LastError());
        return false;
    }
    return ReadRest(f, out);
}

// Reads an open file from its position to the end into `out`.
bool ReadRest(File& f, std::string& out) {
    std::int64_t size = f.Size();
    if (size > 0) out.reserve(static_cast<std::size_t>(size));
    char buf[65536];
    for (;;) {
        long n = f.Read(buf, sizeof buf);
        if (n < 0) {
            SetLastSystemError(f.LastError());
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool ReadWholeFile(std::string_view path, std::string& out) { return ReadWhole(path, out, FileMode::Read); }

bool ReadWholeSettingsFile(std::string_view path, std::string& out) {
    return ReadWhole(path, out, FileMode::ReadSettings);
}

std::shared_ptr<const std::string> SettingsFileText(std::string_view path, bool* fromMemory) {
    File f;
    if (fromMemory) *fromMemory = false;
    if (!f.Open(path, FileMode::ReadSettings)) {
        SetLastSystemError(f.LastError());
        return nullptr;
    }
    if (f.SettingsText()) {
        if (fromMemory) *fromMemory = true;
        return f.SettingsText();
    }
    auto text = std::make_shared<std::string>();
    if (!ReadRest(f, *text)) return nullptr;
    return text;
}


// The process id separates processes and the counter separates calls within one. Only the name is
// made, in the same folder as path, so the later replacement stays on one volume.
std::string TempSiblingPath(std::string_view path) {
    static std::atomic<unsigned long> counter{0};
    return std::string(path) + ".tmp" + std::to_string(CurrentProcessId()) + "_" + std::to_string(++counter);
}


namespace {

bool WriteThroughTemporary(std::string_view path, std::string_view content, bool durable) {
    std::string tmp = TempSiblingPath(path);
    File f;
    if (!f.Open(tmp, FileMode::CreateNew)) {
        SetLastSystemError(f.LastError());
        return false;
    }
    if (!f.Write(content) || (durable && !f.Sync())) {
        SetLastSystemError(f.LastError());
        f.Close();
        DeleteFile(tmp);
        return false;
    }
    f.Close();
    if (!ReplaceFile(tmp, path)) {
        int err = LastSystemError();
        DeleteFile(tmp);
        SetLastSystemError(err);
        return false;
    }
    return true;
}

}  // namespace

bool WriteFileAtomic(std::string_view path, std::string_view content) {
    return WriteThroughTemporary(path, content, true);
}

bool WriteFileAtomicUnsynced(std::string_view path, std::string_view content) {
    return WriteThroughTemporary(path, content, false);
}

int LastSystemError() { return tlsLastError; }

