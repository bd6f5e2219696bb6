/*
 * Finds the module around an address through its handle and returns the last part of its path.
 */
#include "platform/modules.h"

#include "platform/win_common.h"

#include <string_view>

std::string ModuleFileName(std::uintptr_t address) {
    if (address == 0) return std::string();
    HMODULE m = nullptr;
    // The flags make the name argument count as an address and leave the reference count alone, so
    // no FreeLibrary is due.
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(address), &m))
        return std::string();
    char buf[MAX_PATH * 4];
    DWORD n = ::GetModuleFileNameA(m, buf, sizeof buf);
    // A path that was cut off fills the whole buffer.
    if (n == 0 || n >= sizeof buf) return std::string();
    std::string_view name(buf, n);
    std::size_t slash = name.find_last_of("\\/");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return std::string(name);
}
