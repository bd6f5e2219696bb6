// The system's service manager: registers, removes and looks up a service
// program. On Windows this is the service control manager (an automatic,
// own-process service that the manager restarts after a failure); on POSIX
// it is the service's key in the settings store (the systemd unit is
// installed with the program).
#pragma once

#include <string_view>

// Whether the service is registered (its configuration can be read).
bool ServiceIsRegistered(std::string_view name);
// Registers the service with programPath as its program. False with the
// system error number in error when the manager cannot be opened or the
// service cannot be created.
bool RegisterService(std::string_view name, std::string_view programPath, int& error);
// Removes the service. False with the system error number in error.
bool UnregisterService(std::string_view name, int& error);
