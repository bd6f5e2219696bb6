// GetTempPath, behind TempFolderPath, takes the folder from TMP first.
#include "support/process_folders.h"

#include "support/win_api.h"

#include <gtest/gtest.h>

namespace {

// False for an unset variable and for an empty one, as the call returns 0 for both. A result of at
// least the buffer's size is the size needed, not a length, so nothing is copied then.
bool ReadVariable(const char* name, std::string& value) {
    char buf[32768];
    DWORD n = ::GetEnvironmentVariableA(name, buf, sizeof buf);
    if (n == 0 || n >= sizeof buf) return false;
    value.assign(buf, n);
    return true;
}

}  // namespace

ProcessFolders::ProcessFolders(const std::string& tempFolder) {
    hadTemp_ = ReadVariable("TMP", oldTemp_);
    ::SetEnvironmentVariableA("TMP", tempFolder.c_str());
    char buf[MAX_PATH + 1];
    DWORD n = ::GetCurrentDirectoryA(sizeof buf, buf);
    // On failure oldWorking_ stays empty, and the destructor then leaves the working folder alone.
    if (n > 0 && n < sizeof buf) oldWorking_.assign(buf, n);
}

// A null value deletes TMP, which undoes the constructor's setting where there was none before.
ProcessFolders::~ProcessFolders() {
    ::SetEnvironmentVariableA("TMP", hadTemp_ ? oldTemp_.c_str() : nullptr);
    if (!oldWorking_.empty() && !::SetCurrentDirectoryA(oldWorking_.c_str()))
        ADD_FAILURE() << "cannot go back to " << oldWorking_;
}

bool ProcessFolders::EnterWorkingFolder(const std::string& folder) { return ::SetCurrentDirectoryA(folder.c_str()) != 0; }
