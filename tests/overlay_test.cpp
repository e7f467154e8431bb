// The overlay update (DVM_UPDATE on the external-out channel): display-mode changes
// and the off-screen block, the window watch, and the key-colour fill.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "display/display_control.h"
#include "frontends/png/png_file.h"
#include "media_files.h"
#include "platform/gdi.h"
#include "platform/frontend.h"
#include "platform/machine.h"
#include "support/channel_fixture.h"
#include "support/machine_support.h"

namespace {

constexpr COLORREF kMagenta = RGB(255, 0, 255);
constexpr const char16_t* kCaption = u"Corvane Capture Driver";
constexpr const char16_t* kNotSupported =
    u"Video Function Not Supported in this Mode ! \n Please Change to Another Mode";
constexpr const char16_t* kOutOfMemory = u"   Out of Memory in this Mode ! \nPlease Change to Another Mode";
constexpr const char16_t* kNoBrush = u"Couldn't Create Solid Brush !";
constexpr const char16_t* kNoSelect = u"Couldn't Select Brush Object !";
constexpr const char16_t* kNoPatBlt = u"Couldn't Pat Blt !";

LRESULT CALLBACK PlainProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

// The machine starts at 640 x 480 in 16 bits; channels in and external out are open and
// the board holds a block. Windows are plain top-level windows (no frame).
class Overlay : public vctest::ChannelFixture {
protected:
    void Start(uint32_t frameBuffer = 4194304) {
        vctest::ProvisionOptions options;
        options.hardware.frameBufferSize = frameBuffer;
        options.hardware.displayWidth = 640;
        options.hardware.displayHeight = 480;
        options.hardware.displayDepth = 16;
        StartMachine(options);
        platform::SetMessageBoxEcho(false);
        in_ = Open(VIDEO_IN);
        out_ = Open(VIDEO_EXTERNALOUT);
        ASSERT_NE(in_, nullptr);
        ASSERT_NE(out_, nullptr);
        WNDCLASSW wc{};
        wc.lpfnWndProc = PlainProc;
        wc.lpszClassName = u"OverlayTest";
        ASSERT_NE(RegisterClassW(&wc), 0);
        Forget();
    }
    static HWND NewWindow(int x, int y, int w, int h) {
        return CreateWindowExW(0, u"OverlayTest", u"", WS_VISIBLE, x, y, w, h, nullptr, nullptr, nullptr, nullptr);
    }
    LRESULT Update(HWND hWnd, HDC hDC = nullptr) {
        return SendDriverMessage(out_, DVM_UPDATE, reinterpret_cast<LPARAM>(hWnd), reinterpret_cast<LPARAM>(hDC));
    }
    // Forgets what happened so far: logs cleared, the screen black.
    void Forget() {
        kernel->ClearLog();
        platform::ClearDisplayEscapeLog();
        platform::ClearMessageBoxLog();
        HDC screen = GetDC(nullptr);
        PatBlt(screen, 0, 0, 4096, 4096, BLACKNESS);
        ReleaseDC(nullptr, screen);
    }
    static bool Painted(HWND hWnd) {
        RECT r;
        GetWindowRect(hWnd, &r);
        return platform::ScreenPixel(r.left, r.top) == kMagenta && platform::ScreenPixel(r.right - 1, r.bottom - 1) == kMagenta;
    }
    static std::vector<std::vector<uint32_t>> AllocMemsSent() {
        std::vector<std::vector<uint32_t>> sent;
        for (const auto& r : vctest::KernelLog()) {
            if (r.code != ZELCAP_IOCTL_SET_ALLOC_MEM) continue;
            std::vector<uint32_t> words(r.input.size() / 4);
            std::memcpy(words.data(), r.input.data(), words.size() * 4);
            sent.push_back(words);
        }
        return sent;
    }
    static std::vector<std::u16string> Texts() {
        std::vector<std::u16string> texts;
        for (const auto& box : platform::MessageBoxLog()) texts.push_back(box.text);
        return texts;
    }

    HDRVR in_ = nullptr;
    HDRVR out_ = nullptr;
};

// ---- display-mode changes ----

struct ModeCase {
    const char* name;
    uint32_t frameBuffer;
    platform::DisplayMode mode;  // the mode before the second update; 640 x 480 x 16 is no change
    bool refuseBlocks;
    std::vector<const char16_t*> messages;  // owned by the overlay window, with the driver's caption
    bool painted;
};

class ModeChange : public Overlay, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeChange, MovesTheBlockTellsTheKernelAndPaintsOnlyWhenTheModeAllows) {
    const ModeCase& c = GetParam();
    Start(c.frameBuffer);
    HWND window = NewWindow(100, 80, 160, 120);
    ASSERT_EQ(Update(window), 0);  // the first update, which always paints
    Forget();
    const platform::DisplayMode before = platform::CurrentDisplayMode();
    const uint32_t oldOffset = platform::OffscreenBlocks().at(0).offset;
    ASSERT_TRUE(platform::SetDisplayMode(c.mode.width, c.mode.height, c.mode.depth));
    platform::DisplayFaults faults;
    faults.refuseBlocks = c.refuseBlocks;
    platform::SetDisplayFaults(faults);

    EXPECT_EQ(Update(window), 0);

    const bool changed = !(c.mode == before);
    EXPECT_EQ(platform::DisplayEscapeCount(platform::kEscapeMemAlloc, platform::kMemAllocFree), changed ? 1u : 0u);
    EXPECT_EQ(platform::DisplayEscapeCount(platform::kEscapeMemAlloc, platform::kMemAllocAllocate), changed ? 1u : 0u);
    const auto sent = AllocMemsSent();
    if (!changed) {
        EXPECT_TRUE(sent.empty());
    } else {
        ASSERT_EQ(sent.size(), 1u);
        const auto blocks = platform::OffscreenBlocks();
        const uint32_t size = blocks.empty() ? 0 : blocks.at(0).size;
        const uint32_t offset = blocks.empty() ? oldOffset : blocks.at(0).offset;  // a failed move keeps the old offset
        EXPECT_EQ(sent[0], (std::vector<uint32_t>{24, offset, size, c.mode.width, c.mode.height, c.mode.depth}));
        EXPECT_EQ(size == 0, c.refuseBlocks || c.frameBuffer < 4194304);
    }
    const auto boxes = platform::MessageBoxLog();
    ASSERT_EQ(boxes.size(), c.messages.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(boxes[i].text, c.messages[i]);
        EXPECT_EQ(boxes[i].owner, window);
        EXPECT_EQ(boxes[i].caption, kCaption);
        EXPECT_EQ(boxes[i].flags, MB_OK | MB_ICONEXCLAMATION);
    }
    EXPECT_EQ(Painted(window), c.painted);
}

// 1280 x 1024 x 16 takes 2621440 bytes: 2686976 bytes of video memory leave no room for a block.
INSTANTIATE_TEST_SUITE_P(
    Overlay, ModeChange,
    ::testing::Values(ModeCase{"Unchanged", 4194304, {640, 480, 16}, false, {}, true},
                      ModeCase{"DepthOnly16To24", 4194304, {640, 480, 24}, false, {}, true},
                      ModeCase{"LargerScreen", 4194304, {800, 600, 16}, false, {}, true},
                      ModeCase{"Width1280", 4194304, {1280, 1024, 16}, false, {kNotSupported}, false},
                      ModeCase{"Width1280NoRoom", 2686976, {1280, 1024, 16}, false, {kNotSupported, kOutOfMemory}, false},
                      ModeCase{"NoBlockGranted", 4194304, {800, 600, 16}, true, {kOutOfMemory}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the first update and the window watch ----

TEST_F(Overlay, FirstUpdatePaintsWithoutABlockTheSecondDoesNot) {
    Start();
    platform::DisplayFaults faults;
    faults.refuseBlocks = true;
    platform::SetDisplayFaults(faults);
    ASSERT_TRUE(platform::SetDisplayMode(800, 600, 16));
    HWND window = NewWindow(10, 20, 64, 48);
    EXPECT_EQ(Update(window), 0);
    EXPECT_EQ(Texts(), std::vector<std::u16string>{kOutOfMemory});
    EXPECT_TRUE(Painted(window));
    Forget();
    EXPECT_EQ(Update(window), 0);
    EXPECT_TRUE(Texts().empty());  // no mode change, no message
    EXPECT_FALSE(Painted(window));
}

TEST_F(Overlay, OnlyTheFirstWindowIsWatchedAndADestroyedWatchIsClosed) {
    Start();
    HWND first = NewWindow(0, 0, 32, 32);
    EXPECT_EQ(Update(first), 0);
    EXPECT_EQ(platform::WindowWatchCount(), 1u);
    // A move tells the watch; the driver ignores it.
    ASSERT_TRUE(MoveWindow(first, 40, 40, 32, 32, TRUE));
    EXPECT_EQ(platform::WindowWatchCount(), 1u);
    ASSERT_TRUE(DestroyWindow(first));
    EXPECT_EQ(platform::WindowWatchCount(), 0u);

    HWND second = NewWindow(200, 100, 50, 40);
    Forget();
    EXPECT_EQ(Update(second), 0);
    EXPECT_TRUE(Painted(second));
    EXPECT_EQ(platform::WindowWatchCount(), 0u);  // painted, not watched
}

// Mend: a window watch never outlives the board. An update with a window, then every
// channel closed (the board released and the library unloaded), then the window destroyed:
// DestroyWindow told a watch whose procedure lay in the unloaded library (SIGSEGV). The
// watch is now closed with the board, and the next board's first update watches anew.
TEST_F(Overlay, TheWindowWatchIsClosedWithTheBoardAndTheNextBoardWatchesAnew) {
    Start();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HWND window = NewWindow(0, 0, 32, 32);
        EXPECT_EQ(Update(window), 0);
        EXPECT_EQ(platform::WindowWatchCount(), 1u);
        CloseDriver(out_, 0, 0);
        CloseDriver(in_, 0, 0);
        out_ = in_ = nullptr;
        EXPECT_EQ(platform::WindowWatchCount(), 0u) << "closed with the board";
        ASSERT_TRUE(DestroyWindow(window));  // the watch's procedure would be gone with the library
        in_ = vctest::OpenChannel(VIDEO_IN);
        out_ = vctest::OpenChannel(VIDEO_EXTERNALOUT);
        ASSERT_NE(out_, nullptr);
    }
}

TEST_F(Overlay, TheDeviceContextGivenIsNeverDrawnInto) {
    Start();
    HWND overlay = NewWindow(300, 200, 80, 60);
    HWND other = NewWindow(10, 10, 80, 60);
    HDC otherDc = GetDC(other);
    EXPECT_EQ(Update(overlay, otherDc), 0);
    EXPECT_TRUE(Painted(overlay));
    EXPECT_EQ(platform::ScreenPixel(20, 20), RGB(0, 0, 0));
    // A value that names no device context is not touched either.
    EXPECT_EQ(Update(overlay, reinterpret_cast<HDC>(uintptr_t{0xDEAD0000})), 0);
    ReleaseDC(other, otherDc);
    EXPECT_EQ(platform::GdiDeviceContextCount(), 0u);
    EXPECT_EQ(platform::GdiBrushCount(), 0u);
}

TEST_F(Overlay, PaintingIsClippedToTheVisiblePartOfTheWindow) {
    Start();
    HWND overlay = NewWindow(100, 100, 100, 100);
    NewWindow(150, 150, 100, 100);  // created later: lies on top of the overlay's lower right quarter
    EXPECT_EQ(Update(overlay), 0);
    EXPECT_EQ(platform::ScreenPixel(120, 120), kMagenta);
    EXPECT_EQ(platform::ScreenPixel(199, 120), kMagenta);
    EXPECT_EQ(platform::ScreenPixel(160, 160), RGB(0, 0, 0));
    EXPECT_EQ(platform::ScreenPixel(99, 120), RGB(0, 0, 0));
    EXPECT_EQ(platform::ScreenPixel(200, 120), RGB(0, 0, 0));
}

// ---- GDI failures ----

TEST_F(Overlay, EachGdiFailureIsToldAndTheUpdateStillAnswersZero) {
    Start();
    HWND window = NewWindow(50, 50, 40, 30);
    ASSERT_EQ(Update(window), 0);
    struct Case {
        const char* name;
        platform::GdiFaults faults;
        std::vector<std::u16string> messages;
        bool painted;
    } cases[] = {
        // Without a brush nothing is selected and the fill uses the context's own brush.
        {"brush", {0, -1, -1, false}, {kNoBrush, kNoSelect, kNoSelect}, false},
        {"select in, null", {-1, 0, -1, false}, {kNoSelect, kNoSelect}, false},
        {"select in, HGDI_ERROR", {-1, 0, -1, true}, {kNoSelect, kNoSelect}, false},
        {"select back", {-1, 1, -1, false}, {kNoSelect}, true},
        {"fill", {-1, -1, 0, false}, {kNoPatBlt}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Forget();
        platform::SetGdiFaults(c.faults);
        EXPECT_EQ(Update(window), 0);
        platform::SetGdiFaults({});
        EXPECT_EQ(Texts(), c.messages);
        for (const auto& box : platform::MessageBoxLog()) {
            EXPECT_EQ(box.owner, nullptr);
            EXPECT_TRUE(box.defaultCaption);
            EXPECT_EQ(box.flags, MB_OK | MB_ICONEXCLAMATION);
        }
        EXPECT_EQ(Painted(window), c.painted);
        // Whatever failed, the device contexts and the brush are given back.
        EXPECT_EQ(platform::GdiDeviceContextCount(), 0u);
        EXPECT_EQ(platform::GdiBrushCount(), 0u);
    }
}

TEST_F(Overlay, UpdateOnAnotherChannelIsRefused) {
    Start();
    HWND window = NewWindow(0, 0, 10, 10);
    EXPECT_EQ(SendDriverMessage(in_, DVM_UPDATE, reinterpret_cast<LPARAM>(window), 0), DV_ERR_NOTSUPPORTED);
    EXPECT_EQ(platform::WindowWatchCount(), 0u);
    EXPECT_FALSE(Painted(window));
}

// ---- the overlay engine ----

// The colour the overlay shows at a screen pixel: the picture's pixel that the
// destination maps to, read back from the capture unit's block.
COLORREF VideoAt(const platform::OverlaySetup& o, RECT source, int x, int y) {
    const int64_t sx = source.left + (x - o.destination.left) * (source.right - source.left) /
                                         (o.destination.right - o.destination.left);
    const int64_t sy = source.top + (y - o.destination.top) * (source.bottom - source.top) /
                                        (o.destination.bottom - o.destination.top);
    uint8_t p[2];
    EXPECT_TRUE(platform::ReadVideoMemory(o.offset + static_cast<uint32_t>((sy * o.width + sx) * 2), p, 2));
    const uint32_t v = p[0] | (uint32_t{p[1]} << 8);
    const uint32_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
    return RGB((r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2));
}

COLORREF At(const std::vector<uint8_t>& rgb, int x, int y) {
    const size_t at = (static_cast<size_t>(y) * platform::CurrentDisplayMode().width + static_cast<size_t>(x)) * 3;
    return RGB(rgb[at], rgb[at + 1], rgb[at + 2]);
}

TEST_F(Overlay, VideoShowsOnlyWhereTheKeyColourIsVisibleInsideTheOverlayRectangle) {
    Start();
    HWND overlay = NewWindow(100, 100, 160, 120);
    NewWindow(180, 160, 200, 200);  // on top of the overlay's lower right quarter
    RECT area{100, 100, 260, 220};
    ASSERT_EQ(SendDriverMessage(out_, DVM_DST_RECT, reinterpret_cast<LPARAM>(&area), VIDEO_CONFIGURE_SET), DV_ERR_OK);
    // Magenta outside the overlay rectangle is not keyed.
    HDC screen = GetDC(nullptr);
    HBRUSH magenta = CreateSolidBrush(kMagenta);
    HGDIOBJ old = SelectObject(screen, magenta);
    PatBlt(screen, 400, 300, 20, 20, PATCOPY);
    SelectObject(screen, old);
    DeleteObject(magenta);
    ReleaseDC(nullptr, screen);
    kernel->SetManualClock(1);  // the picture holds still while it is compared
    VIDEO_STREAM_INIT_PARMS init{};
    ASSERT_EQ(SendDriverMessage(out_, DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&init), sizeof init), DV_ERR_OK);
    ASSERT_EQ(Update(overlay), 0);

    const platform::OverlaySetup o = platform::CurrentOverlay();
    ASSERT_TRUE(o.on);
    EXPECT_EQ(o.offset, platform::OffscreenBlocks().at(0).offset);
    const std::vector<uint8_t> screenRgb = platform::ScreenRgb();
    struct Case {
        RECT source;  // the overlay offset; empty: the whole picture
    } cases[] = {{{0, 0, 0, 0}}, {{160, 120, 320, 240}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.left);
        if (c.source.right != 0) {
            RECT source = c.source;
            ASSERT_EQ(SendDriverMessage(out_, DVM_SRC_RECT, reinterpret_cast<LPARAM>(&source), VIDEO_CONFIGURE_SET),
                      DV_ERR_OK);
        }
        const RECT source = c.source.right != 0 ? c.source : RECT{0, 0, 320, 240};
        const std::vector<uint8_t> composed = platform::ComposedScreenRgb();
        size_t video = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                const bool visibleKey = x >= 100 && x < 260 && y >= 100 && y < 220 && !(x >= 180 && y >= 160);
                if (visibleKey) {
                    ASSERT_EQ(At(composed, x, y), VideoAt(platform::CurrentOverlay(), source, x, y)) << x << "," << y;
                    ++video;
                } else {
                    ASSERT_EQ(At(composed, x, y), At(screenRgb, x, y)) << x << "," << y;
                }
            }
        EXPECT_EQ(video, 160u * 120u - 80u * 60u);
    }
    // The picture is not all one colour: the test pattern, not a fill.
    const std::vector<uint8_t> composed = platform::ComposedScreenRgb();
    EXPECT_NE(At(composed, 101, 101), At(composed, 179, 101));

    ASSERT_EQ(SendDriverMessage(out_, DVM_STREAM_FINI, 0, 0), DV_ERR_OK);
    EXPECT_FALSE(platform::CurrentOverlay().on);
    EXPECT_EQ(platform::ComposedScreenRgb(), platform::ScreenRgb());
}

// The screen as the overlay engine composes it goes through the project's PNG writer and
// reads back pixel for pixel, video included.
TEST_F(Overlay, TheScreenIsSavedAsAPng) {
    Start();
    const auto file = std::filesystem::temp_directory_path() / ("overlay_screen_" + std::to_string(getpid()) + ".png");
    const platform::DisplayMode mode = platform::CurrentDisplayMode();
    const std::vector<uint8_t> composed = platform::ComposedScreenRgb();
    ASSERT_EQ(composed.size(), size_t(mode.width) * mode.height * 3);
    pngfile::Rows rows;
    rows.width = mode.width;
    rows.height = mode.height;
    rows.top = composed.data();
    rows.stride = size_t(mode.width) * 3;
    ASSERT_EQ(pngfile::Write(file, rows), "");
    const testmedia::Picture picture = testmedia::ReadPng(file);
    std::filesystem::remove(file);
    EXPECT_EQ(picture.width, 640u);
    EXPECT_EQ(picture.height, 480u);
    ASSERT_EQ(picture.pixels.size() * 3, composed.size());
    EXPECT_EQ(std::memcmp(picture.pixels.data(), composed.data(), composed.size()), 0);
}

}  // namespace
