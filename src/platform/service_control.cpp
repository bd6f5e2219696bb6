/*
 * Keeps a service's registration as a key in the settings store, where a readable ImagePath value
 * is what counts as registered. Registering and unregistering test this first, so a duplicate
 * gives EEXIST and a missing service ENOENT before anything is written or deleted.
 */
#include "platform/service_control.h"

#include <cerrno>
#include <string>

#include "platform/fs.h"
#include "platform/settings_store.h"

namespace {
std::string ServiceKey(std::string_view name) { return "SYSTEM\\CurrentControlSet\\Services\\" + std::string(name); }
}  // namespace

bool ServiceIsRegisteredInStore(std::string_view name) {
    std::string value;
    return SettingsStore().ReadValue(ServiceKey(name), "ImagePath", value);
}

bool RegisterServiceInStore(std::string_view name, std::string_view programPath, int& error) {
    SettingsStore store;
    std::string key = ServiceKey(name);
    error = 0;
    if (ServiceIsRegisteredInStore(name)) {
        error = EEXIST;
        return false;
    }
    // Start type 2: automatic.
    if (store.WriteValue(key, "ImagePath", programPath) && store.WriteValue(key, "DisplayName", name) &&
        store.WriteValue(key, "Start", "2"))
        return true;
    // The chain above stops at the first failed write, so no later write can replace the error
    // read here.
    error = LastSystemError();
    return false;
}

bool UnregisterServiceInStore(std::string_view name, int& error) {
    error = 0;
    if (!ServiceIsRegisteredInStore(name)) {
        error = ENOENT;
        return false;
    }
    if (SettingsStore().DeleteKey(ServiceKey(name))) return true;
    error = LastSystemError();
    return false;
}
