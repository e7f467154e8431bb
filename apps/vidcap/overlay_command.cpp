// vidcap overlay: shows live video in an overlay window on the simulated screen and
// saves the screen, overlay included, as a PNG.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "commands.h"
#include "driver.h"
#include "machine_setup.h"
#include "frontends/frontends.h"
#include "display/display_control.h"
#include "video_window.h"

namespace vidcap {
namespace {

// "X,Y".
std::pair<int, int> ParsePlace(const std::string& text) {
    const auto comma = text.find(',');
    const auto x = comma == std::string::npos ? std::nullopt : ParseSigned(text.substr(0, comma));
    const auto y = comma == std::string::npos ? std::nullopt : ParseSigned(text.substr(comma + 1));
    if (!x || !y || *x < -16384 || *x > 16384 || *y < -16384 || *y > 16384)
        throw UsageError("--at " + text + ": expected X,Y, such as 100,80");
    return {static_cast<int>(*x), static_cast<int>(*y)};
}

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

    // The picture renderer (cairo) is loaded for this command only.
    std::string error;
    const frontends::Library* library = frontends::Load(&error);
    if (library == nullptr) throw Failure(error);

    Channel out = Channel::Open(VIDEO_EXTERNALOUT);
    VideoWindow window(out, place.first, place.second, static_cast<int>(size.first), static_cast<int>(size.second));
    window.Start();
    const RECT area = window.ClientOnScreen();

    std::this_thread::sleep_for(std::chrono::milliseconds(40) * frames);  // a few frames of live video
    // The screen as the desktop shows it: window frames and the desktop colour around the video.
    if (!library->saveScreen(*output, &error)) throw Failure(error);
    const platform::DisplayMode mode = platform::CurrentDisplayMode();
    std::cout << "Saved the screen (" << mode.width << "x" << mode.height << "x" << mode.depth << ", video at "
              << area.left << "," << area.top << " " << size.first << "x" << size.second << ") to " << *output << "\n";
    return kExitSuccess;
}

}  // namespace vidcap
