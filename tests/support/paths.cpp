/*
 * Spells test paths the platform's way and compares file names by the platform's rules. The choice
 * hangs on kPathSeparator, where a backslash stands for Windows; RootedPath and HostSystemPath put
 * a drive before NativePath's result there.
 */
#include "support/paths.h"

#include <algorithm>
#include <cctype>

#include "platform/fs.h"
#include "text/text.h"

std::string NativePath(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '/') c = kPathSeparator;
    return out;
}

std::string RootedPath(std::string_view posixPath) {
    return kPathSeparator == '/' ? std::string(posixPath) : "C:" + NativePath(posixPath);
}

bool SameFileName(std::string_view a, std::string_view b) {
    return kPathSeparator == '\\' ? EqualsNoCase(StoredFileName(a), StoredFileName(b)) : a == b;
}

std::string HostSystemPath(std::string_view posixPath) {
    return kPathSeparator == '/' ? std::string(posixPath) : "Z:" + NativePath(posixPath);
}

bool SameFileNames(std::vector<std::string> a, std::vector<std::string> b) {
    // Duplicates count, and equal sizes keep the index into b below in range.
    if (a.size() != b.size()) return false;
    // The sort must ignore what SameFileName ignores, or equal lists would line up wrongly: on
    // Windows, {"B", "a"} and {"A", "b"} sorted by plain bytes would pair "B" with "A".
    auto key = [](std::string s) {
        s = StoredFileName(s);
        if (kPathSeparator == '\\')
            for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    auto before = [&](const std::string& x, const std::string& y) { return key(x) < key(y); };
    std::sort(a.begin(), a.end(), before);
    std::sort(b.begin(), b.end(), before);
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!SameFileName(a[i], b[i])) return false;
    return true;
}

std::string ProgramFileName(std::string_view name) {
    return std::string(name) + (kPathSeparator == '\\' ? ".exe" : "");
}
