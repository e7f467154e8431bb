// The I/O manager against a kernel driver: the test driver of tests/kdrv, installed as
// a kernel-driver service and started through the service manager, answers overlapped
// DeviceIoControl requests at once, holds them pending until told, completes them with
// the status and byte count it is given, and cancels them for CancelIo or the close of
// their handle. The same driver source runs in both kernels.
#include <cstring>

#include "conformance.h"
#include "../kdrv/kdrv.h"

namespace conf {
namespace {

const WCHAR* const kService = W("VcConformanceKdrv");
const WCHAR* const kDevice = W("\\\\.\\VcKdrv");  // KDRV_DEVICE_NAME
using Status = LONG;  // an NTSTATUS, which user-mode headers leave undefined
constexpr Status kPending = 0x103, kCancelled = static_cast<Status>(0xC0000120),
                   kNotReady = static_cast<Status>(0xC00000A3), kInvalidParameter = static_cast<Status>(0xC000000D),
                   kOverflow = static_cast<Status>(0x80000005);

// Where the driver's image is: beside the program under Windows, the module the main
// build made on our platform (an absolute path, which our service manager takes as is).
WString DriverImage() {
#ifdef _WIN32
    WCHAR path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    WString image(path, n);
    image.resize(image.find_last_of(L'\\') + 1);
    return image + L"vckdrv.sys";
#else
    const char* module = VC_KDRV_MODULE;
    return WString(module, module + std::strlen(module));
#endif
}

HANDLE OpenDevice(DWORD flags) {
    return CreateFileW(kDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       flags, nullptr);
}

Status InternalOf(const OVERLAPPED& ov) { return static_cast<Status>(ov.Internal); }

// A control request that the driver answers at once, through its own OVERLAPPED.
BOOL Control(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytes) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD got = 0;
    BOOL ok = DeviceIoControl(device, code, const_cast<void*>(in), inSize, out, outSize, &got, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device, &ov, &got, TRUE);
    const DWORD error = GetLastError();
    CloseHandle(ov.hEvent);
    if (bytes) *bytes = got;
    SetLastError(error);
    return ok;
}

BOOL Release(HANDLE device, Status status, ULONG information, UCHAR fill) {
    KdrvCompletion completion{status, information, fill, {}};
    return Control(device, IOCTL_KDRV_RELEASE, &completion, sizeof completion, nullptr, 0, nullptr);
}

long long HeldCount(HANDLE device) {
    ULONG count = 0;
    DWORD bytes = 0;
    if (!Control(device, IOCTL_KDRV_HELD, nullptr, 0, &count, sizeof count, &bytes) || bytes != sizeof count) return -1;
    return count;
}

// A held request and what it was sent with.
struct Held {
    OVERLAPPED ov{};
    BYTE out[16];
    BOOL started = FALSE;
    DWORD error = 0;
};

void Hold(HANDLE device, HANDLE event, Held* held) {
    std::memset(held->out, 0x11, sizeof held->out);
    held->ov = OVERLAPPED{};
    held->ov.hEvent = event;
    SetEvent(event);  // a request that starts resets its event
    SetLastError(0);
    held->started = DeviceIoControl(device, IOCTL_KDRV_HOLD, nullptr, 0, held->out, sizeof held->out, nullptr, &held->ov);
    held->error = GetLastError();
}

std::string Seen(BOOL ok, DWORD error, DWORD bytes) {
    return std::string(ok ? "TRUE" : "FALSE") + ", error " + std::to_string(error) + ", " + std::to_string(bytes) +
           " bytes";
}

void DeviceChecks(HANDLE device) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    // Answered at once: the call says so, with the bytes, and the OVERLAPPED tells the same.
    const char echo[] = "hello, kernel";  // 13 bytes
    BYTE out[32];
    std::memset(out, 0x11, sizeof out);
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD bytes = 0;
    Covers({"DeviceIoControl", "CreateFileW"});
    BOOL ok = DeviceIoControl(device, IOCTL_KDRV_ECHO, const_cast<char*>(echo), 13, out, sizeof out, &bytes, &ov);
    Check("kernel.echo_done_at_once", ok && bytes == 13, Seen(ok, GetLastError(), bytes));
    Check("kernel.echo_bytes", std::memcmp(out, echo, 13) == 0 && out[13] == 0x11);
    Check("kernel.echo_overlapped_record", InternalOf(ov) == 0 && ov.InternalHigh == 13,
          "status " + std::to_string(InternalOf(ov)) + ", " + std::to_string(ov.InternalHigh) + " bytes");
    Equal("kernel.echo_event_set", WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    Covers({"GetOverlappedResult"});
    ok = GetOverlappedResult(device, &ov, &bytes, FALSE);
    Check("kernel.echo_result", ok && bytes == 13, Seen(ok, GetLastError(), bytes));

    // Held: pending, its event reset, its record pending; asking without waiting says so.
    Held held;
    Hold(device, event, &held);
    Fails("kernel.hold_pending", !held.started, held.error, ERROR_IO_PENDING);
    Equal("kernel.hold_event_reset", WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    Equal("kernel.hold_record_pending", InternalOf(held.ov), kPending);
    SetLastError(0);
    ok = GetOverlappedResult(device, &held.ov, &bytes, FALSE);
    Fails("kernel.hold_result_without_wait", !ok, GetLastError(), ERROR_IO_INCOMPLETE);
    Equal("kernel.held_one", HeldCount(device), 1);

    // Released with a status and a byte count: that many bytes come back, no more.
    Check("kernel.release", Release(device, 0, 5, 0x5A) != FALSE, "error " + std::to_string(GetLastError()));
    Equal("kernel.released_event_set", WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    ok = GetOverlappedResult(device, &held.ov, &bytes, TRUE);
    Check("kernel.released_result", ok && bytes == 5, Seen(ok, GetLastError(), bytes));
    Check("kernel.released_bytes", held.out[0] == 0x5A && held.out[4] == 0x5A && held.out[5] == 0x11,
          "bytes " + std::to_string(held.out[0]) + " " + std::to_string(held.out[4]) + " " +
              std::to_string(held.out[5]));
    Check("kernel.released_record", InternalOf(held.ov) == 0 && held.ov.InternalHigh == 5);

    // Released with an error: GetOverlappedResult, waiting, answers its Win32 error.
    Hold(device, event, &held);
    Release(device, kNotReady, 0, 0x5A);
    SetLastError(0);
    ok = GetOverlappedResult(device, &held.ov, &bytes, TRUE);
    Fails("kernel.released_error", !ok, GetLastError(), ERROR_NOT_READY);
    Equal("kernel.released_error_record", InternalOf(held.ov), kNotReady);
    Equal("kernel.released_error_event", WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    SetLastError(0);
    ok = Release(device, 0, 0, 0);
    Fails("kernel.release_none_held", !ok, GetLastError(), ERROR_NOT_READY);

    // Completed at once with an error: the call fails with it; with a warning, the
    // bytes the driver counted still come back.
    KdrvCompletion completion{kInvalidParameter, 0, 0x77, {}};
    SetLastError(0);
    ok = Control(device, IOCTL_KDRV_COMPLETE, &completion, sizeof completion, out, 8, &bytes);
    Fails("kernel.complete_error", !ok, GetLastError(), ERROR_INVALID_PARAMETER);
    completion = KdrvCompletion{kOverflow, 4, 0x77, {}};
    std::memset(out, 0x11, sizeof out);
    SetLastError(0);
    ok = Control(device, IOCTL_KDRV_COMPLETE, &completion, sizeof completion, out, 8, &bytes);
    Fails("kernel.complete_warning", !ok, GetLastError(), ERROR_MORE_DATA);
    Check("kernel.complete_warning_bytes", bytes == 4 && out[3] == 0x77 && out[4] == 0x11,
          Seen(ok, GetLastError(), bytes) + ", byte 3 " + std::to_string(out[3]) + ", byte 4 " +
              std::to_string(out[4]));
    SetLastError(0);
    ok = Control(device, KDRV_CTL(0x7F), nullptr, 0, nullptr, 0, &bytes);
    Fails("kernel.unknown_control", !ok, GetLastError(), ERROR_INVALID_FUNCTION);

    // CancelIo: the driver's cancel routine ends the request as aborted, with no bytes.
    Hold(device, event, &held);
    Covers({"CancelIo"});
    Check("kernel.cancel_io", CancelIo(device) != FALSE, "error " + std::to_string(GetLastError()));
    Equal("kernel.cancelled_event_set", WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    SetLastError(0);
    bytes = 99;
    ok = GetOverlappedResult(device, &held.ov, &bytes, TRUE);
    Fails("kernel.cancelled_result", !ok, GetLastError(), ERROR_OPERATION_ABORTED);
    Equal("kernel.cancelled_no_bytes", bytes, 0);
    Equal("kernel.cancelled_record", InternalOf(held.ov), kCancelled);
    Equal("kernel.cancelled_untouched_output", held.out[0], 0x11);
    Equal("kernel.none_held_after_cancel", HeldCount(device), 0);

    // A request held through a second handle ends, cancelled, when that handle closes.
    HANDLE second = OpenDevice(FILE_FLAG_OVERLAPPED);
    Check("kernel.second_handle", second != INVALID_HANDLE_VALUE, "error " + std::to_string(GetLastError()));
    HANDLE secondEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Hold(second, secondEvent, &held);
    Fails("kernel.second_handle_pending", !held.started, held.error, ERROR_IO_PENDING);
    Equal("kernel.second_handle_held", HeldCount(device), 1);
    CloseHandle(second);
    Equal("kernel.close_ends_held", WaitForSingleObject(secondEvent, 5000), WAIT_OBJECT_0);
    Equal("kernel.close_cancels_held", InternalOf(held.ov), kCancelled);
    Equal("kernel.none_held_after_close", HeldCount(device), 0);
    CloseHandle(secondEvent);
    CloseHandle(event);
}

}  // namespace

void KernelChecks() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        Check("kernel.open_manager", false, "error " + std::to_string(GetLastError()));
        return;
    }
    if (SC_HANDLE old = OpenServiceW(manager, kService, SERVICE_ALL_ACCESS)) {  // an interrupted run's
        SERVICE_STATUS status;
        ControlService(old, SERVICE_CONTROL_STOP, &status);
        DeleteService(old);
        CloseServiceHandle(old);
    }
    const WString image = DriverImage();
    SC_HANDLE service = CreateServiceW(manager, kService, W("Conformance test driver"), SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!service) {
        Check("kernel.create_service", false, "error " + std::to_string(GetLastError()));
        CloseServiceHandle(manager);
        return;
    }
    SetLastError(0);
    HANDLE missing = OpenDevice(FILE_FLAG_OVERLAPPED);
    Fails("kernel.device_missing_before_start", missing == INVALID_HANDLE_VALUE, GetLastError(), ERROR_FILE_NOT_FOUND);
    if (missing != INVALID_HANDLE_VALUE) CloseHandle(missing);

    Covers({"StartServiceW"});
    BOOL started = StartServiceW(service, 0, nullptr);
    Check("kernel.start_driver", started != FALSE, "error " + std::to_string(GetLastError()));
    SERVICE_STATUS status{};
    QueryServiceStatus(service, &status);
    Equal("kernel.driver_running", status.dwCurrentState, SERVICE_RUNNING);
    if (started) {
        HANDLE device = OpenDevice(FILE_FLAG_OVERLAPPED);
        Check("kernel.open_device", device != INVALID_HANDLE_VALUE, "error " + std::to_string(GetLastError()));
        if (device != INVALID_HANDLE_VALUE) {
            DeviceChecks(device);
            CloseHandle(device);
        }
        // Stopped: its device goes with it.
        Check("kernel.stop_driver", ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE,
              "error " + std::to_string(GetLastError()));
        for (int i = 0; i < 100 && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
            Sleep(50);
        Equal("kernel.driver_stopped", status.dwCurrentState, SERVICE_STOPPED);
        SetLastError(0);
        missing = OpenDevice(FILE_FLAG_OVERLAPPED);
        Fails("kernel.device_gone_after_stop", missing == INVALID_HANDLE_VALUE, GetLastError(), ERROR_FILE_NOT_FOUND);
        if (missing != INVALID_HANDLE_VALUE) CloseHandle(missing);
    }
    DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

}  // namespace conf
