// The off-screen block that the display driver hands out for the capture unit:
// what the library sends through escape 3077, what it keeps, and its warnings.
#include <gtest/gtest.h>

#include "display/display.h"
#include "display/display_control.h"
#include "platform/frontend.h"
#include "support/machine_support.h"
#include "win/windows.h"

namespace {

using platform::kEscapeMemAlloc;
using platform::kMemAllocAllocate;
using platform::kMemAllocFree;

class Offscreen : public ::testing::Test {
protected:
    void SetUp() override {
        vctest::ProvisionOptions options;
        options.installKernelDriver = false;
        options.registerDriver = false;
        vctest::ProvisionTestMachine(options);
        platform::SetMessageBoxEcho(false);
        platform::ResetDisplay();
        platform::ClearMessageBoxLog();
        dwIPAddrOffset = 0;
        dwIPMemSize = 0;
    }

    static void Faults(bool noSupport, bool refuseBlocks, bool refuseFrees) {
        platform::DisplayFaults faults;
        faults.noMemAllocSupport = noSupport;
        faults.refuseBlocks = refuseBlocks;
        faults.refuseFrees = refuseFrees;
        platform::SetDisplayFaults(faults);
    }

    static void ExpectOneWarning(const char16_t* text) {
        const auto boxes = platform::MessageBoxLog();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, text);
        EXPECT_TRUE(boxes[0].defaultCaption);
        EXPECT_EQ(boxes[0].flags, UINT(MB_OK | MB_ICONEXCLAMATION));
        EXPECT_EQ(boxes[0].owner, nullptr);
    }
};

TEST_F(Offscreen, AllocationAsksForSupportThenForTheBlock) {
    ASSERT_TRUE(AllocOffscreenBuffer());

    const auto escapes = platform::DisplayEscapeLog();
    ASSERT_EQ(escapes.size(), 2u);
    EXPECT_EQ(escapes[0].escape, QUERYESCSUPPORT);
    EXPECT_EQ(escapes[0].param, uint32_t(kEscapeMemAlloc));
    EXPECT_EQ(escapes[1].escape, kEscapeMemAlloc);
    EXPECT_EQ(escapes[1].function, kMemAllocAllocate);
    EXPECT_EQ(escapes[1].param, 153600u);

    // The block as the display driver granted it, its size taken unchanged.
    const auto blocks = platform::OffscreenBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(dwIPAddrOffset, blocks[0].offset);
    EXPECT_EQ(dwIPMemSize, blocks[0].size);
    EXPECT_TRUE(platform::MessageBoxLog().empty());
}

TEST_F(Offscreen, UnreportedEscapeIsTriedAnywayAfterTheWarning) {
    Faults(/*noSupport=*/true, false, false);
    ASSERT_TRUE(AllocOffscreenBuffer());
    ExpectOneWarning(u"Couldn't Query Escape-MemAlloc !");
    const auto blocks = platform::OffscreenBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(dwIPAddrOffset, blocks[0].offset);
    EXPECT_EQ(dwIPMemSize, blocks[0].size);
}

// Mend: a display driver that knows nothing of escape 3077 (another maker's graphics
// controller) gets no warning; the caller is told the escape is unknown. One that knows
// it without reporting it still warns, whether it grants a block or not.
TEST_F(Offscreen, UnknownEscapeIsToldApartFromAnUnreportedOne) {
    struct Case {
        const char* name;
        platform::DisplayFaults faults;
        bool granted;
        bool unknown;
        bool warned;
    };
    const Case cases[] = {
        {"unknown escape", {.noMemAllocEscape = true}, false, true, false},
        {"unreported, refused", {.noMemAllocSupport = true, .refuseBlocks = true}, false, false, true},
        {"unreported, granted", {.noMemAllocSupport = true}, true, false, true},
        {"reported, refused", {.refuseBlocks = true}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ResetDisplay();
        platform::ClearMessageBoxLog();
        platform::SetDisplayFaults(c.faults);
        dwIPAddrOffset = 0x123000;
        dwIPMemSize = 0;
        BOOL fUnknown = !c.unknown;
        EXPECT_EQ(AllocOffscreenBuffer(&fUnknown) != FALSE, c.granted);
        EXPECT_EQ(fUnknown != FALSE, c.unknown);
        if (c.warned) {
            ExpectOneWarning(u"Couldn't Query Escape-MemAlloc !");
        } else {
            EXPECT_TRUE(platform::MessageBoxLog().empty());
        }
        EXPECT_EQ(platform::OffscreenBlocks().size(), c.granted ? 1u : 0u);
        if (!c.granted) {
            EXPECT_EQ(dwIPAddrOffset, 0x123000u);
        }
    }
}

TEST_F(Offscreen, RefusedAllocationKeepsTheGlobals) {
    dwIPAddrOffset = 0x123000;
    dwIPMemSize = 4096;
    Faults(false, /*refuseBlocks=*/true, false);
    EXPECT_FALSE(AllocOffscreenBuffer());
    EXPECT_EQ(dwIPAddrOffset, 0x123000u);
    EXPECT_EQ(dwIPMemSize, 4096u);
    EXPECT_TRUE(platform::MessageBoxLog().empty());
}

TEST_F(Offscreen, FreeGivesTheBlockBackOnce) {
    // Nothing held: nothing sent.
    FreeOffscreenBuffer();
    EXPECT_TRUE(platform::DisplayEscapeLog().empty());

    ASSERT_TRUE(AllocOffscreenBuffer());
    const DWORD offset = dwIPAddrOffset;
    platform::ClearDisplayEscapeLog();
    FreeOffscreenBuffer();
    FreeOffscreenBuffer();

    // One free, naming the block by its offset, with no support query first.
    const auto escapes = platform::DisplayEscapeLog();
    ASSERT_EQ(escapes.size(), 1u);
    EXPECT_EQ(escapes[0].escape, kEscapeMemAlloc);
    EXPECT_EQ(escapes[0].function, kMemAllocFree);
    EXPECT_EQ(escapes[0].param, offset);
    EXPECT_TRUE(platform::OffscreenBlocks().empty());
    EXPECT_EQ(dwIPMemSize, 0u);
    EXPECT_EQ(dwIPAddrOffset, offset);
    EXPECT_TRUE(platform::MessageBoxLog().empty());
}

TEST_F(Offscreen, RefusedFreeWarnsAndCountsAsReturned) {
    ASSERT_TRUE(AllocOffscreenBuffer());
    const DWORD offset = dwIPAddrOffset;
    Faults(false, false, /*refuseFrees=*/true);
    platform::ClearDisplayEscapeLog();

    FreeOffscreenBuffer();
    ExpectOneWarning(u"Free Memory Failed !");
    EXPECT_EQ(dwIPMemSize, 0u);
    EXPECT_EQ(dwIPAddrOffset, offset);

    // Held by the display driver still, but the library asks no more.
    FreeOffscreenBuffer();
    EXPECT_EQ(platform::DisplayEscapeCount(kEscapeMemAlloc, kMemAllocFree), 1u);
    EXPECT_EQ(platform::OffscreenBlocks().size(), 1u);
}

}  // namespace
