// The long stream soak: random stream sessions with random kernel faults and buffer
// counts on a fresh machine, checked as the short soak in stream_sweep_test is.
//   stream_soak [cycles] [seed]     (defaults: 10000 cycles, a random seed)
// Exits 0 when every cycle was sound, 1 with the problems found; a hang ends it with 97.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "support/machine_support.h"
#include "support/stream_session.h"

int main(int argc, char** argv) {
    const uint64_t cycles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
    const uint32_t seed = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : std::random_device{}();
    const auto machine = vctest::CreateFreshMachine();
    setenv(ZELCAP_REQUEST_LOG_ENV, "1", 1);  // the request-length check reads the kernel's log
    vctest::ProvisionTestMachine();
    HDRVR channel = vctest::OpenChannel(VIDEO_IN);
    const ZELCAP_TEST_CONTROL* control = vctest::KernelControl();
    if (!channel || !control) {
        std::fprintf(stderr, "stream_soak: the capture channel does not open\n");
        return 2;
    }
    control->SetManualClock(1);
    std::printf("stream soak: %llu cycles, seed %u\n", static_cast<unsigned long long>(cycles), seed);
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    vctest::SoakReport report;
    {
        vctest::Watchdog watchdog(std::chrono::seconds(20));
        report = vctest::RunStreamSoak(channel, control, cycles, seed, watchdog, [&](const vctest::SoakReport& r) {
            const double soFar = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("  %llu cycles, %llu kernel requests, %llu faults, %.0f s\n",
                        static_cast<unsigned long long>(r.cycles), static_cast<unsigned long long>(r.requests),
                        static_cast<unsigned long long>(r.faults), soFar);
            std::fflush(stdout);
        });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    control->ClearFaults();
    CloseDriver(channel, 0, 0);
    for (const auto& p : report.problems) std::printf("%s\n", p.c_str());
    std::printf("stream soak: %llu cycles, %llu kernel requests, %llu faults, seed %u, %.1f s: %s\n",
                static_cast<unsigned long long>(report.cycles), static_cast<unsigned long long>(report.requests),
                static_cast<unsigned long long>(report.faults), seed, seconds,
                report.problems.empty() ? "sound" : "PROBLEMS");
    vctest::RemoveMachine(machine);
    return report.problems.empty() ? 0 : 1;
}
