// The desktop front end's cost per refreshed frame, against a memcpy of the screen.
//
// The scene is the one `vidcap desktop` starts with plus a window over part of the video:
// the external-out channel's overlay live in a framed 320x240 window, keyed onto the
// screen by the graphics controller. Per refresh the front end composes the screen
// (the controller's compositor), draws the desktop colour, the frames and captions, copies
// the client areas (Renderer::Render), and with a display pushes the picture to the host
// window (LiveDesktop::Refresh, measured only when DISPLAY names a display).
// Baselines: a memcpy of the screen's bytes at its depth, and of the picture's bytes
// (32 bits a pixel, what the front end writes and uploads).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "desktop/live.h"
#include "desktop/picture.h"
#include "platform/desktop.h"
#include "platform/display.h"
#include "support/machine_support.h"
#include "win/vfw.h"
#include "win/windows.h"

namespace {

struct Scene {
    HDRVR out = nullptr;
    HWND video = nullptr, note = nullptr;
};

Scene& TheScene() {
    static Scene scene;
    return scene;
}

void SetUpScene(uint32_t width, uint32_t height) {
    Scene& s = TheScene();
    platform::SetDisplayMode(width, height, 16);
    if (s.out == nullptr) {
        s.out = vctest::OpenChannel(VIDEO_EXTERNALOUT);
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"BenchWindow";
        RegisterClassW(&wc);
        const DWORD style = WS_VISIBLE | WS_CAPTION | WS_SYSMENU;
        s.video = CreateWindowExW(0, u"BenchWindow", u"Video overlay", style, 100, 100,
                                  320 + 2 * platform::kWindowFrame, 240 + 2 * platform::kWindowFrame + platform::kWindowCaption,
                                  nullptr, nullptr, nullptr, nullptr);
        s.note = CreateWindowExW(0, u"BenchWindow", u"Notes", style, 263, 242, 200, 130, nullptr, nullptr, nullptr, nullptr);
        RECT area = platform::DesktopWindows().front().clientRect;
        SendDriverMessage(s.out, DVM_DST_RECT, reinterpret_cast<LPARAM>(&area), VIDEO_CONFIGURE_SET);
        VIDEO_STREAM_INIT_PARMS init{};
        SendDriverMessage(s.out, DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&init), sizeof init);
    }
    // After a mode change the driver moves its block; the key colour is painted again.
    HDC dc = GetDC(s.video);
    SendDriverMessage(s.out, DVM_UPDATE, reinterpret_cast<LPARAM>(s.video), reinterpret_cast<LPARAM>(dc));
    ReleaseDC(s.video, dc);
}

void BM_ScreenMemcpy(benchmark::State& state) {
    const size_t bytes = size_t(state.range(0)) * size_t(state.range(1)) * size_t(state.range(2)) / 8;
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_ScreenMemcpy)
    ->ArgNames({"w", "h", "bits"})
    ->Args({640, 480, 16})->Args({640, 480, 32})->Args({1024, 768, 16})->Args({1024, 768, 32})
    ->Unit(benchmark::kMicrosecond);

void BM_ComposeScreen(benchmark::State& state) {
    SetUpScene(uint32_t(state.range(0)), uint32_t(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(platform::ComposedScreenRgb());
}
BENCHMARK(BM_ComposeScreen)->ArgNames({"w", "h"})->Args({640, 480})->Args({1024, 768})->Unit(benchmark::kMicrosecond);

void BM_DesktopRender(benchmark::State& state) {
    SetUpScene(uint32_t(state.range(0)), uint32_t(state.range(1)));
    desktop::Renderer renderer;
    for (auto _ : state) {
        renderer.Render();
        benchmark::DoNotOptimize(renderer.data());
    }
}
BENCHMARK(BM_DesktopRender)->ArgNames({"w", "h"})->Args({640, 480})->Args({1024, 768})->Unit(benchmark::kMicrosecond);

void BM_DesktopRefreshOnDisplay(benchmark::State& state) {
    SetUpScene(uint32_t(state.range(0)), uint32_t(state.range(1)));
    static std::string error;
    static std::unique_ptr<desktop::LiveDesktop> live = desktop::LiveDesktop::Open("desktop bench", &error);
    if (!live) {
        state.SkipWithError(("no display: " + error).c_str());
        return;
    }
    for (auto _ : state) {
        live->Refresh();
        live->Handle(0);
    }
}
BENCHMARK(BM_DesktopRefreshOnDisplay)
    ->ArgNames({"w", "h"})->Args({640, 480})->Args({1024, 768})->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const auto machine = vctest::CreateFreshMachine();
    vctest::ProvisionTestMachine();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Scene& s = TheScene();
    if (s.out != nullptr) {
        SendDriverMessage(s.out, DVM_STREAM_FINI, 0, 0);
        CloseDriver(s.out, 0, 0);
    }
    vctest::RemoveMachine(machine);
    return 0;
}
