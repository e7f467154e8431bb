// Start-up of the capture application: the time from starting `vidcap grab` on a
// provisioned machine to its exit with the first frame written, against `vidcap
// --version` (the program's own loading), alternately in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/machine_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the program to its end; answers the wall time in milliseconds, or -1.
double RunMs(std::vector<std::string> args) {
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
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string gFrame;

void BM_VidcapFirstFrame(benchmark::State& state) {
    double version = 0, grab = 0;
    for (auto _ : state) {
        const double v = RunMs({"--version"});
        const double g = RunMs({"grab", "-o", gFrame});
        if (v < 0 || g < 0) return state.SkipWithError("vidcap failed");
        version += v;
        grab += g;
    }
    const double n = double(state.iterations());
    state.counters["version_ms"] = version / n;
    state.counters["grab_ms"] = grab / n;
    state.counters["ratio"] = grab / version;
}
BENCHMARK(BM_VidcapFirstFrame)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto machine = vctest::CreateFreshMachine();
    gFrame = (machine / "frame.png").string();
    // The first grab provisions the machine; the measured ones find it provisioned.
    if (RunMs({"grab", "-o", gFrame}) < 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vctest::RemoveMachine(machine);
    return 0;
}
