/*
 * Forwards each service call to its settings-store counterpart, so registering here changes only
 * the service's key.
 */
#include "platform/service_control.h"

bool ServiceIsRegistered(std::string_view name) { return ServiceIsRegisteredInStore(name); }

bool RegisterService(std::string_view name, std::string_view programPath, int& error) {
    return RegisterServiceInStore(name, programPath, error);
}

bool UnregisterService(std::string_view name, int& error) { return UnregisterServiceInStore(name, error); }
