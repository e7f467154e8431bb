// Device I/O round trips through the I/O manager, with the test kernel driver
// module of tests/kmod (device "Echo").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "echo_driver.h"
#include "platform/machine.h"
#include "support/machine_support.h"
#include "win/windows.h"

namespace {

// Opened once in main with FILE_FLAG_OVERLAPPED, which the overlapped benchmark relies on, and
// closed after all benchmarks ran.
HANDLE g_device = INVALID_HANDLE_VALUE;

// One buffered request completed in the dispatch routine, the caller waiting.
void BM_SynchronousRequest(benchmark::State& state) {
    // Only in[0] is 1, and the rest is zero; the output buffer has the same 40 bytes.
    BYTE in[40] = {1}, out[40];
    DWORD bytes = 0;
    for (auto _ : state) {
        if (!DeviceIoControl(g_device, IOCTL_ECHO_TRANSFORM, in, sizeof in, out, sizeof out, &bytes, nullptr))
            state.SkipWithError("request failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SynchronousRequest);

// One overlapped request pended by the driver and completed by its own thread;
// the caller waits on the OVERLAPPED's event.
void BM_OverlappedRequestCompletedByKernelThread(benchmark::State& state) {
    OVERLAPPED ov{};
    // A manual-reset event that starts unsignalled; each new request resets it, so every wait
    // belongs to the current request.
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BYTE in[1] = {7}, out[40];
    for (auto _ : state) {
        // A pended request answers FALSE with ERROR_IO_PENDING, which counts as success here; any
        // other failure skips the benchmark.
        if (!DeviceIoControl(g_device, IOCTL_ECHO_ASYNC, in, sizeof in, out, sizeof out, nullptr, &ov) &&
            GetLastError() != ERROR_IO_PENDING)
            state.SkipWithError("request failed");
        WaitForSingleObject(ov.hEvent, INFINITE);
        benchmark::DoNotOptimize(out);
    }
    CloseHandle(ov.hEvent);
}
BENCHMARK(BM_OverlappedRequestCompletedByKernelThread);

bool InstallEchoDriver() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(platform::DriversDirectory(), ec);
    // The module is linked, not copied, into the drivers directory; ec is overwritten by this
    // call, so only the link's outcome decides.
    fs::create_symlink(VC_ECHO_DRIVER_MODULE, platform::DriversDirectory() / "echo.sys", ec);
    if (ec) return false;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Echo", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    // The service key names the module as an auto-start kernel driver whose ImagePath is the link
    // made above.
    const DWORD type = SERVICE_KERNEL_DRIVER, start = SERVICE_AUTO_START;
    const char16_t image[] = u"System32\\drivers\\echo.sys";
    RegSetValueExW(key, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4);
    RegSetValueExW(key, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), 4);
    // sizeof image counts the terminating null, as REG_EXPAND_SZ data includes it.
    RegSetValueExW(key, u"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image), sizeof image);
    RegCloseKey(key);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto machine = vctest::CreateFreshMachine();
    if (!InstallEchoDriver()) {
        std::fprintf(stderr, "cannot install the echo driver\n");
        return 1;
    }
    // Opened only after the service is registered; a failure prints the error code and ends with
    // 1.
    g_device = CreateFileW(u"\\\\.\\Echo", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (g_device == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the echo device: %u\n", GetLastError());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CloseHandle(g_device);
    vctest::RemoveMachine(machine);
    return 0;
}
