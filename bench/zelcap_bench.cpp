// The kernel capture driver zelcap.SYS through the I/O manager: frames at 640 x 480 in
// every format (a capture request, one tick of the manual clock, the completion), and
// the round trip of one small request.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "paired.h"
#include "pixfmt/pixfmt.h"
#include "platform/machine.h"
#include "support/machine_support.h"
#include "win/vfw.h"
#include "win/windows.h"
#include "zelcap/zelcap_control.h"

namespace {

const ZELCAP_TEST_CONTROL* g_control = nullptr;
HANDLE g_device = INVALID_HANDLE_VALUE;
uint8_t* g_table = nullptr;  // 8-bit translation table in the global heap (32-bit address)

DWORD Send(DWORD code, const void* input, DWORD inputLength, void* output = nullptr, DWORD outputLength = 0) {
    DWORD bytes = 0;
    return DeviceIoControl(g_device, code, const_cast<void*>(input), inputLength, output, outputLength, &bytes,
                           nullptr)
               ? ERROR_SUCCESS
               : GetLastError();
}

void BM_CaptureFrame640x480(benchmark::State& state) {
    const auto code = static_cast<uint32_t>(state.range(0));
    const ZELCAP_CONFIG_FORMAT format{sizeof(ZELCAP_CONFIG_FORMAT), 640, 480, code,
                                      code == 0 ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_table)) : 0,
                                      code == 0 ? uint32_t(ZELCAP_TRANSLATION_TABLE_SIZE) : 0};
    const uint32_t interval = 0;
    if (Send(ZELCAP_IOCTL_CONFIG_FORMAT, &format, sizeof(format)) != ERROR_SUCCESS ||
        Send(ZELCAP_IOCTL_STREAM_INIT, &interval, 4) != ERROR_SUCCESS ||
        Send(ZELCAP_IOCTL_STREAM_START, nullptr, 0) != ERROR_SUCCESS) {
        state.SkipWithError("the stream did not start");
        return;
    }
    const uint32_t size = pixfmt::ImageSize(code, 640, 480);
    std::vector<uint8_t> buffer(size);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (auto _ : state) {
        VIDEOHDR header{};
        header.lpData = buffer.data();
        header.dwBufferLength = size;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        DeviceIoControl(g_device, ZELCAP_IOCTL_ADD_BUFFER, &header, sizeof(header), &header, sizeof(header), nullptr,
                        &overlapped);
        g_control->Tick(1);  // returns with the capture completed
        if (header.dwBytesUsed != size) {
            state.SkipWithError("frame not captured");
            break;
        }
    }
    CloseHandle(event);
    Send(ZELCAP_IOCTL_STREAM_FINI, nullptr, 0);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
// Real time: the frame is rendered on the driver's clock thread, not on the calling one.
BENCHMARK(BM_CaptureFrame640x480)->DenseRange(0, 8)->ArgName("code")->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RequestRoundTrip(benchmark::State& state) {
    uint32_t mode = 0;
    for (auto _ : state) {
        if (Send(ZELCAP_IOCTL_GET_OVERLAY_MODE, nullptr, 0, &mode, 4) != ERROR_SUCCESS) {
            state.SkipWithError("request failed");
            break;
        }
        benchmark::DoNotOptimize(mode);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestRoundTrip)->UseRealTime();

// The overlay's cost per clock period: periods of a running stream (no capture pending,
// so each period is the clock's own work and a skipped frame) with the overlay live and
// with it off, against a memcpy of the overlay's picture (320 x 240, RGB 5-6-5), in
// alternate rounds. added_us is the difference of the periods; ratio is added_us over
// memcpy_us (the medians of the rounds').
void BM_OverlayPeriod(benchmark::State& state) {
    constexpr uint32_t kPictureBytes = 320 * 240 * 2;
    constexpr size_t kPeriods = 200;
    const ZELCAP_ALLOC_MEM block{sizeof(ZELCAP_ALLOC_MEM), 2097152 - kPictureBytes, kPictureBytes, 640, 480, 16};
    const uint32_t interval = 0;
    if (Send(ZELCAP_IOCTL_SET_ALLOC_MEM, &block, sizeof block) != ERROR_SUCCESS ||
        Send(ZELCAP_IOCTL_STREAM_INIT, &interval, 4) != ERROR_SUCCESS ||
        Send(ZELCAP_IOCTL_STREAM_START, nullptr, 0) != ERROR_SUCCESS)
        return state.SkipWithError("the stream did not start");
    std::vector<uint8_t> from(kPictureBytes, 0x5A), to(kPictureBytes);
    auto periods = [&](DWORD overlay) {
        Send(overlay, nullptr, 0);
        return paired::Time(kPeriods, [] { g_control->Tick(1); });
    };
    std::vector<double> on, off, copy, added, ratio;
    for (auto _ : state) {
        const paired::Sample a = periods(ZELCAP_IOCTL_OVERLAY_ON);
        const paired::Sample b = periods(ZELCAP_IOCTL_OVERLAY_OFF);
        const paired::Sample c = paired::Time(kPeriods, [&] {
            std::memcpy(to.data(), from.data(), kPictureBytes);
            benchmark::ClobberMemory();
        });
        on.push_back(a.cpu * 1e6);
        off.push_back(b.cpu * 1e6);
        copy.push_back(c.cpu * 1e6);
        added.push_back(on.back() - off.back());
        ratio.push_back(added.back() / copy.back());
    }
    Send(ZELCAP_IOCTL_OVERLAY_OFF, nullptr, 0);
    Send(ZELCAP_IOCTL_STREAM_FINI, nullptr, 0);
    const ZELCAP_ALLOC_MEM none{sizeof(ZELCAP_ALLOC_MEM), 0, 0, 640, 480, 16};
    Send(ZELCAP_IOCTL_SET_ALLOC_MEM, &none, sizeof none);
    state.counters["period_overlay_us"] = paired::Median(on);
    state.counters["period_us"] = paired::Median(off);
    state.counters["added_us"] = paired::Median(added);
    state.counters["memcpy_us"] = paired::Median(copy);
    state.counters["ratio"] = paired::Median(ratio);
    state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
    state.counters["load"] = paired::LoadAverage();
}
BENCHMARK(BM_OverlayPeriod)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const auto machine = vctest::CreateFreshMachine();
    vctest::ProvisionOptions options;
    options.registerDriver = false;
    vctest::ProvisionTestMachine(options);
    platform::BootMachine();
    auto proc = reinterpret_cast<ZELCAP_TEST_CONTROL_PROC>(
        platform::KernelModuleSymbol(u"zelcap", ZELCAP_TEST_CONTROL_SYMBOL));
    g_device = CreateFileW(u"\\\\.\\zelcap", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (!proc || g_device == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "the zelcap driver did not start\n");
        return 1;
    }
    g_control = proc();
    g_control->SetManualClock(1);
    HGLOBAL table = GlobalAlloc(GMEM_FIXED, ZELCAP_TRANSLATION_TABLE_SIZE);
    g_table = static_cast<uint8_t*>(GlobalLock(table));
    for (uint32_t i = 0; i < ZELCAP_TRANSLATION_TABLE_SIZE; ++i) g_table[i] = static_cast<uint8_t>(i);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    CloseHandle(g_device);
    GlobalUnlock(table);
    GlobalFree(table);
    vctest::RemoveMachine(machine);
    return 0;
}
