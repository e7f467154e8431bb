// The global heap. Every block is mapped below 2 GiB, so that its address fits a
// 32-bit field (the capture driver passes the translation table's address to the
// kernel driver that way). Blocks are page-granular mappings; there are few of them.
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/testhooks.h"
#include "win/winbase.h"

namespace {

constexpr SIZE_T kMaxBlock = SIZE_T(512) << 20;  // refuse absurd sizes early
constexpr uintptr_t kMoveableTag = 0x4;          // moveable handles are small, never page-aligned

struct Block {
    void* memory = nullptr;
    SIZE_T size = 0;       // the size asked for
    SIZE_T mapped = 0;     // the size mapped
    bool moveable = false;
    UINT lockCount = 0;
};

struct Heap {
    std::mutex mutex;
    std::unordered_map<uintptr_t, Block> byHandle;  // handle value -> block
    std::unordered_map<uintptr_t, uintptr_t> handleOfMemory;
    uintptr_t nextMoveable = 1;
    std::atomic<int> failAfter{-1};
};

Heap& TheHeap() {
    static Heap* heap = new Heap;  // lives for the process; blocks may be freed during exit
    return *heap;
}

void* Map32(SIZE_T bytes, SIZE_T& mapped) {
    const SIZE_T page = 4096;
    mapped = ((bytes == 0 ? 1 : bytes) + page - 1) / page * page;
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (reinterpret_cast<uintptr_t>(p) + mapped > 0xFFFFFFFFull) {
        munmap(p, mapped);
        return nullptr;
    }
    return p;
}

bool ShouldFail(Heap& heap) {
    int n = heap.failAfter.load();
    while (n >= 0) {
        if (n == 0) return true;
        if (heap.failAfter.compare_exchange_weak(n, n - 1)) return false;
    }
    return false;
}

Block* Find(Heap& heap, HGLOBAL h) {
    auto it = heap.byHandle.find(reinterpret_cast<uintptr_t>(h));
    return it == heap.byHandle.end() ? nullptr : &it->second;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    Heap& heap = TheHeap();
    if (dwBytes > kMaxBlock || ShouldFail(heap)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Block block;
    block.memory = Map32(dwBytes, block.mapped);
    if (!block.memory) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    block.size = dwBytes;
    block.moveable = (uFlags & GMEM_MOVEABLE) != 0;
    // Fresh mappings are zero-filled, so GMEM_ZEROINIT needs no work.
    std::lock_guard lock(heap.mutex);
    uintptr_t handle;
    if (block.moveable) {
        handle = (heap.nextMoveable++ << 4) | kMoveableTag;
    } else {
        handle = reinterpret_cast<uintptr_t>(block.memory);
    }
    heap.handleOfMemory[reinterpret_cast<uintptr_t>(block.memory)] = handle;
    heap.byHandle[handle] = block;
    return reinterpret_cast<HGLOBAL>(handle);
}

LPVOID GlobalLock(HGLOBAL hMem) {
    Heap& heap = TheHeap();
    std::lock_guard lock(heap.mutex);
    Block* b = Find(heap, hMem);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (b->moveable) ++b->lockCount;
    return b->memory;
}

BOOL GlobalUnlock(HGLOBAL hMem) {
    Heap& heap = TheHeap();
    std::lock_guard lock(heap.mutex);
    Block* b = Find(heap, hMem);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!b->moveable || b->lockCount == 0) {
        SetLastError(b->moveable ? ERROR_NOT_LOCKED : ERROR_SUCCESS);
        return FALSE;
    }
    --b->lockCount;
    if (b->lockCount == 0) {
        SetLastError(ERROR_SUCCESS);
        return FALSE;  // documented: FALSE with NO_ERROR once the object is unlocked
    }
    return TRUE;
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
    if (!hMem) return nullptr;
    Heap& heap = TheHeap();
    Block block;
    {
        std::lock_guard lock(heap.mutex);
        auto it = heap.byHandle.find(reinterpret_cast<uintptr_t>(hMem));
        if (it == heap.byHandle.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return hMem;
        }
        block = it->second;
        heap.byHandle.erase(it);
        heap.handleOfMemory.erase(reinterpret_cast<uintptr_t>(block.memory));
    }
    munmap(block.memory, block.mapped);
    return nullptr;
}

HGLOBAL GlobalHandle(LPCVOID pMem) {
    Heap& heap = TheHeap();
    std::lock_guard lock(heap.mutex);
    auto it = heap.handleOfMemory.find(reinterpret_cast<uintptr_t>(pMem));
    if (it == heap.handleOfMemory.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return reinterpret_cast<HGLOBAL>(it->second);
}

SIZE_T GlobalSize(HGLOBAL hMem) {
    Heap& heap = TheHeap();
    std::lock_guard lock(heap.mutex);
    Block* b = Find(heap, hMem);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return b->size;
}

UINT GlobalFlags(HGLOBAL hMem) {
    Heap& heap = TheHeap();
    std::lock_guard lock(heap.mutex);
    Block* b = Find(heap, hMem);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0x8000;  // GMEM_INVALID_HANDLE
    }
    return b->lockCount & 0xFF;
}

namespace platform {
void FailGlobalAllocAfter(int successes) { TheHeap().failAfter.store(successes); }
size_t GlobalBlocksInUse() {
    Heap& heap = TheHeap();
    std::lock_guard lock(heap.mutex);
    return heap.byHandle.size();
}
}  // namespace platform
