#include "support/posix_tools.h"

#include "platform/fs.h"

// Windows paths use the backslash; nothing else of the system is needed.
bool HavePosixTools() { return kPathSeparator == '/'; }

bool SettingsStoreIsAFile() { return kPathSeparator == '/'; }

bool CanSendServiceControls() { return kPathSeparator == '/'; }
