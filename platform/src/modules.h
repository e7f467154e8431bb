// Loaded libraries and their resources, shared by the module calls, LoadStringW
// and the multimedia layer.
#pragma once
#include <string>

#include "win/winuser.h"

namespace platform::modules {

// Loads a library (dlopen) and answers its module handle (its base address), or null
// with the last error set. Loading a library twice answers the same handle.
HMODULE Load(const std::string& path);
void Unload(HMODULE module);
void* Symbol(HMODULE module, const char* name);
std::string FileName(HMODULE module);
const MODULE_RESOURCES* Resources(HMODULE module);

}  // namespace platform::modules
