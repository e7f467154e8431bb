// The I/O manager with a small kernel driver module (tests/kmod/echo_driver):
// machine start-up, opening devices, buffered requests with and without
// OVERLAPPED, completion order, cancellation and unloading.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "../platform/src/kernel/kernel_modules.h"
#include "echo_driver.h"
#include "platform/machine.h"
#include "win/ddk.h"
#include "win/windows.h"

namespace {

namespace fs = std::filesystem;

// Creates or opens the service key under HKLM\SYSTEM\CurrentControlSet\Services and writes a
// kernel-driver Type, the given Start and ImagePath, plus a Parameters\DeviceName value only when
// a device name is passed; an ASSERT failure returns from this void helper before any later value
// is written.
void SetService(const char16_t* name, DWORD start, const char16_t* imagePath, const char16_t* deviceName = nullptr) {
    const std::u16string path = std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + name;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD type = SERVICE_KERNEL_DRIVER;
    RegSetValueExW(key, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4);
    RegSetValueExW(key, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), 4);
    // The byte count includes the terminator at two bytes per char16_t, e.g. u"Echo2" has length
    // 5, giving (5 + 1) * 2 = 12 bytes.
    RegSetValueExW(key, u"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(imagePath),
                   DWORD((std::char_traits<char16_t>::length(imagePath) + 1) * 2));
    if (deviceName) {
        HKEY parameters = nullptr;
        ASSERT_EQ(RegCreateKeyExW(key, u"Parameters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parameters, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(parameters, u"DeviceName", 0, REG_SZ, reinterpret_cast<const BYTE*>(deviceName),
                       DWORD((std::char_traits<char16_t>::length(deviceName) + 1) * 2));
        RegCloseKey(parameters);
    }
    RegCloseKey(key);
}

// Reads the DWORD "Unloads" from the service's Parameters key, and yields 0 when that key cannot
// be opened, as for a service never given one.
DWORD ReadUnloads(const char16_t* service) {
    const std::u16string path = std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + service + u"\\Parameters";
    HKEY key = nullptr;
    DWORD value = 0, size = 4;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    RegQueryValueExW(key, u"Unloads", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return value;
}

// Looks up an export of the module loaded for the named service and casts it to the
// function-pointer type F; a failed lookup is reported with the symbol's name but the test goes on
// with the result.
template <typename F>
F Export(const char* name, std::u16string_view service = u"Echo") {
    auto symbol = reinterpret_cast<F>(platform::KernelModuleSymbol(service, name));
    EXPECT_NE(symbol, nullptr) << name;
    return symbol;
}

// Takes a snapshot of the counters and last-request details the driver keeps; tests compare two
// snapshots or read one right after a request.
EchoRecord Record() {
    EchoRecord record{};
    Export<EchoReadRecordFn>("EchoReadRecord")(&record);
    return record;
}

// By default the open is read-only, shares nothing (so it is exclusive) and is overlapped;
// OPEN_EXISTING means a device that is not there fails rather than being created.
HANDLE Open(const char16_t* path, DWORD access = GENERIC_READ, DWORD share = 0, DWORD flags = FILE_FLAG_OVERLAPPED) {
    return CreateFileW(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
}

// The event is manual-reset and starts unsignalled, so Signalled polls with a zero timeout and
// stays true until reset; Status reads the NTSTATUS the I/O manager stores in Internal.
struct Overlapped : OVERLAPPED {
    Overlapped() : OVERLAPPED{} { hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(hEvent); }
    bool Signalled() const { return WaitForSingleObject(hEvent, 0) == WAIT_OBJECT_0; }
    NTSTATUS Status() const { return NTSTATUS(Internal); }
};

// The machine is booted once for the whole suite, so every test shares the same running Echo
// driver and whatever its counters already hold.
class IoManager : public ::testing::Test {
protected:
    // Echo starts automatically; Missing (system start) has no module and must not
    // keep Echo from starting; Echo2 (demand start, its own copy of the module)
    // is started only when asked.
    static void SetUpTestSuite() {
        // Errors go to ec, so a link or copy left from an earlier run does not stop the suite;
        // echo2.sys is overwritten each time.
        fs::create_directories(platform::DriversDirectory());
        std::error_code ec;
        fs::create_symlink(VC_ECHO_DRIVER_MODULE, platform::DriversDirectory() / "echo.sys", ec);
        fs::copy_file(VC_ECHO_DRIVER_MODULE, platform::DriversDirectory() / "echo2.sys",
                      fs::copy_options::overwrite_existing, ec);
        // Echo's ImagePath is upper-case and \SystemRoot-rooted while the link is echo.sys; the
        // start-up test still expects Echo loaded.
        SetService(u"Echo", SERVICE_AUTO_START, u"\\SystemRoot\\System32\\DRIVERS\\ECHO.SYS");
        SetService(u"Missing", SERVICE_SYSTEM_START, u"System32\\drivers\\missing.sys");
        SetService(u"Echo2", SERVICE_DEMAND_START, u"System32\\drivers\\echo2.sys", u"Echo2");
        // Booting comes last because start-up reads the service keys just written.
        platform::BootMachine();
    }

    // Completes every request a test left held, with fill 0, until the export returns false, so no
    // pending request carries over into the next test.
    void TearDown() override {
        while (Export<EchoCompleteHeldFn>("EchoCompleteHeld")(0)) {
        }
    }
};

TEST_F(IoManager, MachineStartUpStartsTheAutomaticDriversOnly) {
    EXPECT_TRUE(platform::IsKernelDriverLoaded(u"Echo"));
    EXPECT_FALSE(platform::IsKernelDriverLoaded(u"Missing"));
    EXPECT_FALSE(platform::IsKernelDriverLoaded(u"Echo2"));
    // The test expects the driver to have recorded a name-collision status for its second device
    // creation.
    EXPECT_EQ(Record().secondDeviceStatus, STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(platform::KernelModuleSymbol(u"Missing", "DriverEntry"), nullptr);
    // An export that does not exist yields null even though the service name is given in a
    // different case.
    EXPECT_EQ(platform::KernelModuleSymbol(u"ECHO", "EchoNoSuchExport"), nullptr);
}

TEST_F(IoManager, OpensDevicesByNameWithoutRegardToCase) {
    struct Case {
        const char16_t* path;
        DWORD error;
    };
    // Device names match without regard to case; Echo2 is demand-start and has no device yet, and
    // an empty name fails as a path rather than a file.
    const Case cases[] = {
        {u"\\\\.\\eCHo", ERROR_SUCCESS},
        {u"\\\\.\\Nothing", ERROR_FILE_NOT_FOUND},
        {u"\\\\.\\Echo2", ERROR_FILE_NOT_FOUND},  // not started
        {u"\\\\.\\", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Presetting a value no case expects proves each open wrote its own last error,
        // ERROR_SUCCESS included.
        SetLastError(12345);
        HANDLE h = Open(c.path);
        EXPECT_EQ(GetLastError(), c.error) << platform::ToUtf8(c.path);
        EXPECT_EQ(h == INVALID_HANDLE_VALUE, c.error != ERROR_SUCCESS);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
    }
}

TEST_F(IoManager, SharingRules) {
    constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
    struct Case {
        DWORD access1, share1, access2, share2;
        bool secondOpens;
    };
    // Each row opens a first handle, then a second; a refused second open must report
    // ERROR_SHARING_VIOLATION. Access 0 in the last row conflicts with nothing, not even an
    // exclusive open.
    const Case cases[] = {
        {R, 0, R, SR | SW, false},  // the first open is exclusive
        {R, SR, R, 0, false},       // the second wants exclusivity of an open device
        {R, SR, R, SR, true},
        {R, SR, W, SR, false},  // writing not shared
        {R, SR | SW, W, SR, true},
        {R, 0, 0, SR, true},  // an open for neither reading nor writing does not conflict
    };
    for (const auto& c : cases) {
        HANDLE first = Open(u"\\\\.\\Echo", c.access1, c.share1);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        SetLastError(0);
        HANDLE second = Open(u"\\\\.\\Echo", c.access2, c.share2);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens) << c.access1 << " " << c.share1 << " " << c.access2;
        if (!c.secondOpens) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        }
        if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
        // Both handles close before the next row, whose first open may be exclusive.
        CloseHandle(first);
    }
    // Closing releases the device.
    HANDLE again = Open(u"\\\\.\\Echo");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_F(IoManager, ARefusedOpenLeavesNoTraceAndAClosedHandleIsCleanedUpThenClosed) {
    const EchoRecord before = Record();
    SetLastError(0);
    // GENERIC_EXECUTE makes the open fail with access denied.
    EXPECT_EQ(Open(u"\\\\.\\Echo", GENERIC_READ | GENERIC_EXECUTE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    HANDLE h = Open(u"\\\\.\\Echo");  // exclusive: nothing of the refused open remains
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    const EchoRecord after = Record();
    // Both opens reached the driver's create, but only the accepted one got a cleanup and a close,
    // so the refused open was undone without them.
    EXPECT_EQ(after.creates - before.creates, 2);
    EXPECT_EQ(after.cleanups - before.cleanups, 1);
    EXPECT_EQ(after.closes - before.closes, 1);
    // Closing the same handle twice fails with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(IoManager, SynchronousRequestsWorkOnACopyAndCopyTheOutputBack) {
    struct Case {
        DWORD in, out;
        bool sameBuffer;
        DWORD flags;
    };
    const Case cases[] = {
        {16, 8, false, FILE_FLAG_OVERLAPPED}, {4, 16, false, 0}, {40, 40, true, FILE_FLAG_OVERLAPPED},
        {0, 12, false, 0},                    {12, 0, false, 0},
    };
    for (const auto& c : cases) {
        HANDLE h = Open(u"\\\\.\\Echo", GENERIC_READ, 0, c.flags);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::array<BYTE, 64> input{}, output{};
        // Input holds 1..64, so each byte's complement differs from its neighbours and the 0x11
        // fill marks untouched output.
        for (size_t i = 0; i < input.size(); ++i) input[i] = BYTE(i + 1);
        output.fill(0x11);
        BYTE* in = input.data();
        BYTE* out = c.sameBuffer ? input.data() : output.data();
        const std::array<BYTE, 64> original = input;
        // 999 cannot equal any expected count, so the check proves the call wrote it.
        DWORD bytes = 999;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_ECHO_TRANSFORM, c.in ? in : nullptr, c.in, c.out ? out : nullptr, c.out,
                                    &bytes, nullptr));
        EXPECT_EQ(bytes, c.out) << "the driver's overstated count is cut to the output size";
        const EchoRecord record = Record();
        EXPECT_EQ(record.inputLength, c.in);
        EXPECT_EQ(record.outputLength, c.out);
        // The driver's system buffer is neither caller buffer, so it worked on a copy.
        EXPECT_NE(record.systemBuffer, static_cast<const void*>(in));
        EXPECT_NE(record.systemBuffer, static_cast<const void*>(out));
        for (DWORD i = 0; i < 64; ++i) {
            // Below min(in, out) a byte is the complement of the input, from in up to out it is
            // 0xEE, and past out it is untouched. For {4, 16}: bytes 0..3 become 0xFE..0xFB, 4..15
            // are 0xEE, 16..63 stay 0x11.
            const BYTE expected = i >= c.out ? (c.sameBuffer ? original[i] : BYTE(0x11))
                                  : i < c.in ? BYTE(~original[i])
                                             : BYTE(0xEE);
            ASSERT_EQ(out[i], expected) << "byte " << i << " in " << c.in << " out " << c.out;
        }
        if (!c.sameBuffer) {
            // With separate buffers the caller's input is unchanged.
            EXPECT_EQ(input, original) << "the driver changed its copy only";
        }
        CloseHandle(h);
    }
}

TEST_F(IoManager, ARequestCompletedAtOnceWithOverlappedFillsItAndSetsItsEvent) {
    HANDLE h = Open(u"\\\\.\\Echo");
    Overlapped ov;
    BYTE in[4] = {1, 2, 3, 4}, out[4] = {};
    DWORD bytes = 0;
    // An OVERLAPPED request completed at once returns TRUE and still fills Internal, InternalHigh
    // and the event.
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_ECHO_TRANSFORM, in, 4, out, 4, &bytes, &ov));
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(ov.Status(), STATUS_SUCCESS);
    EXPECT_EQ(ov.InternalHigh, 4u);
    EXPECT_TRUE(ov.Signalled());
    EXPECT_EQ(out[3], BYTE(~4));

    // A failure is reported the same way, at once and in the OVERLAPPED.
    EchoStatusRequest request{STATUS_INVALID_PARAMETER, 0};
    // Resetting first shows the failed call set the event itself.
    ResetEvent(ov.hEvent);
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_ECHO_STATUS, &request, sizeof request, nullptr, 0, &bytes, &ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ov.Status(), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(ov.Signalled());
    CloseHandle(h);
}

TEST_F(IoManager, FailureStatusesBecomeWin32Errors) {
    struct Case {
        NTSTATUS status;
        bool leaveIncomplete;
        BOOL result;
        DWORD error;
        bool outputCopied;
    };
    const Case cases[] = {
        {STATUS_INVALID_PARAMETER, false, FALSE, ERROR_INVALID_PARAMETER, false},
        {STATUS_INVALID_DEVICE_REQUEST, false, FALSE, ERROR_INVALID_FUNCTION, false},
        {STATUS_CANCELLED, false, FALSE, ERROR_OPERATION_ABORTED, false},
        {STATUS_UNSUCCESSFUL, false, FALSE, ERROR_GEN_FAILURE, false},
        {STATUS_NOT_SUPPORTED, false, FALSE, ERROR_NOT_SUPPORTED, false},
        {STATUS_BUFFER_TOO_SMALL, false, FALSE, ERROR_INSUFFICIENT_BUFFER, false},
        {NTSTATUS(0xC0001234), false, FALSE, ERROR_GEN_FAILURE, false},
        // Warnings fail the call but still deliver the output.
        {STATUS_DEVICE_BUSY, false, FALSE, ERROR_BUSY, true},
        {STATUS_BUFFER_OVERFLOW, false, FALSE, ERROR_MORE_DATA, true},
        // A driver that returns a status without completing the request.
        {STATUS_UNSUCCESSFUL, true, FALSE, ERROR_GEN_FAILURE, false},
        {STATUS_SUCCESS, true, TRUE, 0xDEAD, true},
    };
    HANDLE h = Open(u"\\\\.\\Echo");
    for (const auto& c : cases) {
        // leaveIncomplete asks the driver to return the status without completing the request.
        EchoStatusRequest request{c.status, c.leaveIncomplete};
        BYTE out[8];
        std::memset(out, 0x11, sizeof out);
        DWORD bytes = 999;
        // The STATUS_SUCCESS row expects 0xDEAD afterwards, so a successful call leaves the last
        // error as it was.
        SetLastError(0xDEAD);
        EXPECT_EQ(DeviceIoControl(h, IOCTL_ECHO_STATUS, &request, sizeof request, out, sizeof out, &bytes, nullptr),
                  c.result)
            << std::hex << c.status;
        EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
        // Without a copy-back, bytes is 0 and out keeps its 0x11 fill; with one, all 8 bytes
        // arrive and the last is 0xAB.
        EXPECT_EQ(bytes, c.outputCopied ? 8u : 0u) << std::hex << c.status;
        EXPECT_EQ(out[7], c.outputCopied ? 0xAB : 0x11) << std::hex << c.status;
    }

    // Requests the driver does not know, and requests needing access the handle lacks.
    SetLastError(0);
    // An unknown control code fails with ERROR_INVALID_FUNCTION.
    EXPECT_FALSE(DeviceIoControl(h, ECHO_CTL(99), nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    // The handle is read-only, so a control needing write access is refused before the driver.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_ECHO_WRITE_ACCESS, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RtlNtStatusToDosError(STATUS_PENDING), DWORD(ERROR_IO_PENDING));
    CloseHandle(h);
}

TEST_F(IoManager, APendingRequestCompletesLaterFromAnotherThread) {
    HANDLE h = Open(u"\\\\.\\Echo");
    Overlapped ov;
    // The event is set before issuing, so seeing it unsignalled afterwards proves the call reset
    // it.
    SetEvent(ov.hEvent);  // issuing resets it
    std::array<BYTE, 16> out;
    out.fill(0x11);
    DWORD bytes = 999;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_ECHO_HOLD, nullptr, 0, out.data(), 16, &bytes, &ov));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(ov.Status(), STATUS_PENDING);
    EXPECT_FALSE(ov.Signalled());

    // Without waiting, an unfinished request reports ERROR_IO_INCOMPLETE and the output is still
    // untouched.
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
    EXPECT_EQ(out[0], 0x11);

    // The 20 ms delay lets the main thread enter its wait before the held request completes with
    // fill 0x5A.
    std::thread kernel([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Export<EchoCompleteHeldFn>("EchoCompleteHeld")(0x5A);
    });
    // With bWait TRUE this blocks until the completion arrives from the other thread.
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &bytes, TRUE));
    kernel.join();
    EXPECT_EQ(bytes, 16u);
    EXPECT_EQ(ov.Status(), STATUS_SUCCESS);
    EXPECT_TRUE(ov.Signalled());
    for (BYTE b : out) EXPECT_EQ(b, 0x5A);

    // Without an event GetOverlappedResult waits for the request itself.
    OVERLAPPED bare{};
    BYTE in = 0x33;
    BYTE out2[4] = {};
    // The driver may complete before the call returns, so FALSE is accepted only with
    // ERROR_IO_PENDING; no byte count pointer is needed with an OVERLAPPED.
    if (!DeviceIoControl(h, IOCTL_ECHO_ASYNC, &in, 1, out2, 4, nullptr, &bare)) {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    EXPECT_TRUE(GetOverlappedResult(h, &bare, &bytes, TRUE));
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(out2[3], 0x33);
    CloseHandle(h);
}

TEST_F(IoManager, TheEventIsSetOnlyAfterTheOutputIsCopied) {
    HANDLE h = Open(u"\\\\.\\Echo");
    // Two requests in flight at a time, completed by the driver's own thread, as the
    // capture worker keeps two slots; each wake-up must find its output complete.
    Overlapped ov[2];
    std::array<std::array<BYTE, 256>, 2> out;
    BYTE in[2];
    // Each issue puts round * 7 + 1 into the input, e.g. round 3 gives 22 and round 40 wraps to
    // 25, and zeroes the output so stale bytes cannot pass.
    auto issue = [&](int slot, int round) {
        in[slot] = BYTE(round * 7 + 1);
        out[slot].fill(0);
        if (!DeviceIoControl(h, IOCTL_ECHO_ASYNC, &in[slot], 1, out[slot].data(), 256, nullptr, &ov[slot])) {
            ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        }
    };
    const HANDLE events[] = {ov[0].hEvent, ov[1].hEvent};
    int rounds[2] = {0, 1};
    issue(0, rounds[0]);
    issue(1, rounds[1]);
    // Slot 0 handles even rounds and slot 1 odd ones; each wake-up checks all 256 bytes, then
    // reissues that slot with its round advanced by 2.
    for (int done = 0; done < 2000; ++done) {
        const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE) - WAIT_OBJECT_0;
        ASSERT_LT(which, 2u);
        ASSERT_EQ(ov[which].Status(), STATUS_SUCCESS);
        ASSERT_EQ(ov[which].InternalHigh, 256u);
        const BYTE expected = BYTE(rounds[which] * 7 + 1);
        for (BYTE b : out[which]) ASSERT_EQ(b, expected) << "round " << rounds[which];
        rounds[which] += 2;
        issue(int(which), rounds[which]);
    }
    // Two requests are still in flight after the loop; waiting keeps ov and out alive until the
    // driver writes them.
    for (auto& o : ov) WaitForSingleObject(o.hEvent, INFINITE);
    CloseHandle(h);
}

TEST_F(IoManager, CallersWithoutAnOverlappedHandleOrBlockWaitForPendedRequests) {
    BYTE in = 0x42, out[16] = {};
    DWORD bytes = 0;
    // Both opens share read so they can coexist.
    HANDLE overlappedHandle = Open(u"\\\\.\\Echo", GENERIC_READ, FILE_SHARE_READ);
    // An overlapped handle without an OVERLAPPED makes the call block until the request completes,
    // then return TRUE with the count.
    EXPECT_TRUE(DeviceIoControl(overlappedHandle, IOCTL_ECHO_ASYNC, &in, 1, out, 16, &bytes, nullptr));
    EXPECT_EQ(bytes, 16u);
    EXPECT_EQ(out[15], 0x42);

    HANDLE plainHandle = Open(u"\\\\.\\Echo", GENERIC_READ, FILE_SHARE_READ, 0);
    Overlapped ov;
    in = 0x43;
    // A non-overlapped handle given an OVERLAPPED also blocks, yet still fills InternalHigh and
    // sets the event.
    EXPECT_TRUE(DeviceIoControl(plainHandle, IOCTL_ECHO_ASYNC, &in, 1, out, 16, &bytes, &ov));
    EXPECT_EQ(out[15], 0x43);
    EXPECT_EQ(ov.InternalHigh, 16u);
    EXPECT_TRUE(ov.Signalled());
    CloseHandle(plainHandle);
    CloseHandle(overlappedHandle);
}

TEST_F(IoManager, ClosingAHandleCancelsItsPendingRequestsThroughCleanup) {
    HANDLE closing = Open(u"\\\\.\\Echo", GENERIC_READ, FILE_SHARE_READ);
    HANDLE staying = Open(u"\\\\.\\Echo", GENERIC_READ, FILE_SHARE_READ);
    Overlapped ov1, ov2;
    BYTE out1[8], out2[8];
    EXPECT_FALSE(DeviceIoControl(closing, IOCTL_ECHO_HOLD, nullptr, 0, out1, 8, nullptr, &ov1));
    EXPECT_FALSE(DeviceIoControl(staying, IOCTL_ECHO_HOLD, nullptr, 0, out2, 8, nullptr, &ov2));
    // Each handle holds one request in the driver.
    EXPECT_EQ(Export<EchoHeldCountFn>("EchoHeldCount")(), 2u);

    // Closing one handle cancels only its own held request, leaving the other handle's pending.
    EXPECT_TRUE(CloseHandle(closing));
    EXPECT_TRUE(ov1.Signalled());
    EXPECT_EQ(ov1.Status(), STATUS_CANCELLED);
    EXPECT_FALSE(ov2.Signalled());
    EXPECT_EQ(Export<EchoHeldCountFn>("EchoHeldCount")(), 1u);
    CloseHandle(staying);
    // Closing the second handle cancels the request it held.
    EXPECT_EQ(ov2.Status(), STATUS_CANCELLED);
}

TEST_F(IoManager, ARequestCompletingAfterItsHandleIsClosedIsStillDelivered) {
    // 200 rounds let the driver's thread complete both before and after the close; either way the
    // output and count must arrive, and the 5000 ms timeout turns a lost completion into a
    // failure, not a hang.
    for (int i = 0; i < 200; ++i) {
        HANDLE h = Open(u"\\\\.\\Echo");
        Overlapped ov;
        BYTE in = BYTE(i), out[32] = {};
        DeviceIoControl(h, IOCTL_ECHO_ASYNC, &in, 1, out, 32, nullptr, &ov);
        CloseHandle(h);  // the driver's thread may complete before or after this
        ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
        ASSERT_EQ(out[31], BYTE(i));
        ASSERT_EQ(ov.InternalHigh, 32u);
    }
}

TEST_F(IoManager, CancelIoCancelsTheCallingThreadsRequests) {
    HANDLE h = Open(u"\\\\.\\Echo");
    Overlapped mine, theirs;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_ECHO_HOLD, nullptr, 0, nullptr, 0, nullptr, &mine));
    // The second request is issued from another thread, which is joined, so it stays outstanding
    // after its thread has ended.
    std::thread([&] { DeviceIoControl(h, IOCTL_ECHO_HOLD, nullptr, 0, nullptr, 0, nullptr, &theirs); }).join();
    // CancelIo cancels only requests issued by the calling thread, so mine ends aborted while
    // theirs stays pending.
    EXPECT_TRUE(CancelIo(h));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &mine, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(GetOverlappedResult(h, &theirs, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
    // One request is still held, so the export returns true and completes theirs.
    EXPECT_TRUE(Export<EchoCompleteHeldFn>("EchoCompleteHeld")(0));
    EXPECT_TRUE(GetOverlappedResult(h, &theirs, &bytes, TRUE));
    CloseHandle(h);
}

TEST_F(IoManager, HandlesOfTheWrongKindAreRefused) {
    HANDLE h = Open(u"\\\\.\\Echo");
    Overlapped ov;
    HANDLE event = ov.hEvent;
    DWORD bytes;
    SetLastError(0);
    // An event handle is refused where a device handle is expected, by both calls.
    EXPECT_FALSE(DeviceIoControl(event, IOCTL_ECHO_TRANSFORM, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(GetOverlappedResult(event, &ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    OVERLAPPED badEvent{};
    // A device handle in hEvent is refused before the request is issued.
    badEvent.hEvent = h;  // a device is not an event
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_ECHO_TRANSFORM, nullptr, 0, nullptr, 0, &bytes, &badEvent));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(h);
}

TEST_F(IoManager, DriversLoadAndUnloadOnDemand) {
    // An unknown service, an image file that is not there, and unloading a driver never started
    // each give their own service error.
    EXPECT_EQ(platform::LoadKernelDriver(u"NoSuchService"), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(platform::LoadKernelDriver(u"Missing"), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(platform::UnloadKernelDriver(u"Echo2"), DWORD(ERROR_SERVICE_NOT_ACTIVE));

    // Two rounds show a driver can be loaded again after unloading, and that its Unloads count
    // goes up by one each time.
    for (DWORD round = 1; round <= 2; ++round) {
        ASSERT_EQ(platform::LoadKernelDriver(u"Echo2"), DWORD(ERROR_SUCCESS));
        // Service names compare without regard to case, so "echo2" is already running.
        EXPECT_EQ(platform::LoadKernelDriver(u"echo2"), DWORD(ERROR_SERVICE_ALREADY_RUNNING));
        HANDLE h = Open(u"\\\\.\\Echo2");
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Unloading is refused while a handle to the device is open.
        EXPECT_EQ(platform::UnloadKernelDriver(u"Echo2"), DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(platform::UnloadKernelDriver(u"Echo2"), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(ReadUnloads(u"Echo2"), round) << "DriverUnload ran";
        // After unloading the device name is gone and the module's exports no longer resolve.
        EXPECT_EQ(Open(u"\\\\.\\Echo2"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(platform::KernelModuleSymbol(u"Echo2", "DriverEntry"), nullptr);
    }
}

}  // namespace
