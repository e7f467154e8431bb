// Loaded libraries, shared by the module calls, the resource calls and the
// multimedia layer.
#pragma once
#include <string>

#include "win/winbase.h"

namespace platform::modules {

// Loads a library (dlopen) and answers its module handle (its base address), or null
// with the last error set. Loading a library twice answers the same handle.
HMODULE Load(const std::string& path);
// Drops one load; the last one closes the library and forgets its resources.
void Unload(HMODULE module);
void* Symbol(HMODULE module, const char* name);
// The module's file: the path it was loaded from, or, for a module this process has
// not loaded through Load (the program, a library it links), the file the dynamic
// loader mapped at that base. A null handle is the program. Empty when no module
// starts at that address.
std::string FileName(HMODULE module);
// The program's own module handle.
HMODULE ProgramModule();

}  // namespace platform::modules
