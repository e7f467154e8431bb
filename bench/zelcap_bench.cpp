// The kernel capture driver zelcap.SYS through the I/O manager: frames at 640 x 480 in
// every format (a capture request, one tick of the manual clock, the completion), and
// the round trip of one small request.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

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
