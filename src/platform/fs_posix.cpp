#include "platform/fs.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/file.h"
#include "platform/platform_internal.h"
#include "text/text.h"

namespace {
// Has to run straight after the failed call, because a later library call may change errno.
bool Fail() {
    SetLastSystemError(errno);
    return false;
}
}  // namespace

bool FileExists(std::string_view path) {
    struct stat st;
    const PathArg p(path);
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool FolderExists(std::string_view path) {
    struct stat st;
    const PathArg p(path);
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::int64_t FileSize(std::string_view path) {
    struct stat st;
    const PathArg p(path);
    if (::stat(p.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool CreateFolders(std::string_view path) {
    if (path.empty()) return false;
    std::string p(path);
    while (p.size() > 1 && p.back() == kPathSeparator) p.pop_back();
    if (FolderExists(p)) return true;
    std::size_t pos = 0;
    // Searching from pos + 1 skips a leading "/", which would give an empty part: "/a/b/c" makes
    // "/a", then "/a/b", and the mkdir after the loop makes the last folder.
    while ((pos = p.find(kPathSeparator, pos + 1)) != std::string::npos) {
        std::string part = p.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Fail();
    }
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return Fail();
    // EEXIST also comes back when a plain file holds the name, so the result needs this last look.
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
        // lstat does not follow links, so a link to a folder is unlinked itself and the folder it
        // points to stays.
        if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            RemoveFolderTree(child);
        else
            ::unlink(child.c_str());
    }
    ::closedir(d);
    // Failures on single entries are not reported where they happen; an entry left behind makes
    // this rmdir fail, and that becomes the result.
    if (::rmdir(p.c_str()) != 0) return Fail();
    return true;
}

bool MoveFileNoReplace(std::string_view from, std::string_view to) {
    const PathArg f(from), t(to);
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), 1u /*RENAME_NOREPLACE*/) == 0)
        return true;
    // A target on another file system (EXDEV) is reached by the copy below,
    // as a file move on Windows reaches another volume.
    if (errno != ENOSYS && errno != EINVAL && errno != EXDEV) return Fail();
#endif
    // File systems without renameat2: a hard link fails on an existing
    // target; across file systems the copy never overwrites either.
    if (::link(f.c_str(), t.c_str()) != 0) {
        if (errno != EXDEV) return Fail();
        if (!CopyFileNoOverwrite(from, to)) return false;
    }
    if (::unlink(f.c_str()) != 0) return Fail();
    return true;
}

bool ReplaceFile(std::string_view from, std::string_view to) {
    const PathArg f(from), t(to);
    if (::rename(f.c_str(), t.c_str()) != 0) return Fail();
    return true;
}

bool ExchangeFiles(std::string_view a, std::string_view b) {
#ifdef SYS_renameat2
    const PathArg x(a), y(b);
    if (::syscall(SYS_renameat2, AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), 2u /*RENAME_EXCHANGE*/) == 0) return true;
    return Fail();
#else
    SetLastSystemError(ENOSYS);
    return false;
#endif
}

bool SyncFolder(std::string_view folder) {
    const PathArg f(folder);
    int fd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail();
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
        errno = err;
        return Fail();
    }
    return true;
}

bool LinkFile(std::string_view existing, std::string_view newName) {
    std::string e(existing), n(newName);
    if (::link(e.c_str(), n.c_str()) != 0) return Fail();
    return true;
}

std::vector<std::string> ListFiles(std::string_view folder, std::string_view pattern) {
    std::vector<std::string> out;
    std::string f(folder);
    DIR* d = ::opendir(f.c_str());
    if (!d) {
        SetLastSystemError(errno);
        return out;
    }
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        if (e->d_type == DT_DIR) continue;
        // Some file systems do not fill in d_type, and the entry then has to be looked up by its
        // path.
        if (e->d_type == DT_UNKNOWN && FolderExists(JoinPath(f, n))) continue;
        if (MatchWildcard(pattern, n)) out.emplace_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::string FindFileNoCase(std::string_view folder, std::string_view name) {
    // A backslash is refused although it is legal in names here; a NUL would cut the path short at
    // c_str().
    if (name.empty() || name == "." || name == ".." || name.find(kPathSeparator) != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::string();
    std::string exact = JoinPath(folder, name);
    // The exact spelling wins, so with both "A.txt" and "a.txt" present the caller gets the one
    // asked for, without a scan.
    if (FileExists(exact)) return exact;
    std::string f(folder);
    DIR* d = ::opendir(f.c_str());
    if (!d) return std::string();
    std::string found;
    while (struct dirent* e = ::readdir(d)) {
        if (EqualsNoCase(e->d_name, name)) {
            std::string candidate = JoinPath(f, e->d_name);
            // A folder whose name matches does not end the search; a file in another spelling may
            // still follow.
            if (FileExists(candidate)) {
                found = candidate;
                break;
            }
        }
    }
    ::closedir(d);
    return found;
}


std::string StoredFileName(std::string_view name) { return std::string(name); }

std::string TempFolderPath() {
    const char* base = std::getenv("TMPDIR");
    return base && *base ? std::string(base) : std::string("/tmp");
}

std::string CreateUniqueFolder(std::string_view parent, std::string_view prefix) {
    // mkdtemp overwrites the six X characters in place and creates the folder, so tmpl then holds
    // the finished path.
    std::string tmpl = JoinPath(parent, std::string(prefix) + "XXXXXX");
    if (!::mkdtemp(tmpl.data())) {
        SetLastSystemError(errno);
        return std::string();
    }
    return tmpl;
}
