// Which loaded module (the program or a shared library) holds an address.
#pragma once

#include <cstdint>
#include <string>

// File name (without folder) of the module that contains the address, or an
// empty text when no loaded module does.
std::string ModuleFileName(std::uintptr_t address);
