// The system's service manager: registers, removes and looks up a service
// program. On Windows this is the service control manager (an automatic,
// own-process service that the manager restarts after a failure); on POSIX
// it is the service's key in the settings store (the systemd unit is
// installed with the program). A private settings store (BRELLUM_REGISTRY
// set) keeps the service's key in that store on every system, so that tests
// never touch the machine's own manager.
#pragma once

#include <string_view>

// Whether the service is registered (its configuration can be read).
bool ServiceIsRegistered(std::string_view name);
// Registers the service with programPath as its program. False with the
// system error number in error when the manager cannot be opened or the
// service cannot be created (also when it is already there).
bool RegisterService(std::string_view name, std::string_view programPath, int& error);
// Removes the service. False with the system error number in error.
bool UnregisterService(std::string_view name, int& error);

// The same three on the service's key in the settings store
// ("SYSTEM\\CurrentControlSet\\Services\\<name>": ImagePath, DisplayName,
// Start 2 for automatic).
bool ServiceIsRegisteredInStore(std::string_view name);
bool RegisterServiceInStore(std::string_view name, std::string_view programPath, int& error);
bool UnregisterServiceInStore(std::string_view name, int& error);
