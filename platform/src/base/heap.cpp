// The global heap. Every block lies below 4 GiB (in fact below 2 GiB), so that its
// address fits a 32-bit field (the capture driver passes the translation table's address
// to the kernel driver that way). Small blocks come from a pooled low arena: chunks
// mapped below 2 GiB once, carved into blocks of power-of-two classes and kept on a free
// list per class when freed, so that the short-lived blocks of device requests cost no
// mapping, no unmapping and no TLB flush. Blocks larger than the largest class are
// page-granular mappings of their own; there are few of them.
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VC_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VC_HEAP_ASAN 1
#endif
#endif
#ifdef VC_HEAP_ASAN
#include <sanitizer/asan_interface.h>
#define HEAP_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define HEAP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define HEAP_POISON(p, n) ((void)(p), (void)(n))
#define HEAP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "platform/testhooks.h"
#include "win/winbase.h"

namespace {

constexpr SIZE_T kMaxBlock = SIZE_T(512) << 20;  // refuse absurd sizes early
constexpr uintptr_t kMoveableTag = 0x4;          // moveable handles are small, never 16-byte aligned

// The arena's classes: 64 bytes << class, up to 64 KiB (the translation table is 32 KiB).
constexpr int kClassCount = 11;
constexpr SIZE_T kSmallestClass = 64;
constexpr SIZE_T kLargestClass = kSmallestClass << (kClassCount - 1);
constexpr SIZE_T kChunkBytes = SIZE_T(1) << 20;
constexpr int kNoClass = -1;

struct Block {
    void* memory = nullptr;
    SIZE_T size = 0;       // the size asked for
    SIZE_T mapped = 0;     // the size of its class, or of its own mapping
    int sizeClass = kNoClass;
    bool moveable = false;
    UINT lockCount = 0;
};

struct Heap {
    std::mutex mutex;
    std::unordered_map<uintptr_t, Block> byHandle;  // handle value -> block
    std::unordered_map<uintptr_t, uintptr_t> handleOfMemory;
    uintptr_t nextMoveable = 1;
    std::atomic<int> failAfter{-1};
    // The low arena: the free blocks of each class, and the part of the newest chunk
    // not carved yet.
    std::vector<void*> freeBlocks[kClassCount];
    uint8_t* carve = nullptr;
    uint8_t* carveEnd = nullptr;
};

Heap& TheHeap() {
    static Heap* heap = new Heap;  // lives for the process; blocks may be freed during exit
    return *heap;
}

// Maps fresh zero-filled memory wholly below 4 GiB, or answers null.
void* MapLow(SIZE_T bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (reinterpret_cast<uintptr_t>(p) + bytes > 0xFFFFFFFFull) {
        munmap(p, bytes);
        return nullptr;
    }
    return p;
}

void* Map32(SIZE_T bytes, SIZE_T& mapped) {
    const SIZE_T page = 4096;
    mapped = ((bytes == 0 ? 1 : bytes) + page - 1) / page * page;
    return MapLow(mapped);
}

int ClassOf(SIZE_T bytes) {
    if (bytes > kLargestClass) return kNoClass;
    int c = 0;
    while ((kSmallestClass << c) < bytes) ++c;
    return c;
}

// A block of the class from the arena (the heap's mutex held), zero-filled over the
// size asked for.
void* ArenaTake(Heap& heap, int sizeClass, SIZE_T bytes) {
    const SIZE_T classBytes = kSmallestClass << sizeClass;
    std::vector<void*>& list = heap.freeBlocks[sizeClass];
    void* p;
    if (!list.empty()) {
        p = list.back();
        list.pop_back();
        HEAP_UNPOISON(p, bytes);
        std::memset(p, 0, bytes);
        return p;
    }
    if (SIZE_T(heap.carveEnd - heap.carve) < classBytes) {
        // The rest of the chunk goes to the free lists of the classes it fills.
        for (int c = kClassCount - 1; c >= 0; --c) {
            while (SIZE_T(heap.carveEnd - heap.carve) >= (kSmallestClass << c)) {
                heap.freeBlocks[c].push_back(heap.carve);
                heap.carve += kSmallestClass << c;
            }
        }
        auto* chunk = static_cast<uint8_t*>(MapLow(kChunkBytes));
        if (!chunk) return nullptr;
        HEAP_POISON(chunk, kChunkBytes);
        heap.carve = chunk;
        heap.carveEnd = chunk + kChunkBytes;
    }
    p = heap.carve;  // never used: zero-filled by the mapping
    heap.carve += classBytes;
    HEAP_UNPOISON(p, bytes);
    return p;
}

void ArenaGive(Heap& heap, const Block& block) {
    HEAP_POISON(block.memory, block.mapped);
    heap.freeBlocks[block.sizeClass].push_back(block.memory);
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
    block.size = dwBytes;
    block.moveable = (uFlags & GMEM_MOVEABLE) != 0;
    block.sizeClass = ClassOf(dwBytes);
    if (block.sizeClass == kNoClass) {
        // Fresh mappings are zero-filled, so GMEM_ZEROINIT needs no work.
        block.memory = Map32(dwBytes, block.mapped);
        if (!block.memory) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    std::lock_guard lock(heap.mutex);
    if (block.sizeClass != kNoClass) {
        // Arena blocks are zero-filled whatever the flags, as fresh mappings are.
        block.mapped = kSmallestClass << block.sizeClass;
        block.memory = ArenaTake(heap, block.sizeClass, dwBytes);
        if (!block.memory) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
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
        if (block.sizeClass != kNoClass) {
            ArenaGive(heap, block);
            return nullptr;
        }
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
