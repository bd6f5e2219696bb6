// A temporary folder for one test, removed afterwards.
#pragma once

#include <string>
#include <string_view>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // A path below the folder ("/" in `name` becomes the native separator).
    std::string Join(std::string_view name) const;
    // Writes a file below the folder, creating its parents.
    std::string Write(std::string_view relative, std::string_view content) const;
    std::string Read(std::string_view relative) const;

private:
    std::string path_;
};
