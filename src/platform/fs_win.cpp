#include "platform/fs.h"

#include "platform/win_common.h"

#include <algorithm>
#include <cerrno>

#include "platform/platform_internal.h"
#include "text/limits.h"
#include "text/text.h"

namespace {

// Call it before any other API function, which could replace the thread's last error.
bool Fail() {
    SetLastSystemError(ErrnoFromWin32(::GetLastError()));
    return false;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

DWORD Attributes(std::string_view path) {
    std::string p(path);
    return ::GetFileAttributesA(p.c_str());
}

// Calls fn(name, isFolder) for every entry of a folder but "." and "..".
template <typename Fn>
bool ForEachEntry(std::string_view folder, Fn fn) {
    // FindFirstFileA takes a pattern and already delivers the first entry with the handle, hence
    // the loop that tests at its end.
    std::string pattern = JoinPath(folder, "*");
    WIN32_FIND_DATAA fd;
    HANDLE h = ::FindFirstFileA(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return Fail();
    do {
        std::string_view n = fd.cFileName;
        if (n == "." || n == "..") continue;
        // Stopping early still counts as success; the walk returns false when the folder cannot be
        // opened.
        if (!fn(n, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) break;
    } while (::FindNextFileA(h, &fd));
    ::FindClose(h);
    return true;
}

}  // namespace

bool FileExists(std::string_view path) {
    DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderExists(std::string_view path) {
    DWORD a = Attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::int64_t FileSize(std::string_view path) {
    std::string p(path);
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!::GetFileAttributesExA(p.c_str(), GetFileExInfoStandard, &d)) return -1;
    // The high half is widened before the shift, or its bits would be lost: 5 GiB arrives as high
    // 1 and low 1073741824, giving 5368709120.
    return (static_cast<std::int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

bool CreateFolders(std::string_view path) {
    if (path.empty()) return false;
    // Trailing separators go, but "C:\" keeps its own, since "C:" alone means the current folder
    // of that drive.
    std::string p(path);
    while (p.size() > 1 && IsSeparator(p.back()) && !(p.size() == 3 && p[1] == ':')) p.pop_back();
    if (FolderExists(p)) return true;
    // Skip the drive ("C:\") or the server and share of a UNC path.
    std::size_t start = 0;
    // For "C:\a\b" the scan begins at index 3, so the first folder made is "C:\a" and never the
    // drive.
    if (p.size() >= 2 && p[1] == ':') start = 2;
    if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
        // In "\\srv\share\a\b" the first search stops behind the server and the second behind the
        // share, so creation begins with "\\srv\share\a". With nothing behind the share, start
        // becomes the length and the loop does not run.
        start = p.find_first_of("\\/", 2);
        if (start != std::string::npos) start = p.find_first_of("\\/", start + 1);
        if (start == std::string::npos) start = p.size();
    }
    for (std::size_t pos = start + 1; pos < p.size(); ++pos) {
        if (!IsSeparator(p[pos])) continue;
        std::string part = p.substr(0, pos);
        // Parents that exist already are normal here, including ones another process has just
        // made.
        if (!::CreateDirectoryA(part.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return Fail();
    }
    if (!::CreateDirectoryA(p.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return Fail();
    // A plain file of that name also gives ERROR_ALREADY_EXISTS, so the folder is checked once
    // more.
    return FolderExists(p);
}

bool DeleteFile(std::string_view path) {
    std::string p(path);
    if (!::DeleteFileA(p.c_str())) return Fail();
    return true;
}

bool RemoveFolderTree(std::string_view path) {
    std::string p(path);
    ForEachEntry(p, [&](std::string_view n, bool isFolder) {
        std::string child = JoinPath(p, n);
        // Files get normal attributes before deletion because DeleteFileA refuses read-only ones.
        // Errors inside the walk are not returned; what remains makes the final RemoveDirectoryA
        // fail.
        if (isFolder) {
            RemoveFolderTree(child);
        } else {
            ::SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileA(child.c_str());
        }
        return true;
    });
    if (!::RemoveDirectoryA(p.c_str())) return Fail();
    return true;
}

bool MoveFileNoReplace(std::string_view from, std::string_view to) {
    std::string f(from), t(to);
    // Without MOVEFILE_REPLACE_EXISTING an existing target makes it fail.
    if (!::MoveFileExA(f.c_str(), t.c_str(), MOVEFILE_COPY_ALLOWED)) return Fail();
    return true;
}

bool ReplaceFile(std::string_view from, std::string_view to) {
    std::string f(from), t(to);
    // MOVEFILE_COPY_ALLOWED lets the call cross volumes, where it copies the file and then deletes
    // the source.
    if (!::MoveFileExA(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return Fail();
    return true;
}

// MoveFileEx has no atomic swap of two names.
bool ExchangeFiles(std::string_view, std::string_view) {
    SetLastSystemError(ENOSYS);
    return false;
}

// Not needed here: spares are never reused (no swap), which is what the
// folder sync guards.
bool SyncFolder(std::string_view) {
    SetLastSystemError(ENOSYS);
    return false;
}

// Spares are never reused here (FileMode::Reuse fails), so a note that a
// link would keep beside its spare is renamed into place instead.
bool LinkFile(std::string_view, std::string_view) {
    SetLastSystemError(ENOSYS);
    return false;
}

std::vector<std::string> ListFiles(std::string_view folder, std::string_view pattern) {
    std::vector<std::string> out;
    ForEachEntry(folder, [&](std::string_view n, bool isFolder) {
        if (!isFolder && MatchWildcard(pattern, n)) out.emplace_back(n);
        return true;
    });
    std::sort(out.begin(), out.end());
    return out;
}

std::string FindFileNoCase(std::string_view folder, std::string_view name) {
    // The colon is refused too, because it would name a drive or an alternate data stream instead
    // of a file in the folder.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::string();
    std::string found;
    ForEachEntry(folder, [&](std::string_view n, bool isFolder) {
        // Returning true means "go on", so folders and other names are passed over; the first
        // matching file ends the walk.
        if (isFolder || !EqualsNoCase(n, name)) return true;
        found = JoinPath(folder, n);
        return false;
    });
    return found;
}

std::string StoredFileName(std::string_view name) {
    std::size_t end = name.find_last_not_of(". ");
    // "." and ".." are no file names; a name of nothing else stays as it is.
    if (end == std::string_view::npos) return std::string(name);
    return std::string(name.substr(0, end + 1));
}

std::string TempFolderPath() {
    char buf[MAX_PATH + 1];
    DWORD n = ::GetTempPathA(sizeof buf, buf);
    // On success n is the length without the terminator; when the buffer is too small it is the
    // size needed, so larger values mean that buf holds no path.
    if (n == 0 || n > MAX_PATH) return "C:\\Windows\\Temp";
    // The system's path ends in a separator, which is cut off, while a root such as "C:\" keeps
    // its three characters.
    std::string p(buf, n);
    while (p.size() > 3 && IsSeparator(p.back())) p.pop_back();
    return p;
}

std::string CreateUniqueFolder(std::string_view parent, std::string_view prefix) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < kUniqueFolderTries; ++attempt) {
        unsigned char r[6];
        FillRandom(r, sizeof r);
        std::string name(prefix);
        for (unsigned char c : r) name.push_back(kChars[c % 36]);
        std::string path = JoinPath(parent, name);
        if (::CreateDirectoryA(path.c_str(), nullptr)) return path;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    Fail();
    return std::string();
}
