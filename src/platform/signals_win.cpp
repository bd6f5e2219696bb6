// Control requests on Windows. Started by the service control manager, the
// program connects to it through the control dispatcher, which runs on its
// own thread here and turns stop and user controls into handler calls; the
// state reported to the manager follows. Started from a console (the
// dispatcher cannot connect), Ctrl+C, Ctrl+Break and closing the console
// stop the service instead.
#include "platform/signals.h"

#include "platform/win_common.h"

#include <tlhelp32.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

std::function<void(int)> gHandler;
SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
SERVICE_STATUS gStatus{};
std::mutex gStatusMutex;
HANDLE gConnected = nullptr;  // set once the service main routine has registered

void SetState(DWORD state, DWORD exitCode = NO_ERROR) {
    std::lock_guard<std::mutex> lock(gStatusMutex);
    if (!gStatusHandle) return;
    gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    gStatus.dwCurrentState = state;
    gStatus.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    gStatus.dwWin32ExitCode = exitCode;
    gStatus.dwCheckPoint = 0;
    gStatus.dwWaitHint = state == SERVICE_STOP_PENDING ? 60000 : 0;
    ::SetServiceStatus(gStatusHandle, &gStatus);
}

void ReportAgain() {
    std::lock_guard<std::mutex> lock(gStatusMutex);
    if (gStatusHandle) ::SetServiceStatus(gStatusHandle, &gStatus);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            SetState(SERVICE_STOP_PENDING);
            gHandler(kControlStop);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            gHandler(4);
            ReportAgain();
            return NO_ERROR;
        default:
            gHandler(static_cast<int>(control));
            ReportAgain();
            return NO_ERROR;
    }
}

// The stopped state goes to the manager when the program ends.
void ReportStoppedAtExit() { SetState(SERVICE_STOPPED); }

VOID WINAPI DispatchedMain(DWORD, LPSTR*) {
    // The name is ignored for a service of its own process.
    SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExA("", ControlHandler, nullptr);
    {
        std::lock_guard<std::mutex> lock(gStatusMutex);
        gStatusHandle = h;
    }
    if (h) {
        SetState(SERVICE_RUNNING);
        std::atexit(ReportStoppedAtExit);
    }
    ::SetEvent(gConnected);
    // Returning is allowed: the service's own threads go on running.
}

BOOL WINAPI ConsoleHandler(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            gHandler(kControlStop);
            return TRUE;
        default: return FALSE;
    }
}

// Whether the service control manager (services.exe) started us. Asking
// the dispatcher would tell as well, but it can take seconds to give up.
bool StartedByServiceManager() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return true;  // cannot tell: ask the dispatcher
    DWORD self = ::GetCurrentProcessId(), parent = 0;
    PROCESSENTRY32 pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = ::Process32First(snap, &pe); ok; ok = ::Process32Next(snap, &pe))
        if (pe.th32ProcessID == self) parent = pe.th32ParentProcessID;
    bool byManager = false;
    pe.dwSize = sizeof pe;
    for (BOOL ok = ::Process32First(snap, &pe); ok && parent; ok = ::Process32Next(snap, &pe))
        if (pe.th32ProcessID == parent) byManager = ::lstrcmpiA(pe.szExeFile, "services.exe") == 0;
    ::CloseHandle(snap);
    return byManager;
}

bool StartConsoleControl() { return ::SetConsoleCtrlHandler(ConsoleHandler, TRUE) != 0; }

}  // namespace

bool StartControlThread(std::function<void(int code)> handler) {
    gHandler = std::move(handler);
    if (!StartedByServiceManager()) return StartConsoleControl();
    gConnected = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!gConnected) return false;
    HANDLE failed = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!failed) return false;
    try {
        std::thread([failed] {
            static char name[] = "";
            SERVICE_TABLE_ENTRYA table[] = {{name, DispatchedMain}, {nullptr, nullptr}};
            // Returns when every service of the process has stopped, or at
            // once when the program was not started by the manager.
            if (!::StartServiceCtrlDispatcherA(table)) ::SetEvent(failed);
        }).detach();
    } catch (...) {
        return false;
    }
    HANDLE events[2] = {gConnected, failed};
    DWORD which = ::WaitForMultipleObjects(2, events, FALSE, 30000);
    if (which == WAIT_OBJECT_0) return gStatusHandle != nullptr;
    // No service control manager behind us after all: a console run.
    return StartConsoleControl();
}
