#include "platform/fs.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/file.h"
#include "text/text.h"

namespace {
thread_local int tlsLastError = 0;

bool Fail() {
    tlsLastError = errno;
    return false;
}
}  // namespace

int LastSystemError() { return tlsLastError; }

std::string JoinPath(std::string_view a, std::string_view b) {
    std::string out(a);
    while (!b.empty() && b.front() == kPathSeparator) b.remove_prefix(1);
    if (!out.empty() && out.back() != kPathSeparator) out.push_back(kPathSeparator);
    out.append(b);
    return out;
}

bool SplitPath(std::string_view path, std::string& folder, std::string& name) {
    std::size_t p = path.rfind(kPathSeparator);
    if (p == std::string_view::npos) return false;
    folder.assign(path.substr(0, p));
    name.assign(path.substr(p + 1));
    return true;
}

bool FileExists(std::string_view path) {
    struct stat st;
    std::string p(path);
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool FolderExists(std::string_view path) {
    struct stat st;
    std::string p(path);
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::int64_t FileSize(std::string_view path) {
    struct stat st;
    std::string p(path);
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool CreateFolders(std::string_view path) {
    if (path.empty()) return false;
    std::string p(path);
    while (p.size() > 1 && p.back() == kPathSeparator) p.pop_back();
    if (FolderExists(p)) return true;
    std::size_t pos = 0;
    while ((pos = p.find(kPathSeparator, pos + 1)) != std::string::npos) {
        std::string part = p.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Fail();
    }
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return Fail();
    return FolderExists(p);
}

bool DeleteFile(std::string_view path) {
    std::string p(path);
    if (::unlink(p.c_str()) != 0) return Fail();
    return true;
}

bool RemoveFolderTree(std::string_view path) {
    std::string p(path);
    DIR* d = ::opendir(p.c_str());
    if (!d) return Fail();
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string child = JoinPath(p, n);
        struct stat st;
        if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            RemoveFolderTree(child);
        else
            ::unlink(child.c_str());
    }
    ::closedir(d);
    if (::rmdir(p.c_str()) != 0) return Fail();
    return true;
}

bool MoveFileNoReplace(std::string_view from, std::string_view to) {
    std::string f(from), t(to);
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), 1u /*RENAME_NOREPLACE*/) == 0)
        return true;
    if (errno != ENOSYS && errno != EINVAL) return Fail();
#endif
    // File systems without renameat2: a hard link fails on an existing target.
    if (::link(f.c_str(), t.c_str()) != 0) {
        if (errno != EXDEV) return Fail();
        if (!CopyFileNoOverwrite(from, to)) return false;
    }
    if (::unlink(f.c_str()) != 0) return Fail();
    return true;
}

bool MoveFileRetry(std::string_view from, std::string_view to, int tries, int delayMs) {
    if (tries < 1) tries = 1;
    for (int i = 0; i < tries; ++i) {
        if (MoveFileNoReplace(from, to)) return true;
        int err = tlsLastError;
        // A missing source or an existing target does not cure itself.
        if (err == ENOENT || err == EEXIST || err == ENOTDIR) return false;
        if (i + 1 < tries && delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    return false;
}

bool ReplaceFile(std::string_view from, std::string_view to) {
    std::string f(from), t(to);
    if (::rename(f.c_str(), t.c_str()) != 0) return Fail();
    return true;
}

bool CopyFileNoOverwrite(std::string_view from, std::string_view to) {
    File in;
    if (!in.Open(from, FileMode::Read)) {
        tlsLastError = in.LastError();
        return false;
    }
    File out;
    if (!out.Open(to, FileMode::CreateNew)) {
        tlsLastError = out.LastError();
        return false;
    }
    char buf[65536];
    for (;;) {
        long n = in.Read(buf, sizeof buf);
        if (n < 0) {
            tlsLastError = in.LastError();
            out.Close();
            DeleteFile(to);
            return false;
        }
        if (n == 0) break;
        if (!out.Write(buf, static_cast<std::size_t>(n))) {
            tlsLastError = out.LastError();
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
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

std::vector<std::string> ListFiles(std::string_view folder, std::string_view pattern) {
    std::vector<std::string> out;
    std::string f(folder);
    DIR* d = ::opendir(f.c_str());
    if (!d) {
        tlsLastError = errno;
        return out;
    }
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        if (e->d_type == DT_DIR) continue;
        if (e->d_type == DT_UNKNOWN && FolderExists(JoinPath(f, n))) continue;
        if (MatchWildcard(pattern, n)) out.emplace_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

int CountFiles(std::string_view folder, std::string_view pattern) {
    return static_cast<int>(ListFiles(folder, pattern).size());
}

std::string FindFileNoCase(std::string_view folder, std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find(kPathSeparator) != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::string();
    std::string exact = JoinPath(folder, name);
    if (FileExists(exact)) return exact;
    std::string f(folder);
    DIR* d = ::opendir(f.c_str());
    if (!d) return std::string();
    std::string found;
    while (struct dirent* e = ::readdir(d)) {
        if (EqualsNoCase(e->d_name, name)) {
            std::string candidate = JoinPath(f, e->d_name);
            if (FileExists(candidate)) {
                found = candidate;
                break;
            }
        }
    }
    ::closedir(d);
    return found;
}

bool ReadWholeFile(std::string_view path, std::string& out) {
    out.clear();
    File f;
    if (!f.Open(path, FileMode::Read)) {
        tlsLastError = f.LastError();
        return false;
    }
    std::int64_t size = f.Size();
    if (size > 0) out.reserve(static_cast<std::size_t>(size));
    char buf[65536];
    for (;;) {
        long n = f.Read(buf, sizeof buf);
        if (n < 0) {
            tlsLastError = f.LastError();
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

std::string TempSiblingPath(std::string_view path) {
    static std::atomic<unsigned long> counter{0};
    return std::string(path) + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

bool WriteFileAtomic(std::string_view path, std::string_view content) {
    std::string tmp = TempSiblingPath(path);
    File f;
    if (!f.Open(tmp, FileMode::CreateNew)) {
        tlsLastError = f.LastError();
        return false;
    }
    if (!f.Write(content) || !f.Sync()) {
        tlsLastError = f.LastError();
        f.Close();
        DeleteFile(tmp);
        return false;
    }
    f.Close();
    if (!ReplaceFile(tmp, path)) {
        int err = tlsLastError;
        DeleteFile(tmp);
        tlsLastError = err;
        return false;
    }
    return true;
}
