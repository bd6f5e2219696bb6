/*
 * Redirects TMPDIR for one test; the constructor saves the old value and the working folder, and
 * the destructor restores both.
 */
#include "support/process_folders.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

ProcessFolders::ProcessFolders(const std::string& tempFolder) {
    const char* old = std::getenv("TMPDIR");
    // Kept apart from the value, since an unset TMPDIR must be unset again, not left empty.
    hadTemp_ = old != nullptr;
    oldTemp_ = old ? old : "";
    ::setenv("TMPDIR", tempFolder.c_str(), 1);
    char buf[4096];
    oldWorking_ = ::getcwd(buf, sizeof buf) ? buf : "";
}

ProcessFolders::~ProcessFolders() {
    if (hadTemp_)
        ::setenv("TMPDIR", oldTemp_.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    if (!oldWorking_.empty() && ::chdir(oldWorking_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << oldWorking_;
}

bool ProcessFolders::EnterWorkingFolder(const std::string& folder) { return ::chdir(folder.c_str()) == 0; }
