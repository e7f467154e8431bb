// Single frames (DVM_FRAME on channel 4): the exact requests each case sends.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/machine_support.h"
#include "win/windows.h"

namespace {

using Names = std::vector<std::string>;

// One injected kernel reaction: code selects the request it targets, and action is one of the fail
// or stuck reactions used by the constants below.
struct Fault {
    uint32_t code;
    uint32_t action;
};

// One parameterised frame case: the setup, the faults to arm, the expected DVM_FRAME answer and
// the exact ordered request names the kernel must log.
struct FrameCase {
    const char* name;
    bool withStream;             // a stream is initialised around the frame
    std::vector<Fault> faults;   // each affects one request
    LRESULT answer;
    Names requests;              // what the frame sends
};

// gtest uses PrintTo to describe a parameter; printing only the name keeps failure output to the
// case label.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class Frame : public ::testing::TestWithParam<FrameCase> {
protected:
    void SetUp() override {
        vctest::ProvisionTestMachine();
        channel = vctest::OpenChannel(VIDEO_IN);
        ASSERT_NE(channel, nullptr);
        control = vctest::KernelControl();
        ASSERT_NE(control, nullptr);
        ZELCAP_STATE state{};
        control->GetState(&state);
        // Four bytes per pixel of the kernel's reported format, e.g. 640x480 gives 1228800 bytes.
        data.resize(state.format.width * state.format.height * 4);
        header.lpData = data.data();
        header.dwBufferLength = static_cast<DWORD>(data.size());
        // The reserved fields get sentinels so the checks on the copied header show the driver
        // fills them itself.
        header.dwReserved[0] = 0x1111;
        header.dwReserved[1] = 0x2222;
    }
    void TearDown() override {
        // The null checks cover a SetUp that stopped at an ASSERT; faults are cleared so the next
        // case starts without any armed.
        if (control) control->ClearFaults();
        if (channel) CloseDriver(channel, 0, 0);
    }
    LRESULT Send(UINT msg, LPARAM p1 = 0, LPARAM p2 = 0) { return SendDriverMessage(channel, msg, p1, p2); }

    HDRVR channel = nullptr;
    const ZELCAP_TEST_CONTROL* control = nullptr;
    std::vector<BYTE> data;
    VIDEOHDR header{};
};

TEST_P(Frame, Requests) {
    const FrameCase& c = GetParam();
    // With a stream already initialised, the frame must reuse it, so those cases expect no INIT or
    // FINI from the frame.
    if (c.withStream) {
        VIDEO_STREAM_INIT_PARMS parms{};
        parms.dwMicroSecPerFrame = 1000;
        ASSERT_EQ(Send(DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&parms), sizeof parms), DV_ERR_OK);
    }
    // The log is cleared and faults are armed only after any stream setup, so both concern
    // requests the frame itself sends.
    control->ClearLog();
    for (const Fault& f : c.faults) control->SetFault(f.code, f.action, STATUS_UNSUCCESSFUL, 1);

    EXPECT_EQ(Send(DVM_FRAME, reinterpret_cast<LPARAM>(&header), sizeof header), c.answer);
    EXPECT_EQ(vctest::KernelLogNames(), c.requests);

    const auto log = vctest::KernelLog();
    for (const auto& r : log) {
        // The test's own init was cleared from the log, so any STREAM_INIT seen here comes from
        // the frame and must carry an interval of 30, not the 1000 used above.
        if (r.code == ZELCAP_IOCTL_STREAM_INIT) {
            DWORD interval = 0;
            ASSERT_EQ(r.input.size(), 4u);
            std::memcpy(&interval, r.input.data(), 4);
            EXPECT_EQ(interval, 30u);
        }
        // The partial-capture request must point at the caller's data and carry 0 and the buffer
        // length in the reserved slots instead of the 0x1111 and 0x2222 sentinels.
        if (r.code == ZELCAP_IOCTL_PARTIAL_CAPTURE) {
            VIDEOHDR sent{};
            ASSERT_EQ(r.input.size(), sizeof sent);
            std::memcpy(&sent, r.input.data(), sizeof sent);
            EXPECT_EQ(sent.lpData, data.data());
            EXPECT_EQ(sent.dwReserved[0], 0u);
            EXPECT_EQ(sent.dwReserved[1], header.dwBufferLength);
        }
    }
    if (c.answer == DV_ERR_OK) {
        EXPECT_EQ(header.dwFlags, VHDR_DONE);  // no key-frame flag for single frames
        EXPECT_GT(header.dwBytesUsed, 0u);
    } else {
        // On any failed frame the header's flags must stay 0, so no completion is reported.
        EXPECT_EQ(header.dwFlags, 0u);
    }
    // The kernel's stream is as the frame found it.
    ZELCAP_STATE state{};
    control->GetState(&state);
    // A stream the test opened is back in the stopped state; without one, the frame must leave no
    // stream behind.
    EXPECT_EQ(state.streamState, c.withStream ? uint32_t(ZELCAP_STREAM_STOPPED) : uint32_t(ZELCAP_STREAM_NONE));
    // Nothing of the frame is left pending, not even a request the kernel never ended.
    EXPECT_EQ(state.pendingCaptures + state.pendingSystemBufferCaptures + state.pendingHeld, 0u);
}

const Fault kRefuseInit{ZELCAP_IOCTL_STREAM_INIT, ZELCAP_FAULT_FAIL};
const Fault kRefuseStart{ZELCAP_IOCTL_STREAM_START, ZELCAP_FAULT_FAIL};
const Fault kRefuseCapture{ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_FAIL};
const Fault kRefuseSysbuf{ZELCAP_IOCTL_CAP_TO_SYSBUF, ZELCAP_FAULT_FAIL};
const Fault kRefuseCopy{ZELCAP_IOCTL_PARTIAL_CAPTURE, ZELCAP_FAULT_FAIL};
const Fault kStuckInit{ZELCAP_IOCTL_STREAM_INIT, ZELCAP_FAULT_STUCK};
const Fault kStuckStart{ZELCAP_IOCTL_STREAM_START, ZELCAP_FAULT_STUCK};
const Fault kStuckCapture{ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_STUCK};
const Fault kStuckStop{ZELCAP_IOCTL_STREAM_STOP, ZELCAP_FAULT_STUCK};

// In the refused-capture cases the frame falls back to CAP_TO_SYSBUF, PARTIAL and RELEASE and
// still answers OK; when START fails only FINI follows to undo INIT, and when INIT fails nothing
// follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, Frame,
    ::testing::Values(
        FrameCase{"NoStream", false, {}, DV_ERR_OK, {"INIT", "START", "ADD_BUFFER", "STOP", "FINI"}},
        FrameCase{"WithStream", true, {}, DV_ERR_OK, {"START", "ADD_BUFFER", "STOP"}},
        FrameCase{"CaptureRefusedSystemBuffer",
                  false,
                  {kRefuseCapture},
                  DV_ERR_OK,
                  {"INIT", "START", "ADD_BUFFER", "CAP_TO_SYSBUF", "PARTIAL", "RELEASE", "STOP", "FINI"}},
        FrameCase{"CaptureRefusedSystemBufferWithStream",
                  true,
                  {kRefuseCapture},
                  DV_ERR_OK,
                  {"START", "ADD_BUFFER", "CAP_TO_SYSBUF", "PARTIAL", "RELEASE", "STOP"}},
        FrameCase{"CopyRefused",
                  false,
                  {kRefuseCapture, kRefuseCopy},
                  DV_ERR_NONSPECIFIC,
                  {"INIT", "START", "ADD_BUFFER", "CAP_TO_SYSBUF", "PARTIAL", "RELEASE", "STOP", "FINI"}},
        FrameCase{"SystemBufferRefused",
                  false,
                  {kRefuseCapture, kRefuseSysbuf},
                  DV_ERR_NONSPECIFIC,
                  {"INIT", "START", "ADD_BUFFER", "CAP_TO_SYSBUF", "STOP", "FINI"}},
        FrameCase{"StartRefused", false, {kRefuseStart}, DV_ERR_NONSPECIFIC, {"INIT", "START", "FINI"}},
        FrameCase{"InitRefused", false, {kRefuseInit}, DV_ERR_NONSPECIFIC, {"INIT"}},
        // Mend: a step of the frame that the kernel never ends no longer hangs DVM_FRAME:
        // it is cancelled after a bounded wait and counts as failed.
        FrameCase{"InitNeverEnds", false, {kStuckInit}, DV_ERR_NONSPECIFIC, {"INIT"}},
        FrameCase{"StartNeverEnds", false, {kStuckStart}, DV_ERR_NONSPECIFIC, {"INIT", "START", "FINI"}},
        FrameCase{"CaptureNeverEndsSystemBuffer",
                  false,
                  {kStuckCapture},
                  DV_ERR_OK,
                  {"INIT", "START", "ADD_BUFFER", "CAP_TO_SYSBUF", "PARTIAL", "RELEASE", "STOP", "FINI"}},
        FrameCase{"CaptureNeverEndsWithStream",
                  true,
                  {kStuckCapture},
                  DV_ERR_OK,
                  {"START", "ADD_BUFFER", "CAP_TO_SYSBUF", "PARTIAL", "RELEASE", "STOP"}},
        FrameCase{"StopNeverEnds", false, {kStuckStop}, DV_ERR_OK, {"INIT", "START", "ADD_BUFFER", "STOP", "FINI"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameChannels, OnlyChannel4CapturesFrames) {
    vctest::ProvisionTestMachine();
    // Both external channels must refuse DVM_FRAME even with a valid header, because only the
    // capture channel takes frames.
    HDRVR extIn = vctest::OpenChannel(VIDEO_EXTERNALIN);
    HDRVR extOut = vctest::OpenChannel(VIDEO_EXTERNALOUT);
    ASSERT_NE(extIn, nullptr);
    ASSERT_NE(extOut, nullptr);
    const ZELCAP_TEST_CONTROL* control = vctest::KernelControl();
    ASSERT_NE(control, nullptr);
    control->ClearLog();
    BYTE data[64];
    VIDEOHDR header{};
    header.lpData = data;
    header.dwBufferLength = sizeof data;
    for (HDRVR h : {extIn, extOut})
        EXPECT_EQ(SendDriverMessage(h, DVM_FRAME, reinterpret_cast<LPARAM>(&header), sizeof header),
                  DV_ERR_NOTSUPPORTED);
    // An empty log shows the refusal happened before any request reached the kernel.
    EXPECT_TRUE(vctest::KernelLogCodes().empty());
    // The channels are closed in reverse order of opening.
    CloseDriver(extOut, 0, 0);
    CloseDriver(extIn, 0, 0);
}

}  // namespace
