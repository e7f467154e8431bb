// The stream fault sweep and a short soak: a scripted stream session (init, adds, start,
// frames, stop, reset, fini) with the Nth kernel request faulted, for every N and each
// fault kind (refuse, fail at once, pend for ever, complete at once); then random sessions
// with random faults and buffer counts. Every buffer comes back exactly once, nothing comes
// after MM_DRVM_CLOSE, the kernel keeps no stream and no request, every request has its
// record's length, and nothing hangs (a watchdog ends the run on a step that does not end).
// The long soak is tests/soak/stream_soak with a cycle count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "support/machine_support.h"
#include "support/stream_session.h"

namespace {

using namespace std::chrono_literals;

class StreamSweep : public ::testing::Test {
protected:
    void SetUp() override {
        vctest::ProvisionTestMachine();
        channel = vctest::OpenChannel(VIDEO_IN);
        ASSERT_NE(channel, nullptr);
        control = vctest::KernelControl();
        ASSERT_NE(control, nullptr);
        control->SetManualClock(1);
    }
    void TearDown() override {
        if (control) control->ClearFaults();
        if (channel) CloseDriver(channel, 0, 0);
    }

    // The session the sweep walks: three buffers, added again as they come back, five frames.
    static vctest::SessionPlan Script() {
        vctest::SessionPlan plan;
        plan.buffers = 3;
        plan.frames = 5;
        plan.addAgain = true;
        return plan;
    }

    // Faults every request of the scripted session in turn with one kind; answers the
    // number of sessions run.
    uint32_t Sweep(const vctest::FaultKind& kind) {
        vctest::Watchdog watchdog(10s);
        control->ClearLog();
        const auto clean = vctest::RunStreamSession(channel, control, Script(), watchdog);
        EXPECT_TRUE(clean.empty()) << "without a fault: " << clean.front();
        const uint32_t requests = control->LogCount();
        EXPECT_GT(requests, 8u);
        std::vector<uint32_t> codes;
        for (uint32_t n = 0; n < requests; ++n) {
            ZELCAP_LOG_ENTRY entry{};
            control->GetLogEntry(n, &entry, nullptr, 0);
            codes.push_back(entry.code);
        }
        // One place past the end as well: a fault that never comes changes nothing.
        uint32_t swept = 0;
        for (uint32_t n = 0; n <= requests; ++n) {
            const std::string name = n < requests ? vctest::KernelRequestName(codes[n]) : "none";
            ++swept;
            watchdog.SetContext(std::string(kind.name) + " at request " + std::to_string(n) + " (" + name + ")");
            control->ClearLog();
            control->SetFaultAt(n, kind.action, kind.status);
            std::vector<std::string> problems = vctest::RunStreamSession(channel, control, Script(), watchdog);
            const bool fakedFini = kind.action == ZELCAP_FAULT_COMPLETE && n < requests &&
                                   vctest::KernelRequestCodeAt(control, n) == ZELCAP_IOCTL_STREAM_FINI;
            for (auto& p : vctest::CheckKernelIdle(control, fakedFini)) problems.push_back(std::move(p));
            for (auto& p : vctest::CheckRequestLengths(control)) problems.push_back(std::move(p));
            EXPECT_TRUE(vctest::ReopenIfKernelKeptStream(channel, control));
            std::string all;
            for (const auto& p : problems) all += "\n  " + p;
            EXPECT_TRUE(problems.empty()) << kind.name << " at request " << n << " (" << name << "):" << all;
        }
        std::printf("%s sweep: %u requests in the session, %u faulted sessions\n", kind.name, requests, swept);
        return swept;
    }

    HDRVR channel = nullptr;
    const ZELCAP_TEST_CONTROL* control = nullptr;
};

TEST_F(StreamSweep, RefusedRequestAtEveryPlace) { Sweep(vctest::kFaultKinds[0]); }
TEST_F(StreamSweep, FailedRequestAtEveryPlace) { Sweep(vctest::kFaultKinds[1]); }
// Mend: a kernel request the driver waits for (init, start, stop, reset, fini, position)
// that the kernel never ends no longer hangs the driver: it is cancelled after a bounded
// wait and answers an error, and no buffer is lost.
TEST_F(StreamSweep, RequestPendingForEverAtEveryPlace) { Sweep(vctest::kFaultKinds[2]); }
TEST_F(StreamSweep, RequestCompletedAtOnceAtEveryPlace) { Sweep(vctest::kFaultKinds[3]); }

// Random sessions, random faults, random buffer counts; STREAM_SOAK_CYCLES sets how many.
TEST_F(StreamSweep, RandomSessionsWithRandomFaults) {
    const char* text = std::getenv("STREAM_SOAK_CYCLES");
    const uint64_t cycles = text ? std::strtoull(text, nullptr, 10) : 300;
    const uint32_t seed = std::random_device{}();
    vctest::Watchdog watchdog(10s);
    const vctest::SoakReport report = vctest::RunStreamSoak(channel, control, cycles, seed, watchdog);
    for (const auto& p : report.problems) ADD_FAILURE() << "seed " << seed << ", " << p;
    EXPECT_EQ(report.cycles, cycles);
    std::printf("soak: %llu cycles, %llu kernel requests, %llu faults (seed %u)\n",
                static_cast<unsigned long long>(report.cycles), static_cast<unsigned long long>(report.requests),
                static_cast<unsigned long long>(report.faults), seed);
}

}  // namespace
