// The settings store that stands in for the Windows registry: a plain-text
// file, one value a line, "HKEY_LOCAL_MACHINE\KEY\PATH\ValueName=value".
// An empty value name is the key's default value; a key exists while any of
// its values (or of its subkeys) does. Key paths and value names are
// compared without regard to case. Writes replace the file atomically.
#pragma once

#include <string>
#include <string_view>
#include <vector>

constexpr std::string_view kLocalMachine = "HKEY_LOCAL_MACHINE";

class SettingsStore {
public:
    // The store in the file named by BRELLUM_REGISTRY, default
    // /etc/brellum/registry.
    static std::string DefaultPath();
    explicit SettingsStore(std::string path = DefaultPath());

    const std::string& path() const { return path_; }

    // Keys are written with backslashes below HKEY_LOCAL_MACHINE, e.g.
    // "SYSTEM\\CurrentControlSet\\Services\\Brellumproc".
    bool KeyExists(std::string_view key) const;
    bool ReadValue(std::string_view key, std::string_view name, std::string& value) const;
    bool WriteValue(std::string_view key, std::string_view name, std::string_view value);
    // Creates the key (as an empty default value) when it is missing.
    bool CreateKey(std::string_view key);
    // Removes the key, its values and its subkeys. True when nothing of it is left.
    bool DeleteKey(std::string_view key);

private:
    struct Entry {
        std::string key;   // without the root
        std::string name;
        std::string value;
    };
    bool Load(std::vector<Entry>& entries) const;
    bool Save(const std::vector<Entry>& entries);

    std::string path_;
};
