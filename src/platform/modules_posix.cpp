/*
 * Asks the dynamic loader which module holds an address and cuts the path it reports down to the
 * part behind the last slash.
 */
#include "platform/modules.h"

#include <dlfcn.h>
#include <string_view>

std::string ModuleFileName(std::uintptr_t address) {
    if (address == 0) return std::string();
    Dl_info dl{};
    if (::dladdr(reinterpret_cast<void*>(address), &dl) == 0 || dl.dli_fname == nullptr) return std::string();
    std::string_view name(dl.dli_fname);
    std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return std::string(name);
}
