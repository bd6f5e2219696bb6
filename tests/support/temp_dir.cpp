/*
 * Makes a uniquely named folder and removes the whole tree at the end of the object's life, unless
 * BRELLUM_KEEP_TEST_DIRS is set in the environment.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/fs.h"

TempDir::TempDir() {
    path_ = CreateUniqueFolder(TempFolderPath(), "brellum-test-");
    if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    if (!std::getenv("BRELLUM_KEEP_TEST_DIRS")) RemoveFolderTree(path_);
}

std::string TempDir::Join(std::string_view name) const { return JoinPath(path_, name); }

// Any old file is deleted first, so a test can write the same name again. A failure throws rather
// than letting the test run without its file.
std::string TempDir::Write(std::string_view relative, std::string_view content) const {
    std::string full = Join(relative);
    std::string folder, name;
    if (SplitPath(full, folder, name)) CreateFolders(folder);
    DeleteFile(full);
    if (!WriteFileAtomic(full, content)) throw std::runtime_error("cannot write " + full);
    return full;
}

std::string TempDir::Read(std::string_view relative) const {
    std::string out;
    ReadWholeFile(Join(relative), out);
    return out;
}
