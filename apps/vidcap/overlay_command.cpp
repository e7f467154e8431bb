// vidcap overlay: shows live video in an overlay window on the simulated screen and
// saves the screen, overlay included, as a PNG.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "commands.h"
#include "driver.h"
#include "machine_setup.h"
#include "platform/display.h"

namespace vidcap {
namespace {

LRESULT CALLBACK OverlayWindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

// "X,Y".
std::pair<int, int> ParsePlace(const std::string& text) {
    const auto comma = text.find(',');
    const auto x = comma == std::string::npos ? std::nullopt : ParseSigned(text.substr(0, comma));
    const auto y = comma == std::string::npos ? std::nullopt : ParseSigned(text.substr(comma + 1));
    if (!x || !y || *x < -16384 || *x > 16384 || *y < -16384 || *y > 16384)
        throw UsageError("--at " + text + ": expected X,Y, such as 100,80");
    return {static_cast<int>(*x), static_cast<int>(*y)};
}

// The overlay window: a plain top-level window of this thread, destroyed with the object.
class OverlayWindow {
public:
    OverlayWindow(int x, int y, int width, int height) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = OverlayWindowProc;
        wc.lpszClassName = u"VidcapOverlay";
        RegisterClassW(&wc);  // already registered is fine
        handle_ = CreateWindowExW(0, u"VidcapOverlay", u"vidcap overlay", WS_VISIBLE, x, y, width, height, nullptr,
                                  nullptr, nullptr, nullptr);
        if (!handle_) throw Failure("cannot create the overlay window");
    }
    ~OverlayWindow() { DestroyWindow(handle_); }
    OverlayWindow(const OverlayWindow&) = delete;
    OverlayWindow& operator=(const OverlayWindow&) = delete;
    HWND handle() const { return handle_; }

private:
    HWND handle_ = nullptr;
};

}  // namespace

bool OverlayDisplayOptionOnly(const ParsedArgs& args) {
    ParsedArgs rest = args;
    rest.values_.erase("display");
    return !HasHardwareOptions(rest);
}

int CommandOverlay(const ParsedArgs& args) {
    const auto output = args.Get("output");
    if (!output || output->empty()) throw UsageError("overlay needs -o FILE.png");
    const auto place = ParsePlace(args.Get("at").value_or("100,100"));
    std::pair<uint32_t, uint32_t> size{320, 240};
    if (auto text = args.Get("size")) {
        auto parsed = ParseSize(*text);
        if (!parsed || parsed->first == 0 || parsed->second == 0 || parsed->first > 16384 || parsed->second > 16384)
            throw UsageError("--size " + *text + ": expected WIDTHxHEIGHT, such as 320x240");
        size = *parsed;
    }
    const uint64_t frames = args.GetUnsigned("frames", 1, 1000).value_or(5);

    // The display settings of the machine: the mode changes before the overlay starts.
    if (args.Has("display")) {
        const hw::HardwareDescription wanted = ApplyHardwareOptions({}, args);
        if (!platform::SetDisplayMode(wanted.displayWidth, wanted.displayHeight, wanted.displayDepth))
            throw Failure("the display cannot show " + *args.Get("display") + " in " +
                          std::to_string(platform::FrameBufferSize()) + " bytes of video memory");
    }

    Channel out = Channel::Open(VIDEO_EXTERNALOUT);
    OverlayWindow window(place.first, place.second, static_cast<int>(size.first), static_cast<int>(size.second));
    RECT area{};
    GetWindowRect(window.handle(), &area);
    if (DWORD error = static_cast<DWORD>(out.Send(DVM_DST_RECT, reinterpret_cast<LPARAM>(&area), VIDEO_CONFIGURE_SET)))
        throw Failure("the driver refused the overlay rectangle: " + DriverErrorName(error));
    VIDEO_STREAM_INIT_PARMS init{};
    if (DWORD error = static_cast<DWORD>(out.Send(DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&init), sizeof init)))
        throw Failure("the driver could not switch the overlay on: " + DriverErrorName(error));
    HDC dc = GetDC(window.handle());
    out.Send(DVM_UPDATE, reinterpret_cast<LPARAM>(window.handle()), reinterpret_cast<LPARAM>(dc));
    ReleaseDC(window.handle(), dc);

    std::this_thread::sleep_for(std::chrono::milliseconds(40) * frames);  // a few frames of live video
    const bool saved = platform::SaveScreenPng(*output);
    out.Send(DVM_STREAM_FINI);
    if (!saved) throw Failure("cannot write " + *output);
    const platform::DisplayMode mode = platform::CurrentDisplayMode();
    std::cout << "Saved the screen (" << mode.width << "x" << mode.height << "x" << mode.depth << ", overlay at "
              << area.left << "," << area.top << " " << size.first << "x" << size.second << ") to " << *output << "\n";
    return kExitSuccess;
}

}  // namespace vidcap
