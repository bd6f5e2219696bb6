/*
 * Builds the process-wide settings record in static storage; a reset destroys it and builds it
 * again at the same address.
 */
#include "service/global_settings.h"

#include <new>

namespace {
alignas(GlobalSettings) unsigned char storage[sizeof(GlobalSettings)];
GlobalSettings* instance = new (storage) GlobalSettings();
}  // namespace

GlobalSettings& Globals() { return *instance; }

void ResetGlobals() {
    instance->~GlobalSettings();
    instance = new (storage) GlobalSettings();
}

const char* VersionText() { return BRELLUM_VERSION; }
