/*
 * Builds and drives the overlay's top-level window. The constructor registers a class and creates
 * a framed window sized so that its client area is exactly width x height. Start sends the driver
 * the client area on the screen as the overlay's destination, switches the stream on and has the
 * area painted. Follow repeats the destination and paint steps. The destructor ends the stream
 * only when Start got as far as switching it on. Only a reference to the channel is kept, so the
 * channel must outlive the window.
 */
#include "video_window.h"

#include "cli.h"
#include "platform/desktop.h"

namespace vidcap {
namespace {

LRESULT CALLBACK VideoWindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

}  // namespace

VideoWindow::VideoWindow(const Channel& out, int x, int y, int width, int height, WNDPROC proc) : out_(out) {
    // Two class names keep a caller's procedure apart from the default one, since a class already
    // registered keeps the procedure it was first registered with.
    const char16_t* className = proc != nullptr ? u"VidcapDesktopVideo" : u"VidcapOverlay";
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc != nullptr ? proc : VideoWindowProc;
    wc.lpszClassName = className;
    RegisterClassW(&wc);  // already registered is fine
    // The window's size is the client area's and the frame around it.
    const DWORD style = WS_VISIBLE | WS_CAPTION | WS_SYSMENU;
    // The outer size is the client size plus a frame on both sides and a caption on top, the same
    // sum the desktop layout subtracts again in ClientOnScreen.
    const int outerWidth = width + 2 * platform::kWindowFrame;
    const int outerHeight = height + 2 * platform::kWindowFrame + platform::kWindowCaption;
    handle_ = CreateWindowExW(0, className, u"Video overlay", style, x, y, outerWidth, outerHeight, nullptr,
                              nullptr, nullptr, nullptr);
    if (!handle_) throw Failure("cannot create the overlay window");
}

VideoWindow::~VideoWindow() {
    // started_ turns true only after DVM_STREAM_INIT succeeded, so a window whose Start threw
    // sends no DVM_STREAM_FINI.
    if (started_) out_.Send(DVM_STREAM_FINI);
    DestroyWindow(handle_);
}

RECT VideoWindow::ClientOnScreen() const {
    // The window manager's frame around the window's place: what GetClientRect measures.
    RECT window{};
    GetWindowRect(handle_, &window);
    // The window's own style is passed so that the layout computes the same frame and caption the
    // constructor added.
    return platform::DesktopWindowLayout(window, static_cast<DWORD>(GetWindowLongW(handle_, GWL_STYLE))).clientRect;
}

void VideoWindow::Start() {
    RECT area = ClientOnScreen();
    if (DWORD error = static_cast<DWORD>(out_.Send(DVM_DST_RECT, reinterpret_cast<LPARAM>(&area), VIDEO_CONFIGURE_SET)))
        throw Failure("the driver refused the overlay rectangle: " + DriverErrorName(error));
    VIDEO_STREAM_INIT_PARMS init{};
    if (DWORD error = static_cast<DWORD>(out_.Send(DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&init), sizeof init)))
        throw Failure("the driver could not switch the overlay on: " + DriverErrorName(error));
    // Set before DVM_UPDATE, whose answer is not checked, so the stream is always finished once it
    // has been initialised.
    started_ = true;
    HDC dc = GetDC(handle_);
    out_.Send(DVM_UPDATE, reinterpret_cast<LPARAM>(handle_), reinterpret_cast<LPARAM>(dc));
    ReleaseDC(handle_, dc);
}

void VideoWindow::Follow() {
    RECT area = ClientOnScreen();
    // Unlike Start, the driver's answers are ignored here, so a refused rectangle leaves the
    // overlay where it was.
    out_.Send(DVM_DST_RECT, reinterpret_cast<LPARAM>(&area), VIDEO_CONFIGURE_SET);
    HDC dc = GetDC(handle_);
    out_.Send(DVM_UPDATE, reinterpret_cast<LPARAM>(handle_), reinterpret_cast<LPARAM>(dc));
    ReleaseDC(handle_, dc);
}

}  // namespace vidcap
