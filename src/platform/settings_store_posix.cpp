/*
 * Keeps registry-like values in a text file that is read afresh for every operation; no entries
 * stay in memory between calls. Load turns lines into entries and Save writes the full list back.
 * Each read or change holds storeMutex, which all store objects in the process share. Changes also
 * hold a FileLock from before Load until after Save, while readers do without it because the file
 * is replaced as a whole.
 */
#include "platform/settings_store.h"

#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

#include "platform/fs.h"
#include "platform/system.h"
#include "text/text.h"

namespace {
std::mutex storeMutex;

// Brings the ways of writing a key to one form, so that entries can be compared:
// "HKEY_LOCAL_MACHINE\A\B\" and "A\B" both give "A\B". The result is a view into the caller's
// text.
std::string_view StripRoot(std::string_view key) {
    if (StartsWithNoCase(key, kLocalMachine)) {
        key.remove_prefix(kLocalMachine.size());
    }
    while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
    while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
    return key;
}

// Serialises writers across processes (the service and "-i" may meet).
class FileLock {
public:
    // The lock is on a file of its own because Save replaces the store file, and a lock on the
    // replaced file would not hold off a process that opens the new one. flock waits until the
    // other holder is done.
    explicit FileLock(const std::string& path) {
        fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }

private:
    int fd_ = -1;
};
}  // namespace

std::string SettingsStore::DefaultPath() { return GetEnvironment("BRELLUM_REGISTRY", "/etc/brellum/registry"); }

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {}

bool SettingsStore::Load(std::vector<Entry>& entries) const {
    entries.clear();
    std::string text;
    if (!ReadWholeFile(path_, text)) return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line = TrimLineEnd(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        // The first "=" ends the name, so a value may itself contain "=" and backslashes.
        // "HKEY_LOCAL_MACHINE\A\B\Start=2" gives key "A\B", name "Start" and value "2". Lines
        // without "=", or without a backslash before it, are skipped.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view full = line.substr(0, eq);
        std::size_t slash = full.rfind('\\');
        if (slash == std::string_view::npos) continue;
        Entry e;
        e.key = std::string(StripRoot(full.substr(0, slash)));
        e.name = std::string(full.substr(slash + 1));
        e.value = std::string(line.substr(eq + 1));
        entries.push_back(std::move(e));
    }
    return true;
}

bool SettingsStore::Save(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) {
        out.append(kLocalMachine);
        if (!e.key.empty()) {
            out.push_back('\\');
            out.append(e.key);
        }
        // Written even when the name is empty, so the default value of A becomes
        // "HKEY_LOCAL_MACHINE\A\=value" and Load finds the empty name again.
        out.push_back('\\');
        out.append(e.name);
        out.push_back('=');
        out.append(e.value);
        out.push_back('\n');
    }
    std::string folder, name;
    if (SplitPath(path_, folder, name) && !folder.empty()) CreateFolders(folder);
    return WriteFileAtomic(path_, out);
}

// The character after the prefix must be a backslash, so "A\B" covers "A\B\C" but not its sibling
// "A\BC".
static bool KeyIsOrBelow(std::string_view entryKey, std::string_view key) {
    if (EqualsNoCase(entryKey, key)) return true;
    return entryKey.size() > key.size() && StartsWithNoCase(entryKey, key) && entryKey[key.size()] == '\\';
}

bool SettingsStore::KeyExists(std::string_view key) const {
    std::lock_guard<std::mutex> lock(storeMutex);
    std::vector<Entry> entries;
    if (!Load(entries)) return false;
    std::string_view k = StripRoot(key);
    for (const Entry& e : entries)
        if (KeyIsOrBelow(e.key, k)) return true;
    return false;
}

bool SettingsStore::ReadValue(std::string_view key, std::string_view name, std::string& value) const {
    std::lock_guard<std::mutex> lock(storeMutex);
    std::vector<Entry> entries;
    if (!Load(entries)) return false;
    std::string_view k = StripRoot(key);
    for (const Entry& e : entries) {
        if (EqualsNoCase(e.key, k) && EqualsNoCase(e.name, name)) {
            // value is written only on a match; otherwise the caller's text stays as it was.
            value = e.value;
            return true;
        }
    }
    return false;
}

bool SettingsStore::WriteValue(std::string_view key, std::string_view name, std::string_view value) {
    // A line break in a value would split it into a forged line of its own.
    if (value.find_first_of("\r\n") != std::string_view::npos || name.find_first_of("\r\n=\\") != std::string_view::npos ||
        key.find_first_of("\r\n=") != std::string_view::npos)
        return false;
    std::lock_guard<std::mutex> lock(storeMutex);
    // Taken before Load, so that the entries include the last change of another process. Loading
    // first could write back an old list and lose that change.
    FileLock fileLock(path_);
    std::vector<Entry> entries;
    Load(entries);
    std::string_view k = StripRoot(key);
    bool replaced = false;
    for (Entry& e : entries) {
        if (EqualsNoCase(e.key, k) && EqualsNoCase(e.name, name)) {
            e.value = std::string(value);
            replaced = true;
            break;
        }
    }
    if (!replaced) entries.push_back(Entry{std::string(k), std::string(name), std::string(value)});
    return Save(entries);
}

// KeyExists and WriteValue each lock storeMutex themselves. It is not recursive, so it must not be
// held here.
bool SettingsStore::CreateKey(std::string_view key) {
    if (KeyExists(key)) return true;
    return WriteValue(key, "", "");
}

bool SettingsStore::DeleteKey(std::string_view key) {
    std::lock_guard<std::mutex> lock(storeMutex);
    FileLock fileLock(path_);
    std::vector<Entry> entries;
    if (!Load(entries)) return true;
    std::string_view k = StripRoot(key);
    std::vector<Entry> kept;
    for (Entry& e : entries)
        if (!KeyIsOrBelow(e.key, k)) kept.push_back(std::move(e));
    // Moving entries out leaves the size of the vector unchanged, so equal sizes mean that nothing
    // matched and the file need not be written.
    if (kept.size() == entries.size()) return true;
    return Save(kept);
}
