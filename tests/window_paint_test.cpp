// Windows on the screen: client rectangles, window device contexts clipped to what is
// visible, GDI fault injection, and the display-control window watches.
#include <gtest/gtest.h>

#include <vector>

#include "platform/desktop.h"
#include "platform/display.h"
#include "display/hwdesc.h"
#include "win/windows.h"

namespace {

// Every message goes to the default procedure, so each window only frames, clips and covers.
LRESULT CALLBACK PlainProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

// Before each test, writes a 320 by 240, 32-bit hardware description and then resets the display.
// It also registers the "Plain" class that NewWindow creates from.
class WindowPaint : public ::testing::Test {
protected:
    void SetUp() override {
        hw::HardwareDescription d;
        d.displayWidth = 320;
        d.displayHeight = 240;
        d.displayDepth = 32;
        ASSERT_TRUE(hw::SaveHardwareDescription(hw::HardwareDescriptionFile(), d));
        platform::ResetDisplay();
        WNDCLASSW wc{};
        wc.lpfnWndProc = PlainProc;
        wc.lpszClassName = u"Plain";
        ASSERT_NE(RegisterClassW(&wc), 0);
    }
    // With no arguments past the size, the window is a visible top-level one. For a child, x and y
    // are relative to the parent's client area.
    static HWND NewWindow(int x, int y, int w, int h, DWORD style = WS_VISIBLE, HWND parent = nullptr) {
        return CreateWindowExW(0, u"Plain", u"", style, x, y, w, h, parent, nullptr, nullptr, nullptr);
    }
    // Paints a PATCOPY rectangle in hWnd's client coordinates. The old object goes back into the
    // DC before the release and the delete, so the brush is never deleted while it is still
    // selected. ReleaseDC answers 1 when the DC was released.
    static void Fill(HWND hWnd, COLORREF colour, int x, int y, int w, int h) {
        HDC dc = GetDC(hWnd);
        ASSERT_NE(dc, nullptr);
        HBRUSH brush = CreateSolidBrush(colour);
        HGDIOBJ old = SelectObject(dc, brush);
        EXPECT_TRUE(PatBlt(dc, x, y, w, h, PATCOPY));
        SelectObject(dc, old);
        EXPECT_EQ(ReleaseDC(hWnd, dc), 1);
        EXPECT_TRUE(DeleteObject(brush));
    }
};

// The child's window rectangle is in screen coordinates: the parent's origin (30, 40) plus (5, 6)
// gives 35, 46, and adding the size 20 by 10 gives 55, 56. A null rectangle, or a window that was
// destroyed, fails.
TEST_F(WindowPaint, ClientRectangleAndWindowRectangle) {
    HWND top = NewWindow(30, 40, 100, 50);
    HWND child = NewWindow(5, 6, 20, 10, WS_VISIBLE | WS_CHILD, top);
    RECT r;
    ASSERT_TRUE(GetClientRect(top, &r));
    EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{0, 0, 100, 50}));
    ASSERT_TRUE(GetWindowRect(child, &r));
    EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{35, 46, 55, 56}));
    EXPECT_FALSE(GetClientRect(top, nullptr));
    DestroyWindow(top);
    EXPECT_FALSE(GetClientRect(top, &r));
    EXPECT_EQ(GetDC(top), nullptr);
}

// A top-level window with a caption has the classic frame (3 pixels a side, a 19-pixel
// caption): its client area, device context and children lie inside it, a framed window
// above covers with its frame too, and the desktop lists the windows bottom first.
TEST_F(WindowPaint, ACaptionedWindowHasItsClientAreaInsideTheFrame) {
    // Width 106 minus two 3-pixel sides leaves 100. Height 75 minus 3, the 19-pixel caption and 3
    // leaves 50.
    HWND framed = NewWindow(20, 30, 106, 75, WS_VISIBLE | WS_CAPTION | WS_SYSMENU);
    HWND child = NewWindow(5, 6, 20, 10, WS_VISIBLE | WS_CHILD, framed);
    RECT r;
    ASSERT_TRUE(GetWindowRect(framed, &r));
    EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{20, 30, 126, 105}));
    ASSERT_TRUE(GetClientRect(framed, &r));
    EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{0, 0, 100, 50}));
    ASSERT_TRUE(GetWindowRect(child, &r));
    // The client origin is (20+3, 30+3+19) = (23, 52), and the child's offset (5, 6) places it at
    // 28, 58.
    EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{28, 58, 48, 68}));

    // A fill of the whole client area lands inside the frame, and no further.
    Fill(framed, RGB(255, 0, 255), -10, -10, 200, 200);
    EXPECT_EQ(platform::ScreenPixel(23, 52), RGB(255, 0, 255));
    EXPECT_EQ(platform::ScreenPixel(122, 101), RGB(255, 0, 255));
    // These are the first pixels outside the client area: the left frame, the caption's last row,
    // the right frame and the bottom frame. Each is still the black of the empty screen.
    for (auto [x, y] : {std::pair{22, 52}, std::pair{23, 51}, std::pair{123, 60}, std::pair{60, 102}})
        EXPECT_EQ(platform::ScreenPixel(x, y), RGB(0, 0, 0)) << x << "," << y;

    // A framed window above covers with its whole window rectangle: the caption too.
    HWND above = NewWindow(60, 80, 100, 60, WS_VISIBLE | WS_CAPTION);
    Fill(framed, RGB(0, 255, 0), 0, 0, 100, 50);
    // The pixel just left of the window above takes the new green. The one in its caption keeps
    // the magenta of the first fill.
    EXPECT_EQ(platform::ScreenPixel(59, 90), RGB(0, 255, 0));
    EXPECT_EQ(platform::ScreenPixel(61, 81), RGB(255, 0, 255)) << "under the caption of the window above";

    // The rectangles are in screen coordinates. The caption ends on row 51, just above the client
    // area's first row, 52.
    const auto desktop = platform::DesktopWindows();
    ASSERT_EQ(desktop.size(), 2u);
    EXPECT_EQ(desktop[0].window, framed);
    EXPECT_EQ(desktop[1].window, above);
    EXPECT_EQ(desktop[0].clientRect.left, 23);
    EXPECT_EQ(desktop[0].clientRect.top, 52);
    EXPECT_EQ(desktop[0].captionRect.bottom, 51);
    EXPECT_LT(desktop[0].closeBox.left, desktop[0].closeBox.right);
    EXPECT_EQ(desktop[1].closeBox.left, desktop[1].closeBox.right) << "no close box without WS_SYSMENU";
    // A hidden window leaves the list.
    ShowWindow(framed, SW_HIDE);
    EXPECT_EQ(platform::DesktopWindows().size(), 1u);
    DestroyWindow(above);
    DestroyWindow(framed);
}

// The window below spans 10 to 109 on both axes. The second window covers from 60 on. The third is
// created without WS_VISIBLE.
TEST_F(WindowPaint, AWindowDeviceContextPaintsOnlyTheVisibleClientArea) {
    HWND below = NewWindow(10, 10, 100, 100);
    NewWindow(60, 60, 100, 100);                       // on top of below's lower right corner
    NewWindow(0, 0, 30, 30, 0);                        // hidden: covers nothing
    Fill(below, RGB(255, 0, 255), -50, -50, 500, 500); // reaches far past the client area
    struct Case {
        int x, y;
        COLORREF colour;
    } cases[] = {{10, 10, RGB(255, 0, 255)}, {109, 59, RGB(255, 0, 255)}, {59, 109, RGB(255, 0, 255)},
                 {60, 60, 0},                {109, 109, 0},              {9, 10, 0},
                 {110, 10, 0},               {10, 110, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(platform::ScreenPixel(c.x, c.y), c.colour);
    }
    // Coordinates are the client area's: (0, 0) is the window's top-left corner.
    Fill(below, RGB(0, 255, 0), 5, 5, 1, 1);
    EXPECT_EQ(platform::ScreenPixel(15, 15), RGB(0, 255, 0));
}

TEST_F(WindowPaint, InjectedFaultsFailOneCallEach) {
    platform::GdiFaults faults;
    // With a countdown of 1, one creation succeeds and the next one fails; the fault then stays
    // spent.
    faults.brushCountdown = 1;
    platform::SetGdiFaults(faults);
    HBRUSH first = CreateSolidBrush(0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(CreateSolidBrush(0), nullptr);
    HBRUSH third = CreateSolidBrush(0);
    EXPECT_NE(third, nullptr);  // the fault fires once

    HDC dc = GetDC(nullptr);
    // Reset first, so the brush fault just spent does not come back. A countdown of 0 fails the
    // very next call.
    faults = {};
    faults.selectCountdown = 0;
    faults.selectAnswersGdiError = true;
    faults.patBltCountdown = 0;
    platform::SetGdiFaults(faults);
    // With selectAnswersGdiError set, the failed selection answers HGDI_ERROR rather than null.
    // The calls after it succeed.
    EXPECT_EQ(SelectObject(dc, first), HGDI_ERROR);
    EXPECT_FALSE(PatBlt(dc, 0, 0, 10, 10, PATCOPY));
    EXPECT_NE(SelectObject(dc, first), nullptr);
    EXPECT_TRUE(PatBlt(dc, 0, 0, 10, 10, PATCOPY));
    ReleaseDC(nullptr, dc);
    DeleteObject(first);
    DeleteObject(third);
}

struct Notification {
    HWINWATCH watch;
    HWND window;
    DWORD code;
    LPARAM param;
};
std::vector<Notification> gNotifications;
bool gCloseOnDestroy = false;

// Records every notification. Once gCloseOnDestroy is set, it also closes the watch from inside
// the destroy notification.
void CALLBACK Record(HWINWATCH hww, HWND hwnd, DWORD code, LPARAM lParam) {
    gNotifications.push_back({hww, hwnd, code, lParam});
    if (gCloseOnDestroy && code == WINWATCHNOTIFY_DESTROY) WinWatchClose(hww);
}

TEST_F(WindowPaint, AWatchHearsOfMovesAndOfTheDestruction) {
    HWND window = NewWindow(0, 0, 10, 10);
    HWINWATCH watch = WinWatchOpen(window);
    ASSERT_NE(watch, nullptr);
    // A value that names no window gets no watch.
    EXPECT_EQ(WinWatchOpen(reinterpret_cast<HWND>(uintptr_t{0x7777})), nullptr);
    ASSERT_TRUE(WinWatchNotify(watch, Record, 7));
    gCloseOnDestroy = true;
    ASSERT_TRUE(MoveWindow(window, 5, 5, 10, 10, TRUE));
    ASSERT_TRUE(DestroyWindow(window));
    // The move gives CHANGING and then CHANGED, and the destruction gives DESTROY. Each one
    // carries the 7 given to WinWatchNotify.
    ASSERT_EQ(gNotifications.size(), 3u);
    const DWORD codes[] = {WINWATCHNOTIFY_CHANGING, WINWATCHNOTIFY_CHANGED, WINWATCHNOTIFY_DESTROY};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(gNotifications[i].watch, watch);
        EXPECT_EQ(gNotifications[i].window, window);
        EXPECT_EQ(gNotifications[i].code, codes[i]);
        EXPECT_EQ(gNotifications[i].param, 7);
    }
    // The procedure closed the watch from inside the notification.
    EXPECT_EQ(platform::WindowWatchCount(), 0u);
    EXPECT_FALSE(WinWatchNotify(watch, Record, 1));
    WinWatchClose(watch);  // a second close is ignored
}

}  // namespace
