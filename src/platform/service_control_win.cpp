/*
 * Registers, removes and looks up a service through the Windows service control manager, or
 * through the settings store when a private one is in use. Each public function makes that choice
 * first, then opens the manager, then the service, with only the rights it needs or full access
 * for changes. ScHandle closes what was opened on every return path, and Fail turns the last
 * Windows error into the results callers see.
 */
#include "platform/service_control.h"

#include "platform/win_common.h"

#include <string>

#include "platform/platform_internal.h"
#include "platform/settings_store.h"

namespace {

// Sole owner of one handle, hence not copyable: a copy would close it twice. Null stands for a
// failed open.
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE h) : h_(h) {}
    ~ScHandle() {
        if (h_) ::CloseServiceHandle(h_);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }

private:
    SC_HANDLE h_;
};

// Must run right after the failed call, before another call changes the last error. The caller's
// error gets the Windows code itself (5 for access denied), while LastSystemError gets the errno
// number mapped from it.
bool Fail(int& error) {
    DWORD e = ::GetLastError();
    error = static_cast<int>(e);
    SetLastSystemError(ErrnoFromWin32(e));
    return false;
}

// Restart after 1 ms whenever the service fails. The database lock is
// taken first, waiting up to 30 seconds while another program holds it.
void SetRestartOnFailure(SC_HANDLE manager, SC_HANDLE service) {
    SC_LOCK lock = nullptr;
    for (int i = 0; i < 30; ++i) {
        lock = ::LockServiceDatabase(manager);
        // Only a lock held by someone else is worth waiting for; any other error ends the loop at
        // once.
        if (lock || ::GetLastError() != ERROR_SERVICE_DATABASE_LOCKED) break;
        ::Sleep(1000);
    }
    SC_ACTION restart{SC_ACTION_RESTART, 1};
    SERVICE_FAILURE_ACTIONSA actions{};
    actions.dwResetPeriod = 0;
    // One action is enough: the manager repeats the last one for failures beyond the list.
    actions.cActions = 1;
    actions.lpsaActions = &restart;
    ::ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions);
    if (lock) ::UnlockServiceDatabase(lock);
}

// A private settings store (tests) stands for the whole machine, its
// services included.
bool UsePrivateStore() { return !SettingsStore::DefaultPath().empty(); }

}  // namespace

bool ServiceIsRegistered(std::string_view name) {
    if (UsePrivateStore()) return ServiceIsRegisteredInStore(name);
    ScHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return false;
    std::string n(name);
    ScHandle service(::OpenServiceA(manager.get(), n.c_str(), SERVICE_QUERY_CONFIG));
    // False both when the service does not exist and when we may not read its configuration.
    return static_cast<bool>(service);
}

bool RegisterService(std::string_view name, std::string_view programPath, int& error) {
    if (UsePrivateStore()) return RegisterServiceInStore(name, programPath, error);
    error = 0;
    ScHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return Fail(error);
    std::string n(name);
    // Quoted: the program's folder may hold blanks.
    std::string command = "\"" + std::string(programPath) + "\"";
    ScHandle service(::CreateServiceA(manager.get(), n.c_str(), n.c_str(), SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                      command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) return Fail(error);
    SetRestartOnFailure(manager.get(), service.get());
    return true;
}

bool UnregisterService(std::string_view name, int& error) {
    if (UsePrivateStore()) return UnregisterServiceInStore(name, error);
    error = 0;
    ScHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return Fail(error);
    std::string n(name);
    ScHandle service(::OpenServiceA(manager.get(), n.c_str(), DELETE));
    // The manager only marks the service for deletion; it disappears once it has stopped and every
    // open handle to it, ours included, is closed.
    if (!service || !::DeleteService(service.get())) return Fail(error);
    return true;
}
