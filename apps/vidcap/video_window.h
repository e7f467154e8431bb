// The video window of the overlay commands (overlay, desktop): a top-level window with a
// caption and frame on the simulated screen, whose client area shows the external-out
// channel's live video, kept there as a capture application does: the client area on the
// screen goes to the driver as the overlay's destination (DVM_DST_RECT), then DVM_UPDATE
// has it painted in the key colour; Follow() does both again after the window moved or
// the display changed mode.
#pragma once
#include <string>

#include "driver.h"
#include "win/windows.h"

namespace vidcap {

class VideoWindow {
public:
    // A window at (x, y) whose client area is width x height, with the given window
    // procedure (or the default one); throws Failure.
    VideoWindow(const Channel& out, int x, int y, int width, int height, WNDPROC proc = nullptr);
    ~VideoWindow();
    VideoWindow(const VideoWindow&) = delete;
    VideoWindow& operator=(const VideoWindow&) = delete;

    // Turns the overlay on and shows the video in the window; throws Failure.
    void Start();
    // Brings the overlay up to date with the window's place and the display mode.
    void Follow();
    HWND handle() const { return handle_; }
    // The client area in screen coordinates.
    RECT ClientOnScreen() const;

private:
    const Channel& out_;
    HWND handle_ = nullptr;
    bool started_ = false;
};

}  // namespace vidcap
