// The working folder and the folder for temporary files of this test
// process, changed for one test and put back afterwards.
#pragma once

#include <string>

class ProcessFolders {
public:
    // From now on TempFolderPath() (and so every TempDir) is below tempFolder.
    explicit ProcessFolders(const std::string& tempFolder);
    // Both folders as they were before.
    ~ProcessFolders();
    ProcessFolders(const ProcessFolders&) = delete;
    ProcessFolders& operator=(const ProcessFolders&) = delete;

    // Makes the folder this process's working folder (and that of the
    // programs it starts without one of their own).
    bool EnterWorkingFolder(const std::string& folder);

private:
    std::string oldTemp_, oldWorking_;
    bool hadTemp_ = false;
};
