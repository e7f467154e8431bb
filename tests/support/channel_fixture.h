// The fixture of tests that reach the driver's channels as an application does: a fresh
// machine provisioned, the kernel driver's test control at hand, channels opened through
// the multimedia layer and closed (the last one first) when the test ends.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/machine_support.h"
#include "win/windows.h"

namespace vctest {

class ChannelFixture : public ::testing::Test {
protected:
    // Provisions the machine and finds the kernel driver's test control.
    void StartMachine(const ProvisionOptions& options = {}) {
        ProvisionTestMachine(options);
        kernel = KernelControl();
        ASSERT_NE(kernel, nullptr);
    }

    // Opens a channel that the fixture closes; a channel that does not open fails the test
    // and answers null.
    HDRVR Open(DWORD flags) {
        HDRVR channel = OpenChannel(flags);
        EXPECT_NE(channel, nullptr) << "channel " << flags << " did not open";
        if (channel) channels_.push_back(channel);
        return channel;
    }

    // Closes a channel the fixture opened, before the test ends.
    void Close(HDRVR channel) {
        std::erase(channels_, channel);
        CloseDriver(channel, 0, 0);
    }

    void TearDown() override {
        for (auto it = channels_.rbegin(); it != channels_.rend(); ++it) CloseDriver(*it, 0, 0);
        channels_.clear();
    }

    // The capture format of the in channel (DVM_FORMAT, VIDEO_CONFIGURE_GET).
    static BITMAPINFOHEADER CurrentFormat(HDRVR in) {
        BITMAPINFOHEADER header{};
        VIDEOCONFIGPARMS parms{nullptr, &header, sizeof header, nullptr, 0};
        EXPECT_EQ(SendDriverMessage(in, DVM_FORMAT, VIDEO_CONFIGURE_GET, reinterpret_cast<LPARAM>(&parms)), DV_ERR_OK);
        return header;
    }

    // What the kernel driver holds now.
    ZELCAP_STATE KernelState() const {
        ZELCAP_STATE state{};
        kernel->GetState(&state);
        return state;
    }

    const ZELCAP_TEST_CONTROL* kernel = nullptr;

private:
    std::vector<HDRVR> channels_;
};

}  // namespace vctest
