// What the module loader needs of the resource calls (resources.cpp).
#pragma once
#include "win/wintypes.h"

namespace platform::resources {

// Drops the resources read for a module that has just been unloaded.
void ForgetModule(HMODULE module);

}  // namespace platform::resources
