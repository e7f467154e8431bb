// Events: the round trip between two threads (SetEvent, the other thread's wait and its
// answer) with 0, 1 and 4 idle threads of the same process waiting on events of their
// own, which a signal must not disturb; and one WaitForMultipleObjects on four events.
#include <benchmark/benchmark.h>
#include <time.h>

#include <thread>
#include <vector>

#include "support/machine_support.h"
#include "win/windows.h"

namespace {

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Threads that wait, each on an event of its own, until they are let go.
class IdleWaiters {
public:
    explicit IdleWaiters(int count) {
        for (int i = 0; i < count; ++i) {
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            events_.push_back(event);
            threads_.emplace_back([event] { WaitForSingleObject(event, INFINITE); });
        }
        Sleep(20);  // all of them asleep in their waits
    }
    ~IdleWaiters() {
        for (HANDLE event : events_) SetEvent(event);
        for (auto& thread : threads_) thread.join();
        for (HANDLE event : events_) CloseHandle(event);
    }

private:
    std::vector<HANDLE> events_;
    std::vector<std::thread> threads_;
};

void BM_EventRoundTrip(benchmark::State& state) {
    IdleWaiters idle(int(state.range(0)));
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    bool quit = false;
    std::thread partner([&] {
        for (;;) {
            WaitForSingleObject(ping, INFINITE);
            if (quit) return;
            SetEvent(pong);
        }
    });
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    const double cpu = ProcessCpuSeconds() - cpuStart;
    quit = true;
    SetEvent(ping);
    partner.join();
    CloseHandle(ping);
    CloseHandle(pong);
    state.counters["process_cpu_us"] = cpu * 1e6 / double(state.iterations());
}
BENCHMARK(BM_EventRoundTrip)->ArgName("idle")->Arg(0)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A wait on four events of which the last is signalled: the cost of the wait itself.
void BM_WaitForMultipleSignalled(benchmark::State& state) {
    HANDLE events[4];
    for (HANDLE& event : events) event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetEvent(events[3]);
    for (auto _ : state) benchmark::DoNotOptimize(WaitForMultipleObjects(4, events, FALSE, INFINITE));
    for (HANDLE event : events) CloseHandle(event);
}
BENCHMARK(BM_WaitForMultipleSignalled)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
    const auto machine = vctest::CreateFreshMachine();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vctest::RemoveMachine(machine);
    return 0;
}
