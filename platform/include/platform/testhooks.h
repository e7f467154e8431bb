// Hooks that let tests reach failure paths of the platform.
#pragma once
#include "platform/machine.h"

namespace platform {

// Global heap: let the next `successes` allocations succeed and fail every one after
// that (GlobalAlloc answers null with ERROR_NOT_ENOUGH_MEMORY). -1 turns failures off.
PLATFORM_CXX_API void FailGlobalAllocAfter(int successes);
// Number of global-heap blocks currently allocated in this process.
PLATFORM_CXX_API size_t GlobalBlocksInUse();

}  // namespace platform
