// Channel open and close through the multimedia layer on a provisioned machine:
// building, sharing and releasing the board, the failures of a capture open, the
// off-screen block and DCI provider that channel close gives back, and the channel
// capabilities. A configuration instance stays open in every test, so that the
// library stays loaded and its globals live across channel opens and closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "driver/driver.h"
#include "display/display_control.h"
#include "platform/gdi.h"
#include "platform/frontend.h"
#include "platform/machine.h"
#include "platform/testhooks.h"
#include "support/machine_support.h"
#include "win/windows.h"
#include "zelcap/zelcap_control.h"

namespace {

constexpr const char16_t* kParametersKey = u"SYSTEM\\CurrentControlSet\\Services\\zelcap\\Parameters";
constexpr const char16_t* kCaption = u"Corvane Capture Driver";
constexpr const char16_t* kModeNotSupported =
    u"Video Function Not Supported in this Mode ! \n Please Change to Another Mode";
constexpr const char16_t* kOutOfMemory = u"   Out of Memory in this Mode ! \nPlease Change to Another Mode";

using KernelRequest = vctest::LoggedRequest;

struct OpenResult {
    HDRVR hDriver = nullptr;
    DWORD error = 0;
};

std::optional<DWORD> ReadParameter(const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
    DWORD value = 0, type = 0, size = sizeof value;
    const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD) return {};
    return value;
}

void WriteParameter(const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

// The driver opens the device without sharing, so a probe open fails while the
// driver holds it.
bool DeviceHeldOpen() {
    HANDLE h = CreateFileW(u"\\\\.\\zelcap", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        return true;
    }
    CloseHandle(h);
    return false;
}

// The 32-bit words of a request's input record.
std::vector<uint32_t> Words(const KernelRequest& request) {
    std::vector<uint32_t> fields(request.input.size() / 4);
    std::memcpy(fields.data(), request.input.data(), fields.size() * 4);
    return fields;
}

std::vector<uint32_t> Codes(const std::vector<KernelRequest>& log) {
    std::vector<uint32_t> codes;
    for (const auto& r : log) codes.push_back(r.code);
    return codes;
}

const std::vector<uint32_t> kBoardCreationRequests = {ZELCAP_IOCTL_CONFIG_FORMAT, ZELCAP_IOCTL_CONFIG_SOURCE,
                                                      ZELCAP_IOCTL_CONFIG_DISPLAY, ZELCAP_IOCTL_SET_ALLOC_MEM};

class ChannelTest : public ::testing::Test {
protected:
    void Provision(const hw::HardwareDescription& hardware = {}, bool installKernelDriver = true) {
        vctest::ProvisionOptions options;
        options.hardware = hardware;
        options.installKernelDriver = installKernelDriver;
        vctest::ProvisionTestMachine(options);
        platform::BootMachine();
        platform::SetMessageBoxEcho(false);
        hConfig_ = OpenDriver(u"msvideo", nullptr, 0);
        ASSERT_NE(hConfig_, nullptr);
        if (installKernelDriver) {
            auto proc = reinterpret_cast<ZELCAP_TEST_CONTROL_PROC>(
                platform::KernelModuleSymbol(u"zelcap", ZELCAP_TEST_CONTROL_SYMBOL));
            ASSERT_NE(proc, nullptr);
            kernel_ = proc();
            ASSERT_NE(kernel_, nullptr);
            kernel_->ClearLog();
        }
        platform::ClearDisplayEscapeLog();
        platform::ClearMessageBoxLog();
    }

    void TearDown() override {
        if (hConfig_ != nullptr) CloseDriver(hConfig_, 0, 0);
    }

    static OpenResult Open(DWORD flags) {
        VIDEO_OPEN_PARMS parms{};
        parms.dwSize = sizeof parms;
        parms.fccType = mmioFOURCC('v', 'c', 'a', 'p');
        parms.dwFlags = flags;
        parms.dwError = 0xDEAD;  // every open sets it
        OpenResult result;
        result.hDriver = OpenDriver(u"msvideo", nullptr, reinterpret_cast<LPARAM>(&parms));
        result.error = parms.dwError;
        return result;
    }

    static DWORD Caps(HDRVR h, CHANNEL_CAPS* caps) {
        return static_cast<DWORD>(
            SendDriverMessage(h, DVM_GET_CHANNEL_CAPS, reinterpret_cast<LPARAM>(caps), sizeof(CHANNEL_CAPS)));
    }

    // Which channel an instance is, told by its capabilities (1: scale, 2: overlay, 4: none).
    static DWORD ChannelOf(HDRVR h) {
        CHANNEL_CAPS caps{};
        if (Caps(h, &caps) != DV_ERR_OK) return 0;
        switch (caps.dwFlags) {
            case VCAPS_CAN_SCALE:
                return 1;
            case VCAPS_OVERLAY | VCAPS_DST_CAN_CLIP | VCAPS_CAN_SCALE:
                return 2;
            case 0:
                return 4;
            default:
                return 0;
        }
    }

    std::vector<KernelRequest> KernelLog() const { return vctest::KernelLog(); }

    HDRVR hConfig_ = nullptr;
    const ZELCAP_TEST_CONTROL* kernel_ = nullptr;
};

// ---- building, sharing and releasing the board ----

TEST_F(ChannelTest, FirstOpenBuildsTheBoardLaterOpensShareItAndTheLastCloseReleasesIt) {
    Provision();  // 1024 x 768, 16 bits per pixel, 4 MiB frame buffer

    OpenResult in = Open(VIDEO_IN);
    ASSERT_NE(in.hDriver, nullptr);
    EXPECT_EQ(in.error, 0u);

    // The settings records, then where the capture block lies, in that order and nothing else.
    auto log = KernelLog();
    ASSERT_EQ(Codes(log), kBoardCreationRequests);
    const auto blocks = platform::OffscreenBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(Words(log[3]), (std::vector<uint32_t>{24, blocks[0].offset, blocks[0].size, 1024, 768, 16}));
    EXPECT_EQ(platform::DisplayEscapeCount(platform::kEscapeMemAlloc, platform::kMemAllocAllocate), 1u);

    // The display metrics are left for the kernel driver's side.
    EXPECT_EQ(ReadParameter(u"DisplayWidth"), std::optional<DWORD>(1024));
    EXPECT_EQ(ReadParameter(u"DisplayHeight"), std::optional<DWORD>(768));
    EXPECT_EQ(ReadParameter(u"DisplayDepth"), std::optional<DWORD>(16));
    EXPECT_TRUE(DeviceHeldOpen());
    EXPECT_EQ(platform::DciProviderOpenCount(), 1u);
    EXPECT_TRUE(platform::MessageBoxLog().empty());

    // Later opens share the board: no requests, no new block, no second provider.
    kernel_->ClearLog();
    OpenResult extIn = Open(VIDEO_EXTERNALIN);
    OpenResult extOut = Open(VIDEO_EXTERNALOUT);
    ASSERT_NE(extIn.hDriver, nullptr);
    ASSERT_NE(extOut.hDriver, nullptr);
    EXPECT_EQ(extIn.error, 0u);
    EXPECT_EQ(extOut.error, 0u);
    EXPECT_EQ(kernel_->LogCount(), 0u);
    EXPECT_EQ(platform::DisplayEscapeCount(platform::kEscapeMemAlloc, platform::kMemAllocAllocate), 1u);
    EXPECT_EQ(platform::DciProviderOpenCount(), 1u);
    EXPECT_EQ(ChannelOf(in.hDriver), 4u);
    EXPECT_EQ(ChannelOf(extIn.hDriver), 1u);
    EXPECT_EQ(ChannelOf(extOut.hDriver), 2u);

    // The device stays open until the last channel closes.
    EXPECT_EQ(CloseDriver(extIn.hDriver, 0, 0), 1);
    EXPECT_TRUE(DeviceHeldOpen());
    EXPECT_EQ(CloseDriver(in.hDriver, 0, 0), 1);
    EXPECT_TRUE(DeviceHeldOpen());
    EXPECT_EQ(CloseDriver(extOut.hDriver, 0, 0), 1);
    EXPECT_FALSE(DeviceHeldOpen());

    // A new board reads the display mode and the hardware information again.
    ASSERT_TRUE(platform::SetDisplayMode(800, 600, 32));
    const DWORD smallFrameBuffer = 1048576;
    WriteParameter(u"FBSize", REG_DWORD, &smallFrameBuffer, sizeof smallFrameBuffer);
    kernel_->ClearLog();
    OpenResult again = Open(VIDEO_IN);
    ASSERT_NE(again.hDriver, nullptr);
    log = KernelLog();
    ASSERT_EQ(Codes(log), kBoardCreationRequests);
    const auto newBlocks = platform::OffscreenBlocks();
    ASSERT_EQ(newBlocks.size(), 1u);
    EXPECT_EQ(Words(log[3]),
              (std::vector<uint32_t>{24, newBlocks[0].offset, newBlocks[0].size, 800, 600, 32}));
    EXPECT_EQ(ReadParameter(u"DisplayWidth"), std::optional<DWORD>(800));
    EXPECT_EQ(ReadParameter(u"DisplayHeight"), std::optional<DWORD>(600));
    EXPECT_EQ(ReadParameter(u"DisplayDepth"), std::optional<DWORD>(32));
    // Below 2 MiB of frame buffer the default capture width is 160.
    ASSERT_GE(log[0].input.size(), 8u);
    EXPECT_EQ(Words(log[0])[1], 160u);
    EXPECT_EQ(CloseDriver(again.hDriver, 0, 0), 1);
    EXPECT_FALSE(DeviceHeldOpen());
}

// Mend: the off-screen block lives as long as the board. The first close that finds the
// DCI provider open closes it; the block, whose place the kernel driver holds, goes back
// only with the board.
TEST_F(ChannelTest, ClosingOneChannelGivesTheProviderBackAndTheBoardKeepsItsBlock) {
    Provision();
    OpenResult in = Open(VIDEO_IN);
    OpenResult extOut = Open(VIDEO_EXTERNALOUT);
    ASSERT_NE(in.hDriver, nullptr);
    ASSERT_NE(extOut.hDriver, nullptr);
    const auto blocks = platform::OffscreenBlocks();
    ASSERT_EQ(blocks.size(), 1u);

    EXPECT_EQ(CloseDriver(extOut.hDriver, 0, 0), 1);
    EXPECT_EQ(platform::DciProviderOpenCount(), 0u);
    EXPECT_EQ(platform::DisplayEscapeCount(platform::kEscapeMemAlloc, platform::kMemAllocFree), 0u);
    EXPECT_EQ(platform::OffscreenBlocks(), blocks);

    // Channel 4 keeps the board, its device and its block.
    EXPECT_TRUE(DeviceHeldOpen());
    EXPECT_EQ(ChannelOf(in.hDriver), 4u);

    // A later open on the remaining board opens the provider again and needs no block;
    // the close after it closes the provider again.
    kernel_->ClearLog();
    OpenResult extIn = Open(VIDEO_EXTERNALIN);
    ASSERT_NE(extIn.hDriver, nullptr);
    EXPECT_EQ(platform::DciProviderOpenCount(), 1u);
    EXPECT_EQ(platform::DisplayEscapeCount(platform::kEscapeMemAlloc, platform::kMemAllocAllocate), 1u);
    EXPECT_EQ(kernel_->LogCount(), 0u);
    EXPECT_EQ(CloseDriver(extIn.hDriver, 0, 0), 1);
    EXPECT_EQ(platform::DciProviderOpenCount(), 0u);
    EXPECT_EQ(platform::OffscreenBlocks(), blocks);

    // The board's release gives the block back, once.
    EXPECT_EQ(CloseDriver(in.hDriver, 0, 0), 1);
    EXPECT_EQ(platform::DisplayEscapeCount(platform::kEscapeMemAlloc, platform::kMemAllocFree), 1u);
    const auto escapes = platform::DisplayEscapeLog();
    ASSERT_FALSE(escapes.empty());
    EXPECT_EQ(escapes.back().function, platform::kMemAllocFree);
    EXPECT_EQ(escapes.back().param, blocks[0].offset);
    EXPECT_TRUE(platform::OffscreenBlocks().empty());
    EXPECT_FALSE(DeviceHeldOpen());
}

// Mend: the off-screen block lives as long as the board, also on a display without a DCI
// provider, and a failed open gives back the block it obtained: neither open/close cycles
// nor failed opens use up video memory.
TEST_F(ChannelTest, OpenAndCloseCyclesAndFailedOpensKeepNoBlock) {
    Provision();
    platform::SetDciProviderPresent(false);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(testing::Message() << "cycle " << i);
        OpenResult r = Open(VIDEO_IN);
        ASSERT_NE(r.hDriver, nullptr);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(platform::OffscreenBlocks().size(), 1u);
        ASSERT_EQ(CloseDriver(r.hDriver, 0, 0), 1);
        EXPECT_TRUE(platform::OffscreenBlocks().empty());
    }

    const char16_t wrongName[] = u"zelcap9";
    WriteParameter(u"DeviceName", REG_SZ, wrongName, sizeof wrongName);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(testing::Message() << "failed open " << i);
        OpenResult r = Open(VIDEO_IN);
        ASSERT_EQ(r.hDriver, nullptr);
        EXPECT_EQ(r.error, DWORD(DV_ERR_NOTDETECTED));
        EXPECT_TRUE(platform::OffscreenBlocks().empty());
    }
    EXPECT_TRUE(platform::MessageBoxLog().empty()) << "never out of memory";
}

// Mend: a close of a channel that is not open changes nothing. A second close of a
// channel gave back the hold of another channel, whose board then went.
TEST_F(ChannelTest, SecondCloseOfAChannelChangesNothing) {
    Provision();
    OpenResult in = Open(VIDEO_IN);
    OpenResult extIn = Open(VIDEO_EXTERNALIN);
    ASSERT_NE(in.hDriver, nullptr);
    ASSERT_NE(extIn.hDriver, nullptr);

    // DRV_CLOSE goes to the driver through the instance, which stays valid.
    EXPECT_EQ(SendDriverMessage(extIn.hDriver, DRV_CLOSE, 0, 0), 1);
    const size_t providers = platform::DciProviderOpenCount();
    const auto blocks = platform::OffscreenBlocks();
    kernel_->ClearLog();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(SendDriverMessage(extIn.hDriver, DRV_CLOSE, 0, 0), 0) << i;
    EXPECT_TRUE(DeviceHeldOpen());
    EXPECT_EQ(platform::DciProviderOpenCount(), providers);
    EXPECT_EQ(platform::OffscreenBlocks(), blocks);

    // Channel 4 still works with its board.
    VIDEO_STREAM_INIT_PARMS parms{};
    ASSERT_EQ(SendDriverMessage(in.hDriver, DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&parms), sizeof parms),
              DV_ERR_OK);
    EXPECT_EQ(SendDriverMessage(in.hDriver, DVM_STREAM_FINI, 0, 0), DV_ERR_OK);
    EXPECT_EQ(vctest::KernelLogNames(), (std::vector<std::string>{"INIT", "RESET", "FINI"}));
    EXPECT_EQ(CloseDriver(extIn.hDriver, 0, 0), 0);
    EXPECT_EQ(CloseDriver(in.hDriver, 0, 0), 1);
    EXPECT_FALSE(DeviceHeldOpen());
}

// ---- which channel the open flags name ----

TEST_F(ChannelTest, OpenFlagsSelectTheChannelOrAreRefused) {
    Provision();
    struct Case {
        DWORD flags;
        DWORD channel;  // 0: refused with 19
    };
    const Case cases[] = {
        {VIDEO_EXTERNALIN, 1},
        {VIDEO_EXTERNALOUT, 2},
        {VIDEO_IN, 4},
        {VIDEO_DLG_QUERY | VIDEO_IN, 4},  // bits above the low four are ignored
        {0x100 | VIDEO_EXTERNALIN, 1},
        {VIDEO_OUT, 0},
        {VIDEO_EXTERNALIN | VIDEO_EXTERNALOUT, 0},
        {VIDEO_EXTERNALIN | VIDEO_IN, 0},
        {0, 0},
        {VIDEO_DLG_QUERY, 0},
        {15, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags);
        kernel_->ClearLog();
        OpenResult r = Open(c.flags);
        if (c.channel != 0) {
            ASSERT_NE(r.hDriver, nullptr);
            EXPECT_EQ(r.error, 0u);
            EXPECT_EQ(ChannelOf(r.hDriver), c.channel);
            EXPECT_EQ(CloseDriver(r.hDriver, 0, 0), 1);
        } else {
            EXPECT_EQ(r.hDriver, nullptr);
            EXPECT_EQ(r.error, DWORD(DV_ERR_ALLOCATED));
            // As the only open it built the board and released it again.
            EXPECT_EQ(Codes(KernelLog()), kBoardCreationRequests);
        }
        EXPECT_FALSE(DeviceHeldOpen());
    }
}

TEST_F(ChannelTest, SecondOpenOfAChannelIsRefusedAndLeavesTheHoldsAsTheyWere) {
    Provision();
    OpenResult extIn = Open(VIDEO_EXTERNALIN);
    OpenResult in = Open(VIDEO_IN);
    ASSERT_NE(extIn.hDriver, nullptr);
    ASSERT_NE(in.hDriver, nullptr);

    kernel_->ClearLog();
    OpenResult inAgain = Open(VIDEO_IN);
    EXPECT_EQ(inAgain.hDriver, nullptr);
    EXPECT_EQ(inAgain.error, DWORD(DV_ERR_ALLOCATED));
    OpenResult extInAgain = Open(VIDEO_EXTERNALIN);
    EXPECT_EQ(extInAgain.hDriver, nullptr);
    EXPECT_EQ(extInAgain.error, DWORD(DV_ERR_ALLOCATED));
    EXPECT_EQ(kernel_->LogCount(), 0u);
    EXPECT_TRUE(platform::MessageBoxLog().empty());

    // Two holds remain: the board outlives exactly one close.
    EXPECT_EQ(ChannelOf(in.hDriver), 4u);
    EXPECT_EQ(CloseDriver(in.hDriver, 0, 0), 1);
    EXPECT_TRUE(DeviceHeldOpen());
    EXPECT_EQ(ChannelOf(extIn.hDriver), 1u);
    EXPECT_EQ(CloseDriver(extIn.hDriver, 0, 0), 1);
    EXPECT_FALSE(DeviceHeldOpen());

    // The channel is free again once closed.
    OpenResult reopened = Open(VIDEO_IN);
    ASSERT_NE(reopened.hDriver, nullptr);
    EXPECT_EQ(CloseDriver(reopened.hDriver, 0, 0), 1);
}

// ---- failures of the first open ----

TEST_F(ChannelTest, ScreenOf1280PixelsRefusesVideoBeforeAnythingIsObtained) {
    hw::HardwareDescription hardware;
    hardware.displayWidth = 1280;
    hardware.displayHeight = 1024;
    Provision(hardware);

    OpenResult r = Open(VIDEO_IN);
    EXPECT_EQ(r.hDriver, nullptr);
    EXPECT_EQ(r.error, 0u);

    const auto boxes = platform::MessageBoxLog();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kModeNotSupported);
    EXPECT_EQ(boxes[0].caption, kCaption);
    EXPECT_FALSE(boxes[0].defaultCaption);
    EXPECT_EQ(boxes[0].flags, UINT(MB_OK | MB_ICONEXCLAMATION));
    EXPECT_EQ(boxes[0].owner, nullptr);

    // No block, no display metrics, no device; only the provider stays held.
    EXPECT_EQ(platform::DisplayEscapeCount(platform::kEscapeMemAlloc), 0u);
    EXPECT_FALSE(ReadParameter(u"DisplayWidth").has_value());
    EXPECT_EQ(kernel_->LogCount(), 0u);
    EXPECT_FALSE(DeviceHeldOpen());
    EXPECT_EQ(platform::DciProviderOpenCount(), 1u);

    // Another width lets video through.
    ASSERT_TRUE(platform::SetDisplayMode(1024, 768, 16));
    OpenResult ok = Open(VIDEO_IN);
    ASSERT_NE(ok.hDriver, nullptr);
    EXPECT_EQ(platform::DciProviderOpenCount(), 1u);
    EXPECT_EQ(CloseDriver(ok.hDriver, 0, 0), 1);
}

TEST_F(ChannelTest, NoOffscreenBlockFailsWithOutOfMemory) {
    Provision();
    platform::DisplayFaults faults;
    faults.refuseBlocks = true;
    platform::SetDisplayFaults(faults);

    OpenResult r = Open(VIDEO_EXTERNALOUT);
    EXPECT_EQ(r.hDriver, nullptr);
    EXPECT_EQ(r.error, DWORD(DV_ERR_NOMEM));

    const auto boxes = platform::MessageBoxLog();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kOutOfMemory);
    EXPECT_EQ(boxes[0].caption, kCaption);
    EXPECT_FALSE(boxes[0].defaultCaption);
    EXPECT_EQ(boxes[0].flags, UINT(MB_OK | MB_ICONEXCLAMATION));
    EXPECT_EQ(boxes[0].owner, nullptr);

    EXPECT_FALSE(ReadParameter(u"DisplayWidth").has_value());
    EXPECT_EQ(kernel_->LogCount(), 0u);
    EXPECT_FALSE(DeviceHeldOpen());
    EXPECT_EQ(platform::DciProviderOpenCount(), 1u);
}

// Mend: on a display adapter whose driver does not know the off-screen escape, another
// graphics controller than the one the capture unit is built into, the open answers
// DV_ERR_NOTDETECTED with no message box, not "out of memory" after two of them.
TEST_F(ChannelTest, DisplayDriverWithoutTheEscapeFailsWithNotDetected) {
    Provision();
    platform::DisplayFaults faults;
    faults.noMemAllocEscape = true;
    platform::SetDisplayFaults(faults);

    OpenResult r = Open(VIDEO_IN);
    EXPECT_EQ(r.hDriver, nullptr);
    EXPECT_EQ(r.error, DWORD(DV_ERR_NOTDETECTED));
    EXPECT_TRUE(platform::MessageBoxLog().empty());
    EXPECT_FALSE(ReadParameter(u"DisplayWidth").has_value());
    EXPECT_EQ(kernel_->LogCount(), 0u);
    EXPECT_FALSE(DeviceHeldOpen());
    EXPECT_TRUE(platform::OffscreenBlocks().empty());
    EXPECT_EQ(platform::DciProviderOpenCount(), 1u);
}

TEST_F(ChannelTest, NoKernelDriverFailsWithNotDetected) {
    Provision({}, /*installKernelDriver=*/false);

    OpenResult r = Open(VIDEO_IN);
    EXPECT_EQ(r.hDriver, nullptr);
    EXPECT_EQ(r.error, DWORD(DV_ERR_NOTDETECTED));
    EXPECT_TRUE(platform::MessageBoxLog().empty());
    // The block goes back with the failed open; the provider stays held.
    EXPECT_TRUE(platform::OffscreenBlocks().empty());
    EXPECT_EQ(platform::DisplayEscapeCount(platform::kEscapeMemAlloc, platform::kMemAllocFree), 1u);
    EXPECT_EQ(platform::DciProviderOpenCount(), 1u);
}

TEST_F(ChannelTest, DeviceNameWithoutDeviceFailsWithNotDetected) {
    Provision();
    const char16_t wrongName[] = u"zelcap9";
    WriteParameter(u"DeviceName", REG_SZ, wrongName, sizeof wrongName);

    OpenResult r = Open(VIDEO_IN);
    EXPECT_EQ(r.hDriver, nullptr);
    EXPECT_EQ(r.error, DWORD(DV_ERR_NOTDETECTED));
    EXPECT_TRUE(platform::MessageBoxLog().empty());
    // The metrics were written before the device was tried.
    EXPECT_EQ(ReadParameter(u"DisplayWidth"), std::optional<DWORD>(1024));
    EXPECT_EQ(kernel_->LogCount(), 0u);
    EXPECT_FALSE(DeviceHeldOpen());
    EXPECT_TRUE(platform::OffscreenBlocks().empty());
    EXPECT_EQ(platform::DciProviderOpenCount(), 1u);

    // The next board obtains a block of its own; its close gives it back.
    const char16_t rightName[] = u"zelcap";
    WriteParameter(u"DeviceName", REG_SZ, rightName, sizeof rightName);
    OpenResult ok = Open(VIDEO_IN);
    ASSERT_NE(ok.hDriver, nullptr);
    EXPECT_EQ(platform::OffscreenBlocks().size(), 1u);
    EXPECT_EQ(CloseDriver(ok.hDriver, 0, 0), 1);
    EXPECT_TRUE(platform::OffscreenBlocks().empty());
    EXPECT_EQ(platform::DciProviderOpenCount(), 0u);
}

// The allocations of a first open are, in order, those of the device open and the
// board record. Failing each in turn gives 7 until the device is open, then 18 for
// the board record, which closes the device again.
TEST_F(ChannelTest, BoardRecordAllocationFailureClosesTheDevice) {
    Provision();
    std::vector<DWORD> errors;
    bool opened = false;
    for (int successes = 0; successes < 16 && !opened; ++successes) {
        SCOPED_TRACE(testing::Message() << successes << " allocations allowed");
        kernel_->ClearLog();
        platform::FailGlobalAllocAfter(successes);
        OpenResult r = Open(VIDEO_IN);
        platform::FailGlobalAllocAfter(-1);
        if (r.hDriver != nullptr) {
            opened = true;
            EXPECT_EQ(CloseDriver(r.hDriver, 0, 0), 1);
            break;
        }
        errors.push_back(r.error);
        EXPECT_EQ(kernel_->LogCount(), 0u);
        EXPECT_FALSE(DeviceHeldOpen());
    }
    ASSERT_TRUE(opened);
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors.back(), DWORD(DV_ERR_NOMEM));
    for (size_t i = 0; i + 1 < errors.size(); ++i) EXPECT_EQ(errors[i], DWORD(DV_ERR_NOTDETECTED)) << i;
    EXPECT_TRUE(platform::MessageBoxLog().empty());
}

// ---- channel capabilities ----

TEST_F(ChannelTest, ChannelCapabilities) {
    Provision();
    OpenResult extIn = Open(VIDEO_EXTERNALIN);
    OpenResult extOut = Open(VIDEO_EXTERNALOUT);
    OpenResult in = Open(VIDEO_IN);
    ASSERT_NE(extIn.hDriver, nullptr);
    ASSERT_NE(extOut.hDriver, nullptr);
    ASSERT_NE(in.hDriver, nullptr);

    struct Case {
        HDRVR h;
        DWORD flags;
    };
    for (const Case& c : {Case{extIn.hDriver, VCAPS_CAN_SCALE},
                          Case{extOut.hDriver, VCAPS_OVERLAY | VCAPS_DST_CAN_CLIP | VCAPS_CAN_SCALE},
                          Case{in.hDriver, 0}}) {
        CHANNEL_CAPS caps;
        std::memset(&caps, 0xAB, sizeof caps);
        EXPECT_EQ(Caps(c.h, &caps), DWORD(DV_ERR_OK));
        EXPECT_EQ(caps.dwFlags, c.flags);
        EXPECT_EQ((std::vector<DWORD>{caps.dwSrcRectXMod, caps.dwSrcRectYMod, caps.dwSrcRectWidthMod,
                                      caps.dwSrcRectHeightMod, caps.dwDstRectXMod, caps.dwDstRectYMod,
                                      caps.dwDstRectWidthMod, caps.dwDstRectHeightMod}),
                  (std::vector<DWORD>{4, 1, 4, 1, 4, 1, 4, 1}));
        EXPECT_EQ(SendDriverMessage(c.h, DVM_GET_CHANNEL_CAPS, 0, sizeof(CHANNEL_CAPS)), DV_ERR_PARAM1);

        // Mend: a record smaller than its size is refused and nothing is written; the
        // whole record was written whatever size the caller gave.
        for (LPARAM size : {LPARAM(0), LPARAM(4), LPARAM(sizeof(CHANNEL_CAPS) - 1), LPARAM(sizeof(CHANNEL_CAPS)),
                            LPARAM(2 * sizeof(CHANNEL_CAPS))}) {
            SCOPED_TRACE(testing::Message() << "size " << size);
            std::vector<BYTE> record(2 * sizeof(CHANNEL_CAPS), 0xAB);
            const bool fits = size >= LPARAM(sizeof(CHANNEL_CAPS));
            EXPECT_EQ(SendDriverMessage(c.h, DVM_GET_CHANNEL_CAPS, reinterpret_cast<LPARAM>(record.data()), size),
                      fits ? DV_ERR_OK : DV_ERR_SIZEFIELD);
            const size_t untouched = fits ? sizeof(CHANNEL_CAPS) : 0;
            EXPECT_TRUE(std::all_of(record.begin() + long(untouched), record.end(), [](BYTE b) { return b == 0xAB; }));
        }
    }

    // Overlay mode 0, whether the kernel driver answers 0 or refuses the question:
    // channel 2 has no capabilities, and nothing but the flags is written.
    for (uint32_t action : {uint32_t(ZELCAP_FAULT_COMPLETE), uint32_t(ZELCAP_FAULT_FAIL)}) {
        SCOPED_TRACE(testing::Message() << "fault " << action);
        kernel_->SetFault(ZELCAP_IOCTL_GET_OVERLAY_MODE, action, 0, 1);
        CHANNEL_CAPS caps;
        std::memset(&caps, 0xAB, sizeof caps);
        EXPECT_EQ(Caps(extOut.hDriver, &caps), DWORD(DV_ERR_NOTSUPPORTED));
        EXPECT_EQ(caps.dwFlags, 0u);
        EXPECT_EQ(caps.dwSrcRectXMod, 0xABABABABu);
        EXPECT_EQ(caps.dwDstRectHeightMod, 0xABABABABu);
    }
    kernel_->ClearFaults();

    CloseDriver(in.hDriver, 0, 0);
    CloseDriver(extOut.hDriver, 0, 0);
    CloseDriver(extIn.hDriver, 0, 0);
}

// ---- the board record itself, in this process through the static library ----

class BoardState : public ::testing::Test {
protected:
    void SetUp() override {
        vctest::ProvisionTestMachine();
        platform::BootMachine();
        platform::SetMessageBoxEcho(false);
        pProfile_ = VC_OpenProfileAccess(gszServiceName);
        ASSERT_NE(pProfile_, nullptr);
    }
    void TearDown() override { VC_CloseProfileAccess(pProfile_); }

    DWORD_PTR OpenChannel(DWORD flags, DWORD* error) {
        VIDEO_OPEN_PARMS parms{};
        parms.dwSize = sizeof parms;
        parms.fccType = mmioFOURCC('v', 'c', 'a', 'p');
        parms.dwFlags = flags;
        parms.dwError = 0xDEAD;
        const DWORD_PTR channel = VideoOpen(pProfile_, &parms);
        *error = parms.dwError;
        return channel;
    }

    PROFILE_INFO* pProfile_ = nullptr;
};

TEST_F(BoardState, NewBoardRecordAndItsRelease) {
    const size_t blocksBefore = platform::GlobalBlocksInUse();
    DWORD error = 0;
    ASSERT_EQ(OpenChannel(VIDEO_IN, &error), DWORD_PTR(CHANNEL_IN));
    ASSERT_NE(pBoardInfo, nullptr);
    const BOARD_INFO& board = *pBoardInfo;
    EXPECT_NE(board.pDevice, nullptr);
    EXPECT_EQ(board.pProfile, pProfile_);
    EXPECT_EQ(board.nOpenCount, 1);
    EXPECT_EQ(board.fInOpen, 1u);
    EXPECT_EQ(board.cfgFormat.dwSize, 24u);
    EXPECT_EQ(board.cfgSource.dwSize, 12u);
    EXPECT_EQ(board.cfgDisplay.dwSize, 28u);
    EXPECT_EQ(board.palDest.palNumEntries, 64);
    EXPECT_EQ(board.palDest.palPalEntry[63].peRed, 255);

    // Display metrics and the hardware information of the default machine.
    EXPECT_EQ(gScreenWidth, 1024u);
    EXPECT_EQ(gScreenHeight, 768u);
    EXPECT_EQ(gwDspDepth, 16);
    const hw::HardwareDescription hardware;
    EXPECT_EQ(FBSize, hardware.frameBufferSize);
    EXPECT_EQ(ZelVgaChipIs, hardware.chip);
    EXPECT_EQ(I2C_Decoder, hardware.decoder);
    EXPECT_EQ(I2C_Scaler, hardware.scaler);
    EXPECT_EQ(TvTunerExists, 1u);
    EXPECT_NE(dwIPMemSize, 0u);
    EXPECT_NE(hDCDCI, nullptr);

    // The release frees the translation table with the board and the device object.
    HGLOBAL hTable = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, 32768);
    ASSERT_NE(hTable, nullptr);
    pBoardInfo->cfgFormat.dwTransTable = static_cast<DWORD>(reinterpret_cast<uintptr_t>(GlobalLock(hTable)));
    pBoardInfo->cfgFormat.dwTransTableSize = 32768;
    EXPECT_EQ(VideoClose(CHANNEL_IN), 1u);
    EXPECT_EQ(pBoardInfo, nullptr);
    EXPECT_EQ(hDCDCI, nullptr);
    EXPECT_EQ(dwIPMemSize, 0u);
    EXPECT_EQ(platform::GlobalBlocksInUse(), blocksBefore);
}

// Between calls the open count equals the number of channel flags set, and the board
// exists exactly while a channel holds it.
TEST_F(BoardState, OpenCountFollowsTheChannelFlags) {
    struct Step {
        bool open;
        DWORD arg;          // open flags, or the channel id to close
        DWORD_PTR result;   // channel id, or VideoClose's answer
        DWORD error;        // opens: the error field
    };
    const Step steps[] = {
        {true, VIDEO_IN, 4, 0},
        {true, VIDEO_EXTERNALIN, 1, 0},
        {true, VIDEO_IN, 0, DV_ERR_ALLOCATED},
        {true, VIDEO_EXTERNALIN | VIDEO_EXTERNALOUT, 0, DV_ERR_ALLOCATED},
        {true, VIDEO_EXTERNALOUT, 2, 0},
        {false, CHANNEL_EXTERNALIN, 1, 0},
        {true, VIDEO_EXTERNALIN, 1, 0},
        {false, 8, 0, 0},
        {false, 3, 0, 0},
        {false, CHANNEL_IN, 1, 0},
        {false, CHANNEL_EXTERNALOUT, 1, 0},
        {false, CHANNEL_EXTERNALIN, 1, 0},
        {false, CHANNEL_IN, 0, 0},  // no board
        {true, VIDEO_OUT, 0, DV_ERR_ALLOCATED},
        {true, VIDEO_EXTERNALOUT, 2, 0},
        {false, CHANNEL_EXTERNALOUT, 1, 0},
    };
    DWORD open[5] = {};  // by channel id, 1, 2 and 4
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        if (step.open) {
            DWORD error = 0;
            const DWORD_PTR channel = OpenChannel(step.arg, &error);
            EXPECT_EQ(channel, step.result);
            EXPECT_EQ(error, step.error);
            if (channel != 0) open[channel] = 1;
        } else {
            EXPECT_EQ(VideoClose(step.arg), step.result);
            if (step.result != 0) open[step.arg] = 0;
        }
        const LONG expected = LONG(open[1] + open[2] + open[4]);
        if (expected == 0) {
            EXPECT_EQ(pBoardInfo, nullptr);
            continue;
        }
        ASSERT_NE(pBoardInfo, nullptr);
        EXPECT_EQ(pBoardInfo->fExtInOpen, open[1]);
        EXPECT_EQ(pBoardInfo->fExtOutOpen, open[2]);
        EXPECT_EQ(pBoardInfo->fInOpen, open[4]);
        EXPECT_EQ(pBoardInfo->nOpenCount, expected);
    }
}

TEST_F(BoardState, CapabilitiesOfIdsThatNameNoChannel) {
    for (DWORD_PTR id : {DWORD_PTR(0), DWORD_PTR(3), DWORD_PTR(8), DWORD_PTR(CONFIG_INSTANCE_ID)}) {
        CHANNEL_CAPS caps;
        std::memset(&caps, 0xAB, sizeof caps);
        EXPECT_EQ(VideoChannelCaps(id, &caps, sizeof caps), DWORD(DV_ERR_NOTSUPPORTED)) << id;
        EXPECT_EQ(caps.dwFlags, 0u) << id;
        EXPECT_EQ(caps.dwSrcRectXMod, 0xABABABABu) << id;
        EXPECT_EQ(VideoChannelCaps(id, nullptr, sizeof caps), DWORD(DV_ERR_PARAM1)) << id;
    }
}

}  // namespace

namespace {

// The kernel driver stores its hardware information when the machine starts, with the
// machine's rights, even when a standard user's process is the first to start it.
TEST(StandardUser, FirstToStartTheMachineStillFindsTheDevice) {
    vctest::ProvisionTestMachine();
    platform::SetAdministrator(false);
    DWORD error = 12345;
    HDRVR in = vctest::OpenChannel(VIDEO_IN, &error);
    EXPECT_NE(in, nullptr);
    EXPECT_EQ(error, 0u);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\zelcap\\Parameters", 0,
                            KEY_SET_VALUE, &key),
              ERROR_ACCESS_DENIED)
        << "the process itself still may not write the service key";
    if (in) CloseDriver(in, 0, 0);
    platform::SetAdministrator(true);
}

}  // namespace
