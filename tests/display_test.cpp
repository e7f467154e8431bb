// The simulated display adapter: display modes, the screen device context's
// capabilities, the off-screen memory escape, the screen surface and DCI.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "display/hwdesc.h"
#include "platform/display.h"
#include "win/windows.h"

namespace {

constexpr uint32_t kOneMiB = 1048576;
constexpr uint32_t kAsked = 153600;  // what the capture driver asks for: 320 x 240 x 2
constexpr uint32_t kGranted = 155648;  // the same in whole 4 KiB pages

// A machine with 1 MiB of video memory showing 640 x 480 at 16 bits: the screen
// takes 614400 bytes (150 pages), leaving 106 pages of off-screen memory.
class Display : public ::testing::Test {
protected:
    void SetUp() override { UseHardware(kOneMiB, 640, 480, 16, true); }

    static void UseHardware(uint32_t frameBuffer, uint32_t width, uint32_t height, uint32_t depth, bool dci) {
        hw::HardwareDescription d;
        d.frameBufferSize = frameBuffer;
        d.displayWidth = width;
        d.displayHeight = height;
        d.displayDepth = depth;
        d.dciProvider = dci;
        ASSERT_TRUE(hw::SaveHardwareDescription(hw::HardwareDescriptionFile(), d));
        platform::ResetDisplay();
    }
};

struct Reply {
    int result;
    uint32_t size;
    uint32_t offset;
};

int Escape3077(HDC dc, uint32_t param, uint32_t function, std::array<uint32_t, 3>& out) {
    const std::array<uint32_t, 3> in{0, param, function};
    return ExtEscape(dc, platform::kEscapeMemAlloc, 12, reinterpret_cast<LPCSTR>(in.data()), 12,
                     reinterpret_cast<LPSTR>(out.data()));
}

Reply Allocate(uint32_t bytes) {
    HDC dc = GetDC(nullptr);
    std::array<uint32_t, 3> out{0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};  // the adapter must fill it
    const int result = Escape3077(dc, bytes, platform::kMemAllocAllocate, out);
    ReleaseDC(nullptr, dc);
    return {result, out[1], out[2]};
}

int Free(uint32_t offset) {
    HDC dc = GetDC(nullptr);
    std::array<uint32_t, 3> out{};
    const int result = Escape3077(dc, offset, platform::kMemAllocFree, out);
    ReleaseDC(nullptr, dc);
    return result;
}

int QuerySupport(int escape) {
    HDC dc = GetDC(nullptr);
    const int32_t in = escape;
    const int result = ExtEscape(dc, QUERYESCSUPPORT, 4, reinterpret_cast<LPCSTR>(&in), 0, nullptr);
    ReleaseDC(nullptr, dc);
    return result;
}

// ---- display modes and device capabilities ----

TEST_F(Display, StartUpModeComesFromTheHardwareDescription) {
    struct Case {
        uint32_t frameBuffer, width, height, depth;
        platform::DisplayMode expected;
    } cases[] = {
        {kOneMiB, 800, 600, 8, {800, 600, 8}},
        {4194304, 1280, 1024, 24, {1280, 1024, 24}},
        // A start-up mode the video memory cannot hold falls back to 640 x 480 x 8.
        {kOneMiB, 1024, 768, 32, {640, 480, 8}},
        {kOneMiB, 640, 480, 12, {640, 480, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.depth);
        UseHardware(c.frameBuffer, c.width, c.height, c.depth, true);
        EXPECT_EQ(platform::CurrentDisplayMode(), c.expected);
        EXPECT_EQ(platform::FrameBufferSize(), c.frameBuffer);
    }
}

TEST_F(Display, DeviceCapsFollowAModeChange) {
    HDC dc = GetDC(nullptr);  // taken before the changes: a screen DC always shows the current mode
    ASSERT_NE(dc, nullptr);
    std::vector<platform::DisplayMode> told;
    const int listener = platform::AddDisplayModeListener([&](const platform::DisplayMode& m) { told.push_back(m); });
    struct Case {
        uint32_t width, height, depth;
        int numColors, sizePalette;
    } cases[] = {
        {1024, 768, 8, 256, 256},
        {800, 600, 16, -1, 0},
        {512, 512, 24, -1, 0},
        {512, 384, 32, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.depth);
        ASSERT_TRUE(platform::SetDisplayMode(c.width, c.height, c.depth));
        EXPECT_EQ(GetDeviceCaps(dc, HORZRES), static_cast<int>(c.width));
        EXPECT_EQ(GetDeviceCaps(dc, VERTRES), static_cast<int>(c.height));
        EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), static_cast<int>(c.depth));
        EXPECT_EQ(GetDeviceCaps(dc, PLANES), 1);
        EXPECT_EQ(GetDeviceCaps(dc, NUMCOLORS), c.numColors);
        EXPECT_EQ(GetDeviceCaps(dc, SIZEPALETTE), c.sizePalette);
        ASSERT_FALSE(told.empty());
        EXPECT_EQ(told.back(), (platform::DisplayMode{c.width, c.height, c.depth}));
    }
    EXPECT_EQ(told.size(), std::size(cases));
    platform::RemoveDisplayModeListener(listener);
    ASSERT_TRUE(platform::SetDisplayMode(640, 480, 8));
    EXPECT_EQ(told.size(), std::size(cases));
    EXPECT_EQ(ReleaseDC(nullptr, dc), 1);
}

TEST_F(Display, ModeThatDoesNotFitVideoMemoryIsRefused) {
    struct Case {
        uint32_t width, height, depth;
        bool accepted;
    } cases[] = {
        {1024, 768, 16, false},  // 1572864 bytes > 1 MiB
        {1024, 512, 24, false},  // 1572864 bytes
        {1024, 1024, 8, true},   // exactly 1 MiB
        {1024, 1025, 8, false},
        {640, 480, 15, false},   // not a depth the adapter shows
        {0, 480, 8, false},
        {640, 0, 8, false},
        {512, 512, 32, true},    // exactly 1 MiB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.depth);
        ASSERT_TRUE(platform::SetDisplayMode(640, 480, 16));
        EXPECT_EQ(platform::SetDisplayMode(c.width, c.height, c.depth), c.accepted);
        const platform::DisplayMode expected =
            c.accepted ? platform::DisplayMode{c.width, c.height, c.depth} : platform::DisplayMode{640, 480, 16};
        EXPECT_EQ(platform::CurrentDisplayMode(), expected);
    }
}

// ---- the off-screen memory escape ----

TEST_F(Display, QueryEscSupportNamesTheSupportedEscapes) {
    struct Case {
        int escape;
        bool noSupportFault;
        int expected;
    } cases[] = {
        {platform::kEscapeMemAlloc, false, 1},
        {QUERYESCSUPPORT, false, 1},
        {3076, false, 0},
        {3078, false, 0},
        {platform::kEscapeMemAlloc, true, 0},
        {QUERYESCSUPPORT, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.escape << (c.noSupportFault ? " without support" : ""));
        platform::SetDisplayFaults({.noMemAllocSupport = c.noSupportFault});
        EXPECT_EQ(QuerySupport(c.escape), c.expected);
    }
    // Without a 4-byte escape number there is nothing to answer.
    HDC dc = GetDC(nullptr);
    EXPECT_LT(ExtEscape(dc, QUERYESCSUPPORT, 0, nullptr, 0, nullptr), 0);
    // An escape the driver does not know answers 0.
    char buffer[12] = {};
    EXPECT_EQ(ExtEscape(dc, 4242, sizeof buffer, buffer, sizeof buffer, buffer), 0);
    ReleaseDC(nullptr, dc);
}

TEST_F(Display, AllocationGrantsPagesBeyondTheVisibleScreenWhileThereIsRoom) {
    const uint32_t screenBytes = 640 * 480 * 2;
    const Reply first = Allocate(kAsked);
    EXPECT_EQ(first.result, 1);
    EXPECT_EQ(first.size, kGranted);
    EXPECT_EQ(first.offset, screenBytes);
    // A second block while the first is held: granted after it.
    const Reply second = Allocate(kAsked);
    EXPECT_EQ(second.size, kGranted);
    EXPECT_EQ(second.offset, screenBytes + kGranted);
    // 30 pages remain: a third block of 38 pages finds no room.
    const Reply third = Allocate(kAsked);
    EXPECT_EQ(third.size, 0u);
    EXPECT_EQ(third.offset, 0u);
    // Exactly the remaining 30 pages still fit; then nothing does.
    const Reply last = Allocate(30 * 4096);
    EXPECT_EQ(last.size, 30u * 4096);
    EXPECT_EQ(uint64_t{last.offset} + last.size, kOneMiB);
    EXPECT_EQ(Allocate(1).size, 0u);
    EXPECT_EQ(platform::OffscreenBlocks(),
              (std::vector<platform::OffscreenBlock>{{first.offset, kGranted}, {second.offset, kGranted}, {last.offset, 30 * 4096}}));
}

TEST_F(Display, ZeroOrOversizedRequestsGetNoBlock) {
    for (uint32_t bytes : {0u, kOneMiB, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(Allocate(bytes).size, 0u);
    }
    EXPECT_TRUE(platform::OffscreenBlocks().empty());
}

TEST_F(Display, FreeGivesTheBlockBackAndRefusesUnknownOffsets) {
    const Reply first = Allocate(kAsked);
    const Reply second = Allocate(kAsked);
    ASSERT_NE(second.size, 0u);
    EXPECT_EQ(Free(first.offset + 4096), 0);  // inside a block, not its start
    EXPECT_EQ(Free(12345), 0);
    EXPECT_EQ(Free(first.offset), 1);
    EXPECT_EQ(Free(first.offset), 0);  // already given back
    EXPECT_EQ(platform::OffscreenBlocks(), (std::vector<platform::OffscreenBlock>{{second.offset, kGranted}}));
    // The freed room is the first fit for the next block.
    EXPECT_EQ(Allocate(kAsked).offset, first.offset);
}

TEST_F(Display, BlocksOutliveAModeChangeAndNewOnesStartBeyondTheNewScreen) {
    const Reply held = Allocate(kAsked);
    ASSERT_EQ(held.offset, 614400u);
    // 800 x 600 x 16 takes 960000 bytes: the screen now covers the held block,
    // and off-screen memory starts at the next page, 962560.
    ASSERT_TRUE(platform::SetDisplayMode(800, 600, 16));
    EXPECT_EQ(Allocate(kAsked).size, 0u);  // 21 pages left
    const Reply small = Allocate(4096);
    EXPECT_EQ(small.size, 4096u);
    EXPECT_EQ(small.offset, 962560u);
    EXPECT_EQ(Free(held.offset), 1);
}

TEST_F(Display, FaultsRefuseBlocksAndFrees) {
    platform::SetDisplayFaults({.refuseBlocks = true});
    const Reply refused = Allocate(kAsked);
    EXPECT_EQ(refused.size, 0u);
    EXPECT_TRUE(platform::OffscreenBlocks().empty());

    platform::SetDisplayFaults({.refuseFrees = true});
    const Reply held = Allocate(kAsked);
    ASSERT_EQ(held.size, kGranted);
    EXPECT_EQ(Free(held.offset), 0);
    EXPECT_EQ(platform::OffscreenBlocks().size(), 1u);  // a refused free leaves the block held

    platform::SetDisplayFaults({});
    EXPECT_EQ(Free(held.offset), 1);
    EXPECT_TRUE(platform::OffscreenBlocks().empty());
}

TEST_F(Display, MalformedRecordsAndBadDeviceContextsAllocateNothing) {
    HDC dc = GetDC(nullptr);
    const std::array<uint32_t, 3> request{0, kAsked, platform::kMemAllocAllocate};
    std::array<uint32_t, 3> reply{};
    const auto in = reinterpret_cast<LPCSTR>(request.data());
    const auto out = reinterpret_cast<LPSTR>(reply.data());
    EXPECT_LT(ExtEscape(dc, platform::kEscapeMemAlloc, 8, in, 12, out), 0);
    EXPECT_LT(ExtEscape(dc, platform::kEscapeMemAlloc, 12, in, 8, out), 0);
    EXPECT_LT(ExtEscape(dc, platform::kEscapeMemAlloc, 12, in, 12, nullptr), 0);
    const std::array<uint32_t, 3> unknownFunction{0, kAsked, 3};
    EXPECT_EQ(ExtEscape(dc, platform::kEscapeMemAlloc, 12, reinterpret_cast<LPCSTR>(unknownFunction.data()), 12, out), 0);
    ReleaseDC(nullptr, dc);
    platform::ClearDisplayEscapeLog();
    EXPECT_EQ(ExtEscape(dc, platform::kEscapeMemAlloc, 12, in, 12, out), 0);  // released DC
    EXPECT_EQ(ExtEscape(nullptr, platform::kEscapeMemAlloc, 12, in, 12, out), 0);
    EXPECT_TRUE(platform::DisplayEscapeLog().empty());  // never reached the display driver
    EXPECT_TRUE(platform::OffscreenBlocks().empty());
}

TEST_F(Display, EscapeLogRecordsWhatReachedTheDisplayDriver) {
    QuerySupport(platform::kEscapeMemAlloc);
    const Reply block = Allocate(kAsked);
    Free(block.offset);
    Free(block.offset);
    const std::vector<platform::EscapeRecord> log = platform::DisplayEscapeLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].escape, QUERYESCSUPPORT);
    EXPECT_EQ(log[0].param, 3077u);
    EXPECT_EQ(log[0].result, 1);
    EXPECT_EQ(log[1].escape, platform::kEscapeMemAlloc);
    EXPECT_EQ(log[1].function, platform::kMemAllocAllocate);
    EXPECT_EQ(log[1].param, kAsked);
    EXPECT_EQ(log[2].function, platform::kMemAllocFree);
    EXPECT_EQ(log[2].param, block.offset);
    EXPECT_EQ(log[2].result, 1);
    EXPECT_EQ(log[3].result, 0);
    EXPECT_EQ(platform::DisplayEscapeCount(platform::kEscapeMemAlloc), 3u);
    EXPECT_EQ(platform::DisplayEscapeCount(platform::kEscapeMemAlloc, platform::kMemAllocFree), 2u);
    EXPECT_EQ(platform::DisplayEscapeCount(QUERYESCSUPPORT), 1u);
    platform::ClearDisplayEscapeLog();
    EXPECT_EQ(platform::DisplayEscapeCount(platform::kEscapeMemAlloc), 0u);
}

// ---- the screen surface ----

TEST_F(Display, PatBltStoresTheBrushColourInEachPixelLayout) {
    const COLORREF colour = RGB(0x12, 0x34, 0x56);
    struct Case {
        uint32_t depth;
        std::vector<uint8_t> pixel;  // bytes in video memory
        COLORREF shown;              // what the screen shows
    } cases[] = {
        {8, {0x05}, RGB(0x00, 0x24, 0x55)},           // 3-3-2
        {16, {0xAA, 0x11}, RGB(0x10, 0x34, 0x52)},    // 5-6-5
        {24, {0x56, 0x34, 0x12}, colour},
        {32, {0x56, 0x34, 0x12, 0x00}, colour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        ASSERT_TRUE(platform::SetDisplayMode(320, 200, c.depth));
        HDC dc = GetDC(nullptr);
        HBRUSH brush = CreateSolidBrush(colour);
        HGDIOBJ old = SelectObject(dc, brush);
        ASSERT_TRUE(PatBlt(dc, 10, 20, 5, 3, PATCOPY));
        const uint32_t bpp = c.depth / 8;
        std::vector<uint8_t> bytes(bpp);
        ASSERT_TRUE(platform::ReadVideoMemory((20 * 320 + 10) * bpp, bytes.data(), bpp));
        EXPECT_EQ(bytes, c.pixel);
        EXPECT_EQ(platform::ScreenPixel(10, 20), c.shown);
        EXPECT_EQ(platform::ScreenPixel(14, 22), c.shown);
        EXPECT_EQ(platform::ScreenPixel(15, 22), RGB(0, 0, 0));  // right and bottom edges are exclusive
        EXPECT_EQ(platform::ScreenPixel(14, 23), RGB(0, 0, 0));
        EXPECT_EQ(platform::ScreenPixel(9, 20), RGB(0, 0, 0));
        SelectObject(dc, old);
        EXPECT_TRUE(DeleteObject(brush));
        ReleaseDC(nullptr, dc);
    }
}

TEST_F(Display, PatBltRasterOperationsAndClipping) {
    ASSERT_TRUE(platform::SetDisplayMode(64, 48, 32));  // clears the screen to black
    HDC dc = GetDC(nullptr);
    // A new DC paints with the white stock brush.
    ASSERT_TRUE(PatBlt(dc, 0, 0, 2, 2, PATCOPY));
    EXPECT_EQ(platform::ScreenPixel(1, 1), RGB(255, 255, 255));

    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    SelectObject(dc, red);
    // Reaching past every edge: only the screen is painted, nothing beyond it.
    ASSERT_TRUE(PatBlt(dc, -10, 40, 100, 100, PATCOPY));
    EXPECT_EQ(platform::ScreenPixel(0, 47), RGB(255, 0, 0));
    EXPECT_EQ(platform::ScreenPixel(63, 40), RGB(255, 0, 0));
    EXPECT_EQ(platform::ScreenPixel(63, 39), RGB(0, 0, 0));
    std::array<uint8_t, 16> past{};
    ASSERT_TRUE(platform::ReadVideoMemory(64 * 48 * 4, past.data(), past.size()));
    EXPECT_EQ(past, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(platform::ScreenPixel(64, 0), CLR_INVALID);

    // A negative width reaches to the left of x.
    ASSERT_TRUE(PatBlt(dc, 30, 10, -4, 1, PATCOPY));
    EXPECT_EQ(platform::ScreenPixel(26, 10), RGB(255, 0, 0));
    EXPECT_EQ(platform::ScreenPixel(29, 10), RGB(255, 0, 0));
    EXPECT_EQ(platform::ScreenPixel(30, 10), RGB(0, 0, 0));

    struct Case {
        DWORD rop;
        COLORREF before, after;
    } cases[] = {
        {PATINVERT, RGB(0, 0, 0), RGB(255, 0, 0)},
        {DSTINVERT, RGB(255, 0, 0), RGB(0, 255, 255)},
        {PATINVERT, RGB(0, 255, 255), RGB(255, 255, 255)},
        {BLACKNESS, RGB(255, 255, 255), RGB(0, 0, 0)},
        {WHITENESS, RGB(0, 0, 0), RGB(255, 255, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rop);
        EXPECT_EQ(platform::ScreenPixel(5, 5), c.before);
        ASSERT_TRUE(PatBlt(dc, 5, 5, 1, 1, c.rop));
        EXPECT_EQ(platform::ScreenPixel(5, 5), c.after);
    }
    EXPECT_FALSE(PatBlt(dc, 0, 0, 1, 1, 0x00CC0020));  // a source copy needs a source
    EXPECT_FALSE(DeleteObject(red));  // still selected
    ReleaseDC(nullptr, dc);
    EXPECT_FALSE(PatBlt(dc, 0, 0, 1, 1, PATCOPY));
    EXPECT_TRUE(DeleteObject(red));  // the released DC no longer holds it
}

// The screen as RGB (and the composed screen) is made again after every kind of change
// of the screen's bytes, and agrees with ScreenPixel in every depth; writes into
// off-screen memory leave it as it was. Where the key colour shows is looked for again
// when the key is painted over or painted elsewhere.
TEST_F(Display, TheScreenAsRgbFollowsEveryChange) {
    auto at = [](const std::vector<uint8_t>& rgb, int x, int y) {
        const size_t i = (static_cast<size_t>(y) * platform::CurrentDisplayMode().width + static_cast<size_t>(x)) * 3;
        return RGB(rgb[i], rgb[i + 1], rgb[i + 2]);
    };
    auto paint = [](COLORREF colour, int x, int y, int w, int h) {
        HDC dc = GetDC(nullptr);
        HBRUSH brush = CreateSolidBrush(colour);
        HGDIOBJ old = SelectObject(dc, brush);
        EXPECT_TRUE(PatBlt(dc, x, y, w, h, PATCOPY));
        SelectObject(dc, old);
        DeleteObject(brush);
        ReleaseDC(nullptr, dc);
    };
    for (uint32_t depth : {8u, 16u, 24u, 32u}) {
        SCOPED_TRACE(depth);
        ASSERT_TRUE(platform::SetDisplayMode(64, 40, depth));
        const uint32_t bpp = depth / 8;
        paint(RGB(200, 100, 50), 0, 0, 64, 40);
        EXPECT_EQ(at(platform::ScreenRgb(), 3, 3), platform::ScreenPixel(3, 3));
        paint(RGB(10, 250, 130), 2, 2, 3, 3);
        std::vector<uint8_t> pattern(64 * bpp);
        for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 37 + 11);
        ASSERT_TRUE(platform::WriteVideoMemory(10 * 64 * bpp, pattern.data(), pattern.size()));  // row 10
        const std::vector<uint8_t> rgb = platform::ScreenRgb();
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 64; ++x) ASSERT_EQ(at(rgb, x, y), platform::ScreenPixel(x, y)) << x << "," << y;
        EXPECT_NE(at(rgb, 3, 3), at(rgb, 6, 6));
        // Off the screen: nothing it shows changes.
        ASSERT_TRUE(platform::WriteVideoMemory(64 * 40 * bpp + 100, pattern.data(), pattern.size()));
        EXPECT_EQ(platform::ScreenRgb(), rgb);
        ASSERT_TRUE(platform::SetDisplayMode(64, 40, depth));  // cleared to black
        EXPECT_EQ(at(platform::ScreenRgb(), 3, 3), RGB(0, 0, 0));
    }

    // The overlay: a picture of one colour, shown where the key is.
    ASSERT_TRUE(platform::SetDisplayMode(64, 40, 16));
    const COLORREF key = RGB(255, 0, 255);
    std::vector<uint8_t> picture(8 * 8 * 2);
    for (size_t i = 0; i < picture.size(); i += 2) picture[i + 1] = 0xF8;  // red in RGB 5-6-5
    const uint32_t offset = platform::FrameBufferSize() - static_cast<uint32_t>(picture.size());
    ASSERT_TRUE(platform::WriteVideoMemory(offset, picture.data(), picture.size()));
    platform::OverlaySetup setup;
    setup.on = true;
    setup.offset = offset;
    setup.width = 8;
    setup.height = 8;
    setup.destination = {10, 10, 30, 30};
    setup.key = key;
    platform::SetOverlay(setup);
    paint(key, 10, 10, 10, 10);
    EXPECT_EQ(at(platform::ComposedScreenRgb(), 12, 12), RGB(255, 0, 0));
    EXPECT_EQ(at(platform::ComposedScreenRgb(), 22, 22), RGB(0, 0, 0));
    paint(RGB(0, 0, 255), 12, 12, 2, 2);  // over the key
    paint(key, 22, 22, 2, 2);             // elsewhere inside the rectangle
    paint(key, 35, 35, 2, 2);             // outside it
    const std::vector<uint8_t> composed = platform::ComposedScreenRgb();
    EXPECT_EQ(at(composed, 12, 12), RGB(0, 0, 255));
    EXPECT_EQ(at(composed, 15, 15), RGB(255, 0, 0));
    EXPECT_EQ(at(composed, 22, 22), RGB(255, 0, 0));
    EXPECT_EQ(at(composed, 35, 35), key);
    platform::SetOverlay({});
}

// ---- DCI provider ----

TEST_F(Display, DciProviderOpensADisplayContextAndCountsHolds) {
    HDC first = DCIOpenProvider();
    HDC second = DCIOpenProvider();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(platform::DciProviderOpenCount(), 2u);
    EXPECT_EQ(GetDeviceCaps(first, HORZRES), 640);
    EXPECT_EQ(ReleaseDC(nullptr, first), 0);  // not a DC from GetDC
    DCICloseProvider(first);
    EXPECT_EQ(platform::DciProviderOpenCount(), 1u);
    DCICloseProvider(first);  // closing twice changes nothing
    EXPECT_EQ(platform::DciProviderOpenCount(), 1u);
    EXPECT_EQ(GetDeviceCaps(first, HORZRES), 0);
    DCICloseProvider(second);
    EXPECT_EQ(platform::DciProviderOpenCount(), 0u);
}

TEST_F(Display, NoDciProviderGivesNull) {
    UseHardware(kOneMiB, 640, 480, 16, false);
    EXPECT_FALSE(platform::DciProviderPresent());
    EXPECT_EQ(DCIOpenProvider(), nullptr);
    platform::SetDciProviderPresent(true);
    HDC dc = DCIOpenProvider();
    EXPECT_NE(dc, nullptr);
    platform::SetDciProviderPresent(false);
    EXPECT_EQ(DCIOpenProvider(), nullptr);
    EXPECT_EQ(platform::DciProviderOpenCount(), 1u);  // the earlier open is still held
    DCICloseProvider(dc);
    EXPECT_EQ(platform::DciProviderOpenCount(), 0u);
}

}  // namespace
