// The kernel capture device: opening it by service or by index, closing it, and the
// requests its wrappers send.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "display/display.h"
#include "platform/machine.h"
#include "support/machine_support.h"
#include "vcuser/vcuser.h"

namespace {

// The failure status given to SetFault, so that a faulted request completes as a failure and its
// wrapper is expected to answer 0.
constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001);
// The key under which the kernel driver stores "DeviceName". The tests overwrite that value to see
// which stored names VC_OpenDevice accepts.
const char16_t kParametersKey[] = u"SYSTEM\\CurrentControlSet\\Services\\zelcap\\Parameters";

// Boots a fresh machine whose capture device has the given name.
const ZELCAP_TEST_CONTROL* BootWithDeviceName(const std::string& name) {
    // Each call provisions a whole new machine, so a name set here is the only device name the
    // kernel side knows. Callers assert that the returned control is non-null before opening
    // anything.
    vctest::ProvisionOptions options;
    options.hardware.deviceName = name;
    vctest::ProvisionTestMachine(options);
    return vctest::KernelControl();
}

// Stores the bytes exactly as given and with the given byte count, so a caller can leave out the
// terminator. ASSERT_* macros return from the enclosing function, which is why this helper returns
// void.
void SetDeviceNameValue(const void* data, DWORD size) {
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"DeviceName", 0, REG_SZ, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

// The device a test opens is answered by the simulated capture unit: its key colour.
bool IsTheCaptureUnit(VC_DEVICE* device) { return VC_GetKeyColour(device) == ZELCAP_KEY_COLOUR; }

// Each name is the kernel device's own name, stored as "DeviceName" by the kernel driver,
// so a name that is refused would otherwise open. One machine per case: each runs in a
// process of its own.
struct DeviceNameCase {
    // The name the simulated kernel driver registers as its own. The test then opens it through
    // the service name "zelcap" at index 0.
    std::string name;
    // Whether that open is expected to succeed. Together the four cases put the boundary between
    // 21 and 22 characters.
    bool opens;
};

// Lets gtest print the case as its quoted name in failure messages instead of raw struct bytes.
void PrintTo(const DeviceNameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class DeviceName : public ::testing::TestWithParam<DeviceNameCase> {};

TEST_P(DeviceName, OpensWithAtMost21Characters) {
    ASSERT_NE(BootWithDeviceName(GetParam().name), nullptr);
    VC_DEVICE* device = VC_OpenDevice(u"zelcap", 0);
    // Success is compared with the expectation. VC_CloseDevice is then called even with null,
    // which the Device fixture's test shows does nothing.
    EXPECT_EQ(device != nullptr, GetParam().opens);
    if (device) {
        EXPECT_TRUE(IsTheCaptureUnit(device));
    }
    VC_CloseDevice(device);
}

INSTANTIATE_TEST_SUITE_P(OpenDevice, DeviceName,
                         ::testing::Values(DeviceNameCase{"zelcap", true}, DeviceNameCase{"C", true},
                                           DeviceNameCase{std::string(21, 'N'), true},
                                           DeviceNameCase{std::string(22, 'N'), false}),
                         [](const auto& info) {
                             // Names can't serve as test names, so the cases are named by length:
                             // Length6, Length1, Length21, Length22. The four lengths differ, so
                             // the names stay unique.
                             return "Length" + std::to_string(info.param.name.size());
                         });

TEST(OpenDevice, ServiceNameWithANonZeroIndexOpensNothing) {
    // Both ways of naming the device would find one called VidCap1.
    ASSERT_NE(BootWithDeviceName("VidCap1"), nullptr);
    // With a service name, only index 0 opens the device, even though the name found would be
    // VidCap1.
    EXPECT_EQ(VC_OpenDevice(u"zelcap", 1), nullptr);
    VC_DEVICE* device = VC_OpenDevice(u"zelcap", 0);
    ASSERT_NE(device, nullptr);
    VC_CloseDevice(device);
    // With no service name, index 1 reaches the same VidCap1. The earlier handle had to be closed
    // first because the device opens only once at a time.
    device = VC_OpenDevice(nullptr, 1);
    ASSERT_NE(device, nullptr);
    VC_CloseDevice(device);
}

TEST(OpenDevice, UnusableDeviceNameValues) {
    const std::u16string name(21, u'N');
    ASSERT_NE(BootWithDeviceName(platform::ToUtf8(name)), nullptr);
    struct Case {
        const char* what;
        // The byte count is taken from size() alone, so a terminator is stored only when the data
        // itself holds one.
        std::u16string data;  // stored as is, without a terminator unless it holds one
    };
    const Case cases[] = {
        // Fills the 44-byte buffer with no terminator: reading it as a name would run past
        // the buffer (the address sanitizer build reports such a read).
        {"44 bytes with no terminator", name + u"X"},
        {"empty", std::u16string(1, u'\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two bytes per UTF-16 unit. The first case, 22 units, fills the 44-byte buffer with no
        // room for a terminator.
        SetDeviceNameValue(c.data.data(), DWORD(c.data.size() * sizeof(char16_t)));
        EXPECT_EQ(VC_OpenDevice(u"zelcap", 0), nullptr);
    }
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // A 4-byte REG_DWORD in place of the string, to check that the value's type is refused.
    const DWORD number = 3;
    ASSERT_EQ(RegSetValueExW(key, u"DeviceName", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(VC_OpenDevice(u"zelcap", 0), nullptr) << "not a string";
    // Removing the value covers the case where the name is missing entirely.
    ASSERT_EQ(RegDeleteValueW(key, u"DeviceName"), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(VC_OpenDevice(u"zelcap", 0), nullptr) << "missing";

    // Counting the terminator gives (21 + 1) × 2 = 44 bytes, the same size as the refused first
    // case. That this one opens shows the refusal came from the missing terminator, not from the
    // length.
    SetDeviceNameValue(name.c_str(), DWORD((name.size() + 1) * sizeof(char16_t)));
    VC_DEVICE* device = VC_OpenDevice(u"zelcap", 0);
    EXPECT_NE(device, nullptr) << "the same name, terminated";
    VC_CloseDevice(device);
}

TEST(OpenDevice, WithoutAServiceNameTheIndexNamesTheDevice) {
    ASSERT_NE(BootWithDeviceName("VidCap3"), nullptr);
    // Index 2 and index 30 build names that don't match VidCap3, so nothing opens.
    EXPECT_EQ(VC_OpenDevice(nullptr, 2), nullptr);
    EXPECT_EQ(VC_OpenDevice(nullptr, 30), nullptr);
    VC_DEVICE* device = VC_OpenDevice(nullptr, 3);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(IsTheCaptureUnit(device));
    VC_CloseDevice(device);
    // The same path written out by hand.
    HANDLE h = CreateFileW(u"\\\\.\\VidCap3", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // The hand-built path works because the earlier handle is already closed; the device is
    // exclusive.
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
}

// Fixture: a fresh machine with the device already open through the service name, so each test
// starts from one open handle.
class Device : public ::testing::Test {
protected:
    void SetUp() override {
        vctest::ProvisionTestMachine();
        control = vctest::KernelControl();
        ASSERT_NE(control, nullptr);
        device = VC_OpenDevice(u"zelcap", 0);
        ASSERT_NE(device, nullptr);
        // Clearing after the open leaves the log holding only the requests the test itself makes.
        control->ClearLog();
    }
    // Closes whatever device holds at the end. One test reopens it, and this then closes the new
    // handle.
    void TearDown() override { VC_CloseDevice(device); }
    const ZELCAP_TEST_CONTROL* control = nullptr;
    VC_DEVICE* device = nullptr;
};

TEST_F(Device, OpenLeavesOnlyTheHandleTheCommandCodeAndTwoAutoResetEvents) {
    // Filled with zeros and then given the four values open should set. The memcmp therefore also
    // requires every other byte, padding included, to be zero.
    VC_DEVICE expected;
    memset(&expected, 0, sizeof expected);
    expected.hDevice = device->hDevice;
    expected.dwCommand = 6;
    expected.hCommandEvent = device->hCommandEvent;
    expected.hReplyEvent = device->hReplyEvent;
    EXPECT_EQ(memcmp(device, &expected, sizeof expected), 0);
    EXPECT_NE(device->hDevice, nullptr);
    EXPECT_NE(device->hCommandEvent, device->hReplyEvent);
    for (HANDLE event : {device->hCommandEvent, device->hReplyEvent}) {
        ASSERT_NE(event, nullptr);
        // For each event: it starts unsignalled, SetEvent signals it, and the first successful
        // wait consumes the signal, as auto-reset events do.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "created signalled";
        SetEvent(event);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "not auto-reset";
    }
}

TEST_F(Device, TheDeviceIsNotSharedAndCloseGivesItBack) {
    EXPECT_EQ(VC_OpenDevice(u"zelcap", 0), nullptr) << "opened twice";
    VC_CloseDevice(nullptr);
    EXPECT_TRUE(IsTheCaptureUnit(device)) << "closing null touched the open device";
    // Closing null must leave the existing handle open, so a second open is still refused.
    EXPECT_EQ(VC_OpenDevice(u"zelcap", 0), nullptr);

    VC_CloseDevice(device);
    device = VC_OpenDevice(u"zelcap", 0);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(IsTheCaptureUnit(device));
}

// Every wrapper sends exactly one request with its code and bytes, and answers what the
// kernel driver answered; a request the kernel driver fails answers 0.
TEST_F(Device, EachWrapperSendsItsRequest) {
    CONFIG_FORMAT format = {24, 320, 240, 6, 0, 0};
    // The wrapper sends as many bytes as the first word says: 20 here instead of 24. The kernel
    // driver answers 0 for the short format.
    CONFIG_FORMAT shortFormat = {20, 320, 240, 6, 0, 0};
    // Each structure's first word holds its own byte count: 12, 28 and 24.
    CONFIG_SOURCE source = {12, 1, 2};
    CONFIG_DISPLAY display = {28, 100, 50, 60, -10, 7, 3};
    ALLOC_MEM allocMem = {24, 1024 * 768 * 2, 153600, 1024, 768, 16};
    OVERLAY_REGION region;
    memset(&region, 0, sizeof region);
    region.dwCount = 1;
    region.rcRects[0] = {10, 20, 330, 260};
    // A rectangle past dwCount is still expected among the sent bytes. The whole region goes out:
    // 4 + 64 × 16 = 1028 bytes.
    region.rcRects[63] = {1, 2, 3, 4};
    RECT offset = {4, 8, 324, 248};

    // Copies an object's bytes so the expected input can be compared with what the log recorded.
    auto bytes = [](const void* p, size_t n) {
        const BYTE* b = static_cast<const BYTE*>(p);
        return std::vector<uint8_t>(b, b + n);
    };
    struct Case {
        const char* what;
        // Wrapped to return DWORD, so wrappers answering BOOL and DWORD can share one table.
        std::function<DWORD()> call;
        DWORD code;
        std::vector<uint8_t> input;
        DWORD answer;
    };
    // In this order: the overlay mode follows the last announced off-screen block.
    const std::vector<Case> cases = {
        {"ConfigFormat", [&] { return DWORD(VC_ConfigFormat(device, &format)); }, 0x1D0804, bytes(&format, 24), 1},
        {"ConfigFormat, length from the first word", [&] { return DWORD(VC_ConfigFormat(device, &shortFormat)); },
         0x1D0804, bytes(&shortFormat, 20), 0},
        {"ConfigSource", [&] { return DWORD(VC_ConfigSource(device, &source)); }, 0x1D0808, bytes(&source, 12), 1},
        {"ConfigDisplay", [&] { return DWORD(VC_ConfigDisplay(device, &display)); }, 0x1D080C, bytes(&display, 28),
         1},
        {"GetOverlayMode, no block", [&] { return VC_GetOverlayMode(device); }, 0x1D0810, {}, 0},
        {"SetAllocMem", [&] { return DWORD(SCU_SetAllocMem(device, &allocMem)); }, 0x1D0884, bytes(&allocMem, 24), 1},
        {"GetOverlayMode", [&] { return VC_GetOverlayMode(device); }, 0x1D0810, {}, 1},
        {"GetKeyColour", [&] { return VC_GetKeyColour(device); }, 0x1D081C, {}, ZELCAP_KEY_COLOUR},
        {"SetOverlayRect", [&] { return DWORD(VC_SetOverlayRect(device, &region)); }, 0x1D0820,
         bytes(&region, 1028), 1},
        {"SetOverlayOffset", [&] { return DWORD(VC_SetOverlayOffset(device, &offset)); }, 0x1D0824,
         bytes(&offset, 16), 1},
        {"Overlay on", [&] { return DWORD(VC_Overlay(device, 5)); }, 0x1D0830, {}, 1},
        {"Overlay off", [&] { return DWORD(VC_Overlay(device, FALSE)); }, 0x1D0834, {}, 1},
        {"Capture on", [&] { return DWORD(VC_Capture(device, TRUE)); }, 0x1D0828, {}, 1},
        {"Capture off", [&] { return DWORD(VC_Capture(device, FALSE)); }, 0x1D082C, {}, 1},
    };
    // Each case runs twice: once served normally, then with a failure set on its own code, which
    // must make the wrapper answer 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control->ClearLog();
        EXPECT_EQ(c.call(), c.answer);
        auto log = vctest::KernelLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].code, c.code);
        EXPECT_EQ(log[0].input, c.input);

        control->ClearLog();
        control->SetFault(c.code, ZELCAP_FAULT_FAIL, kStatusUnsuccessful, 1);
        EXPECT_EQ(c.call(), 0u) << "a failed request";
        log = vctest::KernelLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].code, c.code);
        // Clearing the fault keeps it from reaching the next case, which may use the same code, as
        // the two Overlay and Capture cases do.
        control->ClearFaults();
    }
}

// Mend: a request the kernel never ends no longer holds its sender for good: it is
// cancelled after a bounded wait and answers 0, and its output is not written.
TEST_F(Device, ARequestTheKernelNeverEndsIsCancelledAndAnswersZero) {
    CONFIG_FORMAT format = {24, 320, 240, 6, 0, 0};
    struct Case {
        const char* what;
        std::function<DWORD()> call;
        DWORD code;
    };
    const Case cases[] = {
        {"ConfigFormat", [&] { return DWORD(VC_ConfigFormat(device, &format)); }, ZELCAP_IOCTL_CONFIG_FORMAT},
        {"GetKeyColour", [&] { return VC_GetKeyColour(device); }, ZELCAP_IOCTL_GET_KEY_COLOUR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // STUCK holds the request pending. The wrapper has to stop waiting on its own for the call
        // to return at all.
        control->SetFault(c.code, ZELCAP_FAULT_STUCK, 0, 1);
        EXPECT_EQ(c.call(), 0u);
        ZELCAP_STATE state{};
        control->GetState(&state);
        // No held request left means the wrapper cancelled it rather than abandoning it.
        EXPECT_EQ(state.pendingHeld, 0u) << "the request is still pending";
        // A second call on the same handle is answered non-zero: 1 for the format, the key colour
        // for the colour query.
        EXPECT_NE(c.call(), 0u) << "the next request is served";
    }
}

TEST_F(Device, AnOverlayRegionWithoutRectanglesSendsNothing) {
    OVERLAY_REGION region;
    // dwCount stays 0, so the filled rectangle is ignored. The wrapper refuses with FALSE and
    // sends no request.
    memset(&region, 0, sizeof region);
    region.rcRects[0] = {10, 20, 330, 260};
    EXPECT_EQ(VC_SetOverlayRect(device, &region), FALSE);
    EXPECT_TRUE(vctest::KernelLog().empty());
}

}  // namespace
