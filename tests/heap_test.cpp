// The global heap: every block is addressable with 32 bits, whatever its size and however
// often blocks are freed and taken again; blocks never overlap; a block taken again is
// zero-filled; handles and sizes survive the pooling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/testhooks.h"
#include "win/windows.h"

namespace {

bool Below4GiB(const void* p, SIZE_T size) {
    return reinterpret_cast<uintptr_t>(p) + (size == 0 ? 1 : size) <= 0x100000000ull;
}

// Sizes across the pooled classes, their edges, and blocks larger than the largest class.
const SIZE_T kSizes[] = {0, 1, 63, 64, 65, 72, 100, 4095, 4096, 32768, 65535, 65536, 65537, 300000, 2 << 20};

TEST(GlobalHeap, EveryBlockLiesBelow4GiBAndNoneOverlap) {
    const size_t before = platform::GlobalBlocksInUse();
    std::vector<std::pair<BYTE*, SIZE_T>> blocks;
    std::vector<HGLOBAL> handles;
    // Enough blocks to take several of the arena's chunks.
    for (int round = 0; round < 40; ++round) {
        for (SIZE_T size : kSizes) {
            if (size > 65536 && round % 10 != 0) continue;
            HGLOBAL h = GlobalAlloc(GMEM_FIXED, size);
            ASSERT_NE(h, nullptr) << size;
            auto* p = static_cast<BYTE*>(GlobalLock(h));
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(Below4GiB(p, size)) << size << " at " << static_cast<void*>(p);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
            EXPECT_EQ(GlobalSize(h), size);
            std::memset(p, 0xA5, size);
            blocks.emplace_back(p, size);
            handles.push_back(h);
        }
    }
    EXPECT_EQ(platform::GlobalBlocksInUse(), before + handles.size());
    std::sort(blocks.begin(), blocks.end());
    for (size_t i = 1; i < blocks.size(); ++i)
        EXPECT_LE(blocks[i - 1].first + std::max<SIZE_T>(blocks[i - 1].second, 1), blocks[i].first)
            << "blocks of " << blocks[i - 1].second << " and " << blocks[i].second << " bytes overlap";
    for (HGLOBAL h : handles) EXPECT_EQ(GlobalFree(h), nullptr);
    EXPECT_EQ(platform::GlobalBlocksInUse(), before);
}

// A freed block comes back to the next caller of its size class: below 4 GiB still, and
// zero-filled over the size asked for, flags or not (as a fresh mapping is).
TEST(GlobalHeap, BlocksTakenAgainAreLowAndZeroFilled) {
    for (UINT flags : {UINT(GMEM_FIXED), UINT(GMEM_FIXED | GMEM_ZEROINIT), UINT(GMEM_MOVEABLE)}) {
        for (SIZE_T size : {SIZE_T(72), SIZE_T(1000), SIZE_T(32768)}) {
            std::vector<BYTE*> seen;
            for (int i = 0; i < 200; ++i) {
                HGLOBAL h = GlobalAlloc(flags, size);
                ASSERT_NE(h, nullptr);
                auto* p = static_cast<BYTE*>(GlobalLock(h));
                ASSERT_NE(p, nullptr);
                ASSERT_TRUE(Below4GiB(p, size));
                ASSERT_TRUE(std::all_of(p, p + size, [](BYTE b) { return b == 0; }))
                    << "block of " << size << " bytes, flags " << flags << ", round " << i;
                std::memset(p, 0x5A, size);
                seen.push_back(p);
                GlobalUnlock(h);
                EXPECT_EQ(GlobalFree(h), nullptr);
            }
            // The pool hands the same few blocks out again rather than new memory each time.
            std::sort(seen.begin(), seen.end());
            EXPECT_LE(std::unique(seen.begin(), seen.end()) - seen.begin(), 2) << size;
        }
    }
}

// Handles of pooled blocks: fixed handles are the block's address, moveable ones are not,
// and each finds its block after others of the same class were freed and taken again.
TEST(GlobalHeap, HandlesFindTheirBlocksThroughReuse) {
    HGLOBAL fixed = GlobalAlloc(GMEM_FIXED, 200);
    HGLOBAL moveable = GlobalAlloc(GMEM_MOVEABLE, 200);
    ASSERT_NE(fixed, nullptr);
    ASSERT_NE(moveable, nullptr);
    void* fixedMemory = GlobalLock(fixed);
    EXPECT_EQ(fixedMemory, static_cast<void*>(fixed));
    void* moveableMemory = GlobalLock(moveable);
    EXPECT_NE(moveableMemory, static_cast<void*>(moveable));
    EXPECT_EQ(GlobalHandle(moveableMemory), moveable);
    for (int i = 0; i < 10; ++i) {
        HGLOBAL other = GlobalAlloc(GMEM_MOVEABLE, 200);
        ASSERT_NE(other, nullptr);
        EXPECT_NE(GlobalLock(other), moveableMemory);
        GlobalUnlock(other);
        GlobalFree(other);
    }
    EXPECT_EQ(GlobalHandle(fixedMemory), fixed);
    EXPECT_EQ(GlobalHandle(moveableMemory), moveable);
    EXPECT_EQ(GlobalFlags(moveable), 1u);
    EXPECT_FALSE(GlobalUnlock(moveable));
    EXPECT_EQ(GlobalFree(moveable), nullptr);
    EXPECT_EQ(GlobalFree(fixed), nullptr);
    // Freed handles are no longer known, though their memory went back to the pool.
    SetLastError(0);
    EXPECT_EQ(GlobalSize(moveable), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GlobalHandle(moveableMemory), nullptr);
}

}  // namespace
