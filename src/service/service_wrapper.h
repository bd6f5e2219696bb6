// The service wrapper and the command line.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "platform/system.h"
#include "service/poller.h"
#include "text/fixed_text.h"
#include "text/limits.h"

constexpr const char* kServiceName = "Brellumproc";

enum class ServiceState { Stopped, StartPending, Running, StopPending };

class ServiceBase {
public:
    explicit ServiceBase(std::string_view name);
    virtual ~ServiceBase();

    virtual int Run();
    virtual int OnInit() { return 1; }
    virtual void OnStop() {}
    virtual void OnInterrogate() {}
    virtual void OnPause() {}
    virtual void OnContinue() {}
    virtual void OnShutdown() {}
    virtual int OnUserControl(int code);

    bool IsInstalled() const;
    // Registers and removes the service with the system's service manager,
    // and its event source in the settings store.
    bool Install(int& error);
    bool Uninstall(int& error);
    // The service's main routine; returns the exit code.
    int ServiceMain();
    // The control handler.
    void HandleControl(int code);
    void ReportServiceEvent(int id, std::string_view arg = {});

    FixedText<kServiceNameWidth> serviceName;
    // The control handler runs on a thread of its own: what it and the
    // service thread both touch is atomic.
    std::atomic<ServiceState> currentState{ServiceState::Stopped};
    std::atomic<int> exitCode{0};
    std::atomic<int> checkPoint{0};
    std::atomic<int> waitHint{0};
    int versionMajor = 3;
    int versionMinor = 0;
    std::atomic<int> isRunning{0};
    std::atomic<int> startValue{0};
    std::atomic<int> incValue{1};
    std::atomic<int> currentValue{0};
    PollerOptions pollerOptions;
};

class FilterService : public ServiceBase {
public:
    FilterService() : ServiceBase(kServiceName) {}
    int OnInit() override;
    int OnUserControl(int code) override;
};

// The text of a service event (100 to 108) with %1 replaced.
std::string ServiceEventText(int id, std::string_view arg);

// Runs the program with its command line; returns the exit code.
int RunCommandLine(int argc, char** argv);
