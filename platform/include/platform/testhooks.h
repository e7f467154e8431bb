// Hooks that let tests reach failure paths of the platform.
#pragma once
#include "platform/machine.h"

namespace platform {

// Global heap: let the next `successes` allocations succeed and fail every one after
// that (GlobalAlloc answers null with ERROR_NOT_ENOUGH_MEMORY). -1 turns failures off.
PLATFORM_CXX_API void FailGlobalAllocAfter(int successes);
// Number of global-heap blocks currently allocated in this process.
PLATFORM_CXX_API size_t GlobalBlocksInUse();

// Registry: this process keeps both hives in memory of its own instead of the machine's
// files (nothing is read from them or written to them). Call before the first registry
// call; for processes whose machine lives only as long as they do (fuzz targets).
PLATFORM_CXX_API void KeepRegistryInMemory();

}  // namespace platform
