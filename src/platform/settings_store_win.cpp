// The settings store on the Windows registry. The default store is
// HKEY_LOCAL_MACHINE itself. A store named by a path (BRELLUM_REGISTRY, or a
// test's own store) is a private tree below
// HKEY_CURRENT_USER\Software\Brellum\Stores that stands for
// HKEY_LOCAL_MACHINE, so that separate installations do not meet.
#include "platform/settings_store.h"

#include "platform/win_common.h"

#include <cstring>
#include <vector>

#include "platform/platform_internal.h"
#include "platform/system.h"
#include "text/text.h"

namespace {

constexpr const char* kStoresKey = "Software\\Brellum\\Stores\\";

std::string_view StripRoot(std::string_view key) {
    if (StartsWithNoCase(key, kLocalMachine)) key.remove_prefix(kLocalMachine.size());
    while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
    while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
    return key;
}

// The registry root and the key below it that hold `key` of the store.
HKEY RootOf(const std::string& storePath, std::string_view key, std::string& sub) {
    sub.clear();
    HKEY root = HKEY_LOCAL_MACHINE;
    if (!storePath.empty()) {
        root = HKEY_CURRENT_USER;
        sub = kStoresKey;
        // A key name cannot hold a backslash.
        for (char c : storePath) sub.push_back(c == '\\' || c == '/' ? '|' : c);
    }
    std::string_view k = StripRoot(key);
    if (!k.empty()) {
        if (!sub.empty()) sub.push_back('\\');
        sub.append(k);
    }
    return root;
}

bool Fail(LONG rc) {
    SetLastSystemError(ErrnoFromWin32(static_cast<unsigned long>(rc)));
    return false;
}

// A whole decimal number that fits a DWORD.
bool IsDwordText(std::string_view v, DWORD& out) {
    if (v.empty() || v.size() > 10) return false;
    unsigned long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 0xFFFFFFFFull) return false;
    out = static_cast<DWORD>(n);
    return true;
}

class Key {
public:
    ~Key() {
        if (h_) ::RegCloseKey(h_);
    }
    LONG Open(HKEY root, const std::string& sub, REGSAM access) {
        return ::RegOpenKeyExA(root, sub.empty() ? nullptr : sub.c_str(), 0, access, &h_);
    }
    LONG Create(HKEY root, const std::string& sub, DWORD* disposition = nullptr) {
        return ::RegCreateKeyExA(root, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                                 nullptr, &h_, disposition);
    }
    HKEY get() const { return h_; }

private:
    HKEY h_ = nullptr;
};

}  // namespace

std::string SettingsStore::DefaultPath() { return GetEnvironment("BRELLUM_REGISTRY", ""); }

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {}

bool SettingsStore::KeyExists(std::string_view key) const {
    std::string sub;
    HKEY root = RootOf(path_, key, sub);
    Key k;
    return k.Open(root, sub, KEY_READ) == ERROR_SUCCESS;
}

bool SettingsStore::ReadValue(std::string_view key, std::string_view name, std::string& value) const {
    std::string sub;
    HKEY root = RootOf(path_, key, sub);
    Key k;
    LONG rc = k.Open(root, sub, KEY_READ);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    std::string n(name);
    DWORD type = 0, size = 0;
    rc = ::RegQueryValueExA(k.get(), n.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    std::vector<unsigned char> data(size + 2, 0);
    size = static_cast<DWORD>(data.size());
    rc = ::RegQueryValueExA(k.get(), n.c_str(), nullptr, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    if (type == REG_DWORD && size >= 4) {
        DWORD d = 0;
        std::memcpy(&d, data.data(), 4);
        value = std::to_string(d);
        return true;
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::string_view s(reinterpret_cast<const char*>(data.data()), size);
        std::size_t nul = s.find('\0');
        if (nul != std::string_view::npos) s = s.substr(0, nul);
        value = std::string(s);
        return true;
    }
    return Fail(ERROR_INVALID_DATA);
}

bool SettingsStore::WriteValue(std::string_view key, std::string_view name, std::string_view value) {
    // The same values as in the file store are refused, so that a setting
    // that works here works there too.
    if (value.find_first_of("\r\n") != std::string_view::npos || name.find_first_of("\r\n=\\") != std::string_view::npos ||
        key.find_first_of("\r\n=") != std::string_view::npos)
        return Fail(ERROR_INVALID_PARAMETER);
    std::string sub;
    HKEY root = RootOf(path_, key, sub);
    Key k;
    LONG rc = k.Create(root, sub);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    std::string n(name);
    // Numbers are DWORD values (Start, TypesSupported, ...), unless the value
    // is already there as a text.
    DWORD type = 0;
    bool exists = ::RegQueryValueExA(k.get(), n.c_str(), nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS;
    DWORD number = 0;
    if (IsDwordText(value, number) && (!exists || type == REG_DWORD)) {
        rc = ::RegSetValueExA(k.get(), n.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    } else {
        DWORD textType = exists && type == REG_EXPAND_SZ ? REG_EXPAND_SZ : REG_SZ;
        std::string v(value);
        rc = ::RegSetValueExA(k.get(), n.c_str(), 0, textType, reinterpret_cast<const BYTE*>(v.c_str()),
                              static_cast<DWORD>(v.size() + 1));
    }
    if (rc != ERROR_SUCCESS) return Fail(rc);
    return true;
}

bool SettingsStore::CreateKey(std::string_view key) {
    std::string sub;
    HKEY root = RootOf(path_, key, sub);
    Key k;
    DWORD disposition = 0;
    LONG rc = k.Create(root, sub, &disposition);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    // A new key gets an empty default value, as in the file store.
    if (disposition == REG_CREATED_NEW_KEY) ::RegSetValueExA(k.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1);
    return true;
}

bool SettingsStore::DeleteKey(std::string_view key) {
    std::string sub;
    HKEY root = RootOf(path_, key, sub);
    if (sub.empty()) return Fail(ERROR_ACCESS_DENIED);
    LONG rc = ::RegDeleteTreeA(root, sub.c_str());
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) rc = ::RegDeleteKeyA(root, sub.c_str());
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return true;
    return Fail(rc);
}

bool SettingsStore::Load(std::vector<Entry>&) const { return false; }
bool SettingsStore::Save(const std::vector<Entry>&) { return false; }
