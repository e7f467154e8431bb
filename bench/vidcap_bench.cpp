// Start-up of the capture application: the time from starting `vidcap grab` on a
// provisioned machine to its exit with the first frame written, against `vidcap
// --version` (the program's own loading), alternately in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/machine_support.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double ms = -1;     // wall time, -1 when the program failed
    double cpuMs = 0;   // its CPU time, user and system
};

// Runs the program to its end.
Run RunProgram(std::vector<std::string> args) {
    args.insert(args.begin(), VIDCAP_EXE);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0) _exit(125);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(126);
    }
    Run run;
    if (pid < 0) return run;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
    run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) * 1e-3; };
    run.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    return run;
}

std::string gFrame;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Medians: the machine is shared, and single runs vary.
void BM_VidcapFirstFrame(benchmark::State& state) {
    std::vector<double> version, grab, versionCpu, grabCpu, cpuRatio;
    for (auto _ : state) {
        const Run v = RunProgram({"--version"});
        const Run g = RunProgram({"grab", "-o", gFrame});
        if (v.ms < 0 || g.ms < 0) return state.SkipWithError("vidcap failed");
        version.push_back(v.ms);
        grab.push_back(g.ms);
        versionCpu.push_back(v.cpuMs);
        grabCpu.push_back(g.cpuMs);
        if (v.cpuMs > 0) cpuRatio.push_back(g.cpuMs / v.cpuMs);
    }
    state.counters["version_ms"] = Median(version);
    state.counters["grab_ms"] = Median(grab);
    state.counters["ratio"] = Median(grab) / Median(version);
    state.counters["version_cpu_ms"] = Median(versionCpu);
    state.counters["grab_cpu_ms"] = Median(grabCpu);
    state.counters["cpu_ratio"] = Median(grabCpu) / Median(versionCpu);
    // The spread of the pairs' own ratios (the clock that rusage reads ticks coarsely).
    if (!cpuRatio.empty()) {
        std::sort(cpuRatio.begin(), cpuRatio.end());
        state.counters["cpu_ratio_q1"] = cpuRatio[cpuRatio.size() / 4];
        state.counters["cpu_ratio_q3"] = cpuRatio[cpuRatio.size() * 3 / 4];
    }
}
BENCHMARK(BM_VidcapFirstFrame)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto machine = vctest::CreateFreshMachine();
    gFrame = (machine / "frame.png").string();
    // The first grab provisions the machine; the measured ones find it provisioned.
    if (RunProgram({"grab", "-o", gFrame}).ms < 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vctest::RemoveMachine(machine);
    return 0;
}
