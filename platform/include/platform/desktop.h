// The desktop as the window manager knows it: the top-level windows of the process, in
// stacking order, with their frames. Front ends that show the screen as a desktop (the
// live window, the screen picture) read it here; the window calls themselves are in
// win/winuser.h.
//
// Frames: a top-level window with WS_CAPTION has a non-client area in the classic
// look: a frame of kWindowFrame pixels on each side and, below the top frame, a caption
// bar of kWindowCaption pixels (the bar and the face line under it). Its client area
// (GetClientRect, the window's device context, the window watch's region) lies inside.
// Windows without WS_CAPTION have no frame: the client area is the whole window.
#pragma once
#include <string>
#include <vector>

#include "platform/machine.h"
#include "win/windows.h"

namespace platform {

inline constexpr int kWindowFrame = 3;
inline constexpr int kWindowCaption = 19;
// The close box in the caption bar: its size, and its distance from the bar's right end.
inline constexpr int kCloseBoxWidth = 16;
inline constexpr int kCloseBoxHeight = 14;
inline constexpr int kCloseBoxMargin = 2;

struct DesktopWindow {
    HWND window = nullptr;
    std::u16string caption;
    DWORD style = 0;
    RECT windowRect{};  // screen pixels, right and bottom exclusive
    RECT clientRect{};  // the client area on the screen
    RECT captionRect{}; // the caption bar (empty without WS_CAPTION)
    RECT closeBox{};    // the close box (empty without WS_SYSMENU)
};

// The visible top-level windows (not dialogs, not message-only windows), the bottom
// one first: the order in which they cover each other.
PLATFORM_CXX_API std::vector<DesktopWindow> DesktopWindows();

// The frame of a window of the given style whose window rectangle is `windowRect`.
PLATFORM_CXX_API DesktopWindow DesktopWindowLayout(const RECT& windowRect, DWORD style);

}  // namespace platform
