// The screen as the user sees it: composing the screen memory and the overlay's picture
// (keyed on the colour painted in the overlay's rectangle) at 1024 x 768, against a
// memcpy of the screen as 8-bit RGB (the bytes composing hands out), alternately in
// rounds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "paired.h"
#include "platform/display.h"
#include "platform/machine.h"
#include "support/machine_support.h"
#include "win/windows.h"

namespace {

constexpr uint32_t kWidth = 1024, kHeight = 768;
constexpr uint32_t kPictureWidth = 320, kPictureHeight = 240;

void Paint(HDC dc, COLORREF colour, int x, int y, int w, int h) {
    HBRUSH brush = CreateSolidBrush(colour);
    HGDIOBJ old = SelectObject(dc, brush);
    PatBlt(dc, x, y, w, h, PATCOPY);
    SelectObject(dc, old);
    DeleteObject(brush);
}

// Argument: the screen's depth. The overlay shows a 320 x 240 picture scaled into
// 640 x 480 of the screen, keyed where the key colour is painted (a window over part of
// the rectangle hides the key there). Each compose is given a new picture first (its
// write into video memory counts with it).
void BM_ComposeScreen(benchmark::State& state) {
    const uint32_t depth = uint32_t(state.range(0));
    if (!platform::SetDisplayMode(kWidth, kHeight, depth)) return state.SkipWithError("no such display mode");
    const COLORREF key = RGB(255, 0, 255);
    HDC screen = GetDC(nullptr);
    Paint(screen, RGB(0, 96, 128), 0, 0, int(kWidth), int(kHeight));
    Paint(screen, key, 100, 80, 640, 480);
    Paint(screen, RGB(200, 200, 200), 500, 300, 300, 200);
    ReleaseDC(nullptr, screen);
    const uint32_t pictureBytes = kPictureWidth * kPictureHeight * 2;
    const uint32_t offset = platform::FrameBufferSize() - pictureBytes;
    std::vector<uint8_t> picture(pictureBytes);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint8_t(i * 7);
    platform::WriteVideoMemory(offset, picture.data(), picture.size());
    platform::OverlaySetup setup;
    setup.on = true;
    setup.offset = offset;
    setup.width = kPictureWidth;
    setup.height = kPictureHeight;
    setup.destination = {100, 80, 740, 560};
    setup.key = key;
    platform::SetOverlay(setup);

    const size_t screenBytes = size_t(kWidth) * kHeight * 3;
    std::vector<uint8_t> from(screenBytes, 0x33), to(screenBytes);
    size_t composed = 0;
    paired::Pair(
        state, "compose", "memcpy", 20,
        [&] {
            // A new picture each time, as a live overlay has.
            picture[0]++;
            platform::WriteVideoMemory(offset, picture.data(), picture.size());
            const std::vector<uint8_t> rgb = platform::ComposedScreenRgb();
            composed = rgb.size();
            benchmark::DoNotOptimize(rgb.data());
        },
        [&] {
            std::memcpy(to.data(), from.data(), screenBytes);
            benchmark::ClobberMemory();
        });
    platform::SetOverlay({});
    if (composed != size_t(kWidth) * kHeight * 3) state.SkipWithError("the composed screen has the wrong size");
}
BENCHMARK(BM_ComposeScreen)->ArgName("depth")->Arg(16)->Arg(32)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const auto machine = vctest::CreateFreshMachine();
    vctest::ProvisionOptions options;
    options.registerDriver = false;
    options.installKernelDriver = false;
    vctest::ProvisionTestMachine(options);
    platform::BootMachine();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vctest::RemoveMachine(machine);
    return 0;
}
