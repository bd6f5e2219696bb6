/*
 * Runs the queue poller as a service and handles the command line that installs, removes or starts
 * it. RunCommandLine builds a FilterService and either carries out one administrative option or
 * enters ServiceMain, which starts the control thread, calls OnInit and then blocks in Run until
 * the poller returns. Control codes arrive in HandleControl on that other thread, and a stop
 * reaches the poller through the global serviceRunning flag followed by NotifyPoller. Outcomes are
 * reported as numbered events whose texts come from one table.
 */
#include "service/service_wrapper.h"

#include <cstdio>

#include "platform/fs.h"
#include "platform/service_control.h"
#include "platform/settings_store.h"
#include "platform/signals.h"
#include "service/global_settings.h"
#include "text/format.h"
#include "text/text.h"

namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* kEventKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

struct EventDef {
    int id;
    EventType type;
    const char* text;
};
// FindEvent returns the first match, so the order is free but an id must not appear twice. %1
// marks where the argument goes; a text without it ignores the argument.
const EventDef kEvents[] = {
    {100, EventType::Information, "The %1 service was installed.\r\n"},
    {101, EventType::Information, "The %1 service was removed.\r\n"},
    {102, EventType::Error, "The %1 service could not be removed.\r\n"},
    {103, EventType::Error, "The control handler could not be installed.\r\n"},
    {104, EventType::Error, "The initialization process failed.\r\n"},
    {105, EventType::Information, "The service was started.\r\n"},
    {106, EventType::Error, "The service received an unsupported request.\r\n"},
    {107, EventType::Information, "Debug: %1\r\n"},
    {108, EventType::Information, "The service was stopped.\r\n"},
};

const EventDef* FindEvent(int id) {
    for (const EventDef& e : kEvents)
        if (e.id == id) return &e;
    return nullptr;
}

// Adds no separator of its own, so a prefix must end in a backslash and a suffix must start with
// one: kServicesKey, "Brellumproc" and "\\Parameters" give
// SYSTEM\CurrentControlSet\Services\Brellumproc\Parameters.
std::string KeyOf(const char* prefix, std::string_view name, const char* suffix = "") {
    std::string k = prefix;
    k.append(name);
    k.append(suffix);
    return k;
}

}  // namespace

// An unknown id gives an empty string. Only the first %1 is replaced, which is enough because no
// text in kEvents has two.
std::string ServiceEventText(int id, std::string_view arg) {
    const EventDef* e = FindEvent(id);
    if (!e) return std::string();
    std::string text = e->text;
    std::size_t p = text.find("%1");
    if (p != std::string::npos) text.replace(p, 2, arg);
    return text;
}

ServiceBase::ServiceBase(std::string_view name) : serviceName(name) {}
ServiceBase::~ServiceBase() = default;

// Drops unknown ids and the debug event 107, although ServiceEventText still formats 107. The
// argument is handed on twice, inside the finished text and by itself.
void ServiceBase::ReportServiceEvent(int id, std::string_view arg) {
    const EventDef* e = FindEvent(id);
    if (!e || id == 107) return;
    ReportSystemEvent(serviceName.view(), e->type, TrimLineEnd(ServiceEventText(id, arg)), id, arg);
}

int ServiceBase::Run() {
    // isRunning is already 0 when a stop arrived after ServiceMain set it; the poller is then not
    // started and the result counts as a normal stop.
    if (!isRunning) return 0;
    // Must be set before the call, because RunPoller only keeps going while this flag is not 0.
    Globals().serviceRunning = 1;
    int result = RunPoller(pollerOptions);
    // The poller can also return without a stop request, after a single pass or a start-up error,
    // so the flag is cleared here as well as in HandleControl.
    isRunning = 0;
    return result;
}

// 0 means the code was not handled, which makes HandleControl report event 106.
int ServiceBase::OnUserControl(int) { return 0; }

bool ServiceBase::IsInstalled() const { return ServiceIsRegistered(serviceName.view()); }

bool ServiceBase::Install(int& error) {
    std::string program = CurrentProgramPath();
    if (!RegisterService(serviceName.view(), program, error)) return false;
    SettingsStore store;
    std::string eventKey = KeyOf(kEventKey, serviceName.view());
    // The second write is skipped when the first fails, so LastSystemError is read directly after
    // the write that failed.
    if (!store.WriteValue(eventKey, "EventMessageFile", program) || !store.WriteValue(eventKey, "TypesSupported", "7")) {
        error = LastSystemError();
        return false;
    }
    ReportServiceEvent(100, serviceName.view());
    return true;
}

bool ServiceBase::Uninstall(int& error) {
    error = 0;
    if (!UnregisterService(serviceName.view(), error)) {
        ReportServiceEvent(102, serviceName.view());
        return false;
    }
    // The event source goes with the service; its events stay in the log.
    if (!SettingsStore().DeleteKey(KeyOf(kEventKey, serviceName.view()))) {
        error = LastSystemError();
        ReportServiceEvent(102, serviceName.view());
        return false;
    }
    ReportServiceEvent(101, serviceName.view());
    return true;
}

void ServiceBase::HandleControl(int code) {
    switch (code) {
        case kControlStop:
            currentState = ServiceState::StopPending;
            OnStop();
            isRunning = 0;
            // The flag has to drop before NotifyPoller: a poller woken earlier could still see 1
            // and go back to waiting.
            Globals().serviceRunning = 0;
            NotifyPoller();
            break;
        case 2: OnPause(); break;
        case 3: OnContinue(); break;
        case 4: OnInterrogate(); break;
        case 5: OnShutdown(); break;
        default:
            // Codes 128 to 255 are left to the derived class. With FilterService, 128 is handled,
            // while 129 comes back as 0 and is reported as unsupported, as is a code outside the
            // range, such as 6.
            if (code >= 128 && code <= 255) {
                if (!OnUserControl(code)) ReportServiceEvent(106);
            } else {
                ReportServiceEvent(106);
            }
    }
}

int ServiceBase::ServiceMain() {
    currentState = ServiceState::StartPending;
    // The control thread starts before OnInit, so control codes can arrive while the state is
    // still StartPending. The handler captures this, so the object must outlive its use by that
    // thread.
    if (!StartControlThread([this](int code) { HandleControl(code); })) {
        ReportServiceEvent(103);
        currentState = ServiceState::Stopped;
        return 1;
    }
    if (!OnInit()) {
        ReportServiceEvent(104);
        currentState = ServiceState::Stopped;
        return 1;
    }
    ReportServiceEvent(105);
    currentState = ServiceState::Running;
    // Run returns at once while this is 0, so it must be set first.
    isRunning = 1;
    exitCode = checkPoint = waitHint = 0;
    int result = Run();
    // A fatal start-up error of the poller is a failure, not a clean stop.
    exitCode = result == 0 ? 0 : 1;
    currentState = ServiceState::Stopped;
    ReportServiceEvent(108);
    return exitCode;
}

int FilterService::OnInit() {
    SettingsStore store;
    std::string key = KeyOf(kServicesKey, serviceName.view(), "\\Parameters");
    std::string value;
    // A value that cannot be read leaves the member's default in place: 0 for Start and 1 for Inc.
    if (store.ReadValue(key, "Start", value)) startValue = ParseInt(value);
    if (store.ReadValue(key, "Inc", value)) incValue = ParseInt(value);
    // The explicit load is needed because one std::atomic cannot be assigned from another.
    currentValue = startValue.load();
    return 1;
}

// Code 128 publishes currentValue under the service's Status key. Returning 1 marks it as handled,
// so no event 106 follows.
int FilterService::OnUserControl(int code) {
    if (code != 128) return 0;
    SettingsStore store;
    store.WriteValue(KeyOf(kServicesKey, serviceName.view(), "\\Status"), "Current", std::to_string(currentValue));
    return 1;
}

int RunCommandLine(int argc, char** argv) {
    FilterService service;
    const char* name = service.serviceName.c_str();
    // argc is tested first, so argv[1] is read only when it exists. Inside this branch argc > 1
    // can only mean -once, which is why it serves as the flag's value.
    if (argc <= 1 || EqualsNoCase(argv[1], "-once")) {
        service.pollerOptions.once = argc > 1;
        return service.ServiceMain();
    }
    std::string_view arg = argv[1];
    int error = 0;
    if (EqualsNoCase(arg, "-i")) {
        // Finding the service already installed is not an error: the exit code stays 0, and only a
        // failed Install or Uninstall gives 1.
        if (service.IsInstalled()) {
            std::printf("%s is already installed\n", name);
        } else if (service.Install(error)) {
            std::printf("%s installed\n", name);
        } else {
            std::printf("%s failed to install. Error %d\n", name, error);
            return 1;
        }
    } else if (EqualsNoCase(arg, "-u")) {
        if (!service.IsInstalled()) {
            std::printf("%s is not installed\n", name);
        } else if (service.Uninstall(error)) {
            std::printf("%s removed. (You must delete the file (%s) yourself.)\n", name, CurrentProgramPath().c_str());
        } else {
            std::printf("Could not remove %s. Error %d\n", name, error);
            return 1;
        }
    } else if (EqualsNoCase(arg, "-v")) {
        std::printf("\nBrellum Version %s for %s\n", VersionText(), kMailServerName);
    } else if (EqualsNoCase(arg, "-install")) {
        std::printf("\nInstallation complete.\n\n");
    } else if (EqualsNoCase(arg, "-diag")) {
        std::printf("\nInvalid command line parameter:\n\n");
        std::printf("-i     Install Brellumproc service\n");
        std::printf("-u     Uninstall Brellumproc service\n");
        std::printf("-v     Print Brellumproc version information\n\n");
    }
    return 0;
}
