// Files and folders. Paths use the native separator; build them with
// JoinPath.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// a + separator + b (no doubled separator); every separator in b becomes
// the native one.
std::string JoinPath(std::string_view a, std::string_view b);
// The folder part of a path (without the last separator) and the name part.
// Returns false when the path holds no separator.
bool SplitPath(std::string_view path, std::string& folder, std::string& name);

bool FileExists(std::string_view path);
bool FolderExists(std::string_view path);
std::int64_t FileSize(std::string_view path);  // -1 when missing

// Creates the folder and every missing parent. True when it exists afterwards.
bool CreateFolders(std::string_view path);
bool DeleteFile(std::string_view path);
// Deletes a folder and everything below it.
bool RemoveFolderTree(std::string_view path);

// Moves a file; never replaces an existing target (fails with EEXIST).
bool MoveFileNoReplace(std::string_view from, std::string_view to);
// MoveFileNoReplace tried up to `tries` times, delayMs apart.
bool MoveFileRetry(std::string_view from, std::string_view to, int tries, int delayMs);
// Renames a file over an existing one (the last step of an atomic rewrite).
bool ReplaceFile(std::string_view from, std::string_view to);
// Swaps two files of one folder in one atomic step: afterwards each name
// stands for the other's file, and at no moment is either name missing or
// half written. False when it cannot; LastSystemError() is then EINVAL or
// ENOSYS where the file system or the system has no such operation (a
// caller falls back to ReplaceFile).
bool ExchangeFiles(std::string_view a, std::string_view b);
// Puts the folder's own changes (names made, renamed or removed in it) on
// the disk. False when it cannot (ENOSYS where the system has no way).
bool SyncFolder(std::string_view folder);
// Gives an existing file a second name; fails when that name exists
// (EEXIST). False with ENOSYS where the system has no such operation.
bool LinkFile(std::string_view existing, std::string_view newName);
// Copies a file; never overwrites an existing destination.
bool CopyFileNoOverwrite(std::string_view from, std::string_view to);

// Names (not paths) of the regular files in a folder whose names match a
// wildcard pattern ("*" and "?", case-insensitive), sorted by name.
std::vector<std::string> ListFiles(std::string_view folder, std::string_view pattern);
// Number of files matching the pattern.
int CountFiles(std::string_view folder, std::string_view pattern);
// Case-insensitive wildcard match of a name.
bool MatchWildcard(std::string_view pattern, std::string_view name);

// Finds a file in a folder whose name equals `name` without regard to case.
// The name may not hold a separator or be "." or "..". Returns the full path
// or an empty string.
std::string FindFileNoCase(std::string_view folder, std::string_view name);
// The name that a file created under `name` has in its folder: the name
// itself on POSIX; on Windows without its trailing dots and blanks, which
// the system drops from every name it is given ("3." is stored as "3").
std::string StoredFileName(std::string_view name);

// Reads a whole file; false when it cannot be opened.
bool ReadWholeFile(std::string_view path, std::string& out);
// The same through the kept texts of FileMode::ReadSettings.
bool ReadWholeSettingsFile(std::string_view path, std::string& out);
// The whole text of a settings file, shared: while the file stays the same
// and its text is kept, the same text object (see SettingsMemo). Null when
// the file cannot be opened or read. `fromMemory` tells whether the text came
// from memory, where a value made from it can be kept; a text read from the
// file (where texts are never kept, or a file too large) is new every time.
std::shared_ptr<const std::string> SettingsFileText(std::string_view path, bool* fromMemory = nullptr);
// Writes a file through a temporary file beside it, synced, then renamed
// over the target: readers see the old or the new file, never half of one.
bool WriteFileAtomic(std::string_view path, std::string_view content);
// The same without the sync, for a file that may come back older or empty
// after a power cut (a status display that the next run writes again).
// Readers still see the old or the new file, never half of one.
bool WriteFileAtomicUnsynced(std::string_view path, std::string_view content);
// A name for a temporary file beside `path`, unique in this process.
std::string TempSiblingPath(std::string_view path);

// The system's folder for temporary files (TMPDIR, else /tmp; on Windows
// the user's temporary folder).
std::string TempFolderPath();
// Creates a new, empty folder with a unique name that starts with prefix
// below parent. Returns its path, or an empty text on failure.
std::string CreateUniqueFolder(std::string_view parent, std::string_view prefix);

// The errno of the last failed call of this thread (Windows errors are
// reported as the errno of the same meaning).
int LastSystemError();
