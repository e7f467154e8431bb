// Streaming speed: frames per second that a client gets through DriverProc (the worker
// thread, its two capture slots and the callbacks) against a client that keeps two
// overlapped capture requests on the simulated device itself, at the shortest frame
// interval the kernel allows; the same two clients on a paced clock (a frame as soon as
// a capture is pending), which shows what the driver itself costs; and the round trip
// of the command hand-off.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "paired.h"
#include "support/machine_support.h"
#include "win/windows.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kFramesPerIteration = 500;
constexpr int kIterations = 4;

double gDriverFps = 0;
double gDirectFps = 0;

struct Buffer {
    std::vector<BYTE> data;
    VIDEOHDR header{};
};

std::vector<std::unique_ptr<Buffer>> MakeBuffers(size_t count, DWORD bytes) {
    std::vector<std::unique_ptr<Buffer>> buffers;
    for (size_t i = 0; i < count; ++i) {
        auto b = std::make_unique<Buffer>();
        b->data.resize(bytes);
        b->header.lpData = b->data.data();
        b->header.dwBufferLength = bytes;
        buffers.push_back(std::move(b));
    }
    return buffers;
}

ZELCAP_STATE KernelState() {
    ZELCAP_STATE state{};
    if (const ZELCAP_TEST_CONTROL* control = vctest::KernelControl()) control->GetState(&state);
    return state;
}

void ReportFormat(benchmark::State& state, const ZELCAP_STATE& kernel) {
    state.counters["width"] = kernel.format.width;
    state.counters["height"] = kernel.format.height;
}

// ---- through the driver ----

struct StreamClient {
    HDRVR channel = nullptr;
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> target{0};
    std::atomic<bool> refill{true};
    HANDLE reached = nullptr;  // auto-reset: frames reached target
};

void CALLBACK StreamCallback(HDRVR, UINT msg, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR) {
    auto* client = reinterpret_cast<StreamClient*>(user);
    auto* header = reinterpret_cast<LPVIDEOHDR>(param1);
    if (msg != MM_DRVM_DATA || !(header->dwFlags & VHDR_KEYFRAME)) return;
    if (client->frames.fetch_add(1) + 1 == client->target.load()) SetEvent(client->reached);
    if (client->refill) {
        header->dwFlags = 0;
        SendDriverMessage(client->channel, DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(header), sizeof(VIDEOHDR));
    }
}

void BM_DriverStream(benchmark::State& state) {
    StreamClient client;
    client.channel = vctest::OpenChannel(VIDEO_IN);
    if (!client.channel) return state.SkipWithError("cannot open channel 4");
    client.reached = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const ZELCAP_STATE kernel = KernelState();
    ReportFormat(state, kernel);
    auto buffers = MakeBuffers(size_t(state.range(0)), kernel.format.width * kernel.format.height * 4);

    VIDEO_STREAM_INIT_PARMS parms{};
    parms.dwMicroSecPerFrame = ZELCAP_MIN_FRAME_INTERVAL;
    parms.dwCallback = reinterpret_cast<DWORD_PTR>(&StreamCallback);
    parms.dwCallbackInst = reinterpret_cast<DWORD_PTR>(&client);
    parms.dwFlags = CALLBACK_FUNCTION;
    parms.hVideo = reinterpret_cast<DWORD_PTR>(client.channel);
    if (SendDriverMessage(client.channel, DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&parms), sizeof parms) != 0)
        return state.SkipWithError("stream init failed");
    for (auto& b : buffers)
        SendDriverMessage(client.channel, DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(&b->header), sizeof(VIDEOHDR));
    client.target = 1;
    SendDriverMessage(client.channel, DVM_STREAM_START, 0, 0);
    WaitForSingleObject(client.reached, INFINITE);  // running

    const uint64_t skippedBefore = KernelState().framesSkipped;
    const uint64_t first = client.frames.load();
    const auto start = Clock::now();
    for (auto _ : state) {
        client.target = client.frames.load() + kFramesPerIteration;
        WaitForSingleObject(client.reached, INFINITE);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t frames = client.frames.load() - first;
    const uint64_t skipped = KernelState().framesSkipped - skippedBefore;

    client.refill = false;
    SendDriverMessage(client.channel, DVM_STREAM_STOP, 0, 0);
    SendDriverMessage(client.channel, DVM_STREAM_RESET, 0, 0);
    SendDriverMessage(client.channel, DVM_STREAM_FINI, 0, 0);
    CloseDriver(client.channel, 0, 0);
    CloseHandle(client.reached);

    state.counters["fps"] = frames / seconds;
    state.counters["skipped"] = double(skipped);
    if (state.range(0) == 2) gDriverFps = frames / seconds;
}
BENCHMARK(BM_DriverStream)->Arg(2)->Arg(3)->Arg(8)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- a client of the device itself: two overlapped capture requests ----

BOOL Request(HANDLE device, DWORD code, LPVOID in = nullptr, DWORD inSize = 0) {
    DWORD returned = 0;
    return DeviceIoControl(device, code, in, inSize, nullptr, 0, &returned, nullptr);
}

void BM_DirectStream(benchmark::State& state) {
    HANDLE device =
        CreateFileW(u"\\\\.\\zelcap", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) return state.SkipWithError("cannot open the device");
    const ZELCAP_STATE kernel = KernelState();
    ReportFormat(state, kernel);
    auto buffers = MakeBuffers(2, kernel.format.width * kernel.format.height * 4);
    OVERLAPPED overlapped[2] = {};
    DWORD interval = ZELCAP_MIN_FRAME_INTERVAL;
    if (!Request(device, ZELCAP_IOCTL_STREAM_INIT, &interval, sizeof interval))
        return state.SkipWithError("stream init failed");

    auto send = [&](int i) {
        DWORD returned = 0;
        buffers[i]->header.dwBytesUsed = 0;
        if (!DeviceIoControl(device, ZELCAP_IOCTL_ADD_BUFFER, &buffers[i]->header, sizeof(VIDEOHDR),
                             &buffers[i]->header, sizeof(VIDEOHDR), &returned, &overlapped[i]) &&
            GetLastError() != ERROR_IO_PENDING)
            return false;
        return true;
    };
    for (int i = 0; i < 2; ++i) {
        overlapped[i].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        send(i);
    }
    Request(device, ZELCAP_IOCTL_STREAM_START);

    // The kernel fills the older request first: wait for it, then send it again.
    int oldest = 0;
    auto next = [&] {
        DWORD returned = 0;
        if (!GetOverlappedResult(device, &overlapped[oldest], &returned, TRUE)) return false;
        if (!send(oldest)) return false;
        oldest ^= 1;
        return true;
    };
    if (!next()) return state.SkipWithError("capture failed");  // running

    const uint64_t skippedBefore = KernelState().framesSkipped;
    uint64_t frames = 0;
    const auto start = Clock::now();
    for (auto _ : state) {
        for (uint64_t i = 0; i < kFramesPerIteration; ++i) {
            if (!next()) return state.SkipWithError("capture failed");
            ++frames;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t skipped = KernelState().framesSkipped - skippedBefore;

    Request(device, ZELCAP_IOCTL_STREAM_STOP);
    Request(device, ZELCAP_IOCTL_STREAM_RESET);
    for (auto& ov : overlapped) {
        DWORD returned = 0;
        GetOverlappedResult(device, &ov, &returned, TRUE);
        CloseHandle(ov.hEvent);
    }
    Request(device, ZELCAP_IOCTL_STREAM_FINI);
    CloseHandle(device);

    state.counters["fps"] = frames / seconds;
    state.counters["skipped"] = double(skipped);
    gDirectFps = frames / seconds;
}
BENCHMARK(BM_DirectStream)->Iterations(kIterations)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- paced: the kernel's clock produces a frame as soon as a capture is pending ----
//
// Each iteration runs one stream through the driver and then one through a direct
// client with the same format and number of buffers, so that both see the same machine
// load. Reported: frames per second and the whole process's CPU time per frame (the
// kernel's rendering included, which is the same for both), and their ratio and
// difference.

constexpr uint64_t kPacedWarmUp = 50;
// Frames per stream (a round has four): as many as make some 1.5 billion pixels, a
// tenth of a second or more at any size, so that a round is not over within a few
// scheduler ticks.
constexpr uint64_t kPacedPixels = 20000ull * 320 * 240;
uint64_t PacedFrames(LONG width, LONG height) {
    return std::max<uint64_t>(1500, kPacedPixels / (uint64_t(width) * uint64_t(height)));
}

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct PacedFigures {
    double seconds = 0;
    double cpuSeconds = 0;
    uint64_t frames = 0;
};

// Samples the clocks at the start and the end of the measured frames.
struct Sampler {
    Clock::time_point start{};
    double cpuStart = 0;
    void Start() {
        cpuStart = ProcessCpuSeconds();
        start = Clock::now();
    }
    void Stop(PacedFigures& f, uint64_t frames) {
        f.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        f.cpuSeconds += ProcessCpuSeconds() - cpuStart;
        f.frames += frames;
    }
};

// The driver takes its capture size from the user's settings when its board is built.
bool SetDriverSize(LONG width, LONG height) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Multimedia\\Video Capture\\zelcap", 0, nullptr,
                        REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const DWORD w = DWORD(width), h = DWORD(height);
    const bool ok = RegSetValueExW(key, u"Width", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&w), sizeof w) == 0 &&
                    RegSetValueExW(key, u"Height", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&h), sizeof h) == 0;
    RegCloseKey(key);
    return ok;
}

bool PacedDriver(LONG width, LONG height, size_t count, PacedFigures& figures) {
    const ZELCAP_TEST_CONTROL* control = vctest::KernelControl();
    StreamClient client;
    if (!SetDriverSize(width, height)) return false;
    client.channel = vctest::OpenChannel(VIDEO_IN);
    if (!client.channel) return false;
    const ZELCAP_STATE kernel = KernelState();
    bool ok = kernel.format.width == uint32_t(width) && kernel.format.height == uint32_t(height);
    client.reached = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    auto buffers = MakeBuffers(count, DWORD(width * height * 4));
    VIDEO_STREAM_INIT_PARMS parms{};
    parms.dwMicroSecPerFrame = ZELCAP_MIN_FRAME_INTERVAL;
    parms.dwCallback = reinterpret_cast<DWORD_PTR>(&StreamCallback);
    parms.dwCallbackInst = reinterpret_cast<DWORD_PTR>(&client);
    parms.dwFlags = CALLBACK_FUNCTION;
    parms.hVideo = reinterpret_cast<DWORD_PTR>(client.channel);
    ok = ok && SendDriverMessage(client.channel, DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&parms), sizeof parms) == 0;
    if (ok) {
        control->SetManualClock(ZELCAP_CLOCK_PACED);
        for (auto& b : buffers)
            SendDriverMessage(client.channel, DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(&b->header),
                              sizeof(VIDEOHDR));
        client.target = kPacedWarmUp;
        SendDriverMessage(client.channel, DVM_STREAM_START, 0, 0);
        WaitForSingleObject(client.reached, INFINITE);
        Sampler sampler;
        sampler.Start();
        const uint64_t first = client.frames.load();
        client.target = first + PacedFrames(width, height);
        WaitForSingleObject(client.reached, INFINITE);
        sampler.Stop(figures, client.frames.load() - first);
        client.refill = false;
        SendDriverMessage(client.channel, DVM_STREAM_STOP, 0, 0);
        SendDriverMessage(client.channel, DVM_STREAM_RESET, 0, 0);
        SendDriverMessage(client.channel, DVM_STREAM_FINI, 0, 0);
        control->SetManualClock(0);
    }
    CloseDriver(client.channel, 0, 0);
    CloseHandle(client.reached);
    return ok;
}

bool PacedDirect(LONG width, LONG height, size_t count, PacedFigures& figures) {
    const ZELCAP_TEST_CONTROL* control = vctest::KernelControl();
    HANDLE device =
        CreateFileW(u"\\\\.\\zelcap", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) return false;
    ZELCAP_CONFIG_FORMAT format = KernelState().format;  // the driver's last, for the same pixel code
    format.width = uint32_t(width);
    format.height = uint32_t(height);
    format.tableAddress = format.tableSize = 0;
    DWORD interval = ZELCAP_MIN_FRAME_INTERVAL;
    if (!Request(device, ZELCAP_IOCTL_CONFIG_FORMAT, &format, sizeof format) ||
        !Request(device, ZELCAP_IOCTL_STREAM_INIT, &interval, sizeof interval)) {
        CloseHandle(device);
        return false;
    }
    auto buffers = MakeBuffers(count, DWORD(width * height * 4));
    std::vector<OVERLAPPED> overlapped(count);
    auto send = [&](size_t i) {
        DWORD returned = 0;
        buffers[i]->header.dwBytesUsed = 0;
        return DeviceIoControl(device, ZELCAP_IOCTL_ADD_BUFFER, &buffers[i]->header, sizeof(VIDEOHDR),
                               &buffers[i]->header, sizeof(VIDEOHDR), &returned, &overlapped[i]) ||
               GetLastError() == ERROR_IO_PENDING;
    };
    control->SetManualClock(ZELCAP_CLOCK_PACED);
    bool ok = true;
    for (size_t i = 0; i < count; ++i) {
        overlapped[i].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ok = ok && send(i);
    }
    ok = ok && Request(device, ZELCAP_IOCTL_STREAM_START);
    // The kernel fills the oldest request first: wait for it, then send it again.
    size_t oldest = 0;
    auto next = [&] {
        DWORD returned = 0;
        if (!GetOverlappedResult(device, &overlapped[oldest], &returned, TRUE) || !send(oldest)) return false;
        oldest = (oldest + 1) % count;
        return true;
    };
    for (uint64_t i = 0; ok && i < kPacedWarmUp; ++i) ok = next();
    Sampler sampler;
    sampler.Start();
    uint64_t frames = 0;
    for (const uint64_t total = PacedFrames(width, height); ok && frames < total; ++frames) ok = next();
    sampler.Stop(figures, frames);
    Request(device, ZELCAP_IOCTL_STREAM_STOP);
    Request(device, ZELCAP_IOCTL_STREAM_RESET);
    for (auto& ov : overlapped) {
        DWORD returned = 0;
        GetOverlappedResult(device, &ov, &returned, TRUE);
        CloseHandle(ov.hEvent);
    }
    Request(device, ZELCAP_IOCTL_STREAM_FINI);
    control->SetManualClock(0);
    CloseHandle(device);
    return ok;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Binds every thread of the process (the kernel's clock included) to the given
// processors; answers whether all of them took it.
bool BindProcess(const cpu_set_t& set) {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return false;
    bool ok = true;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        ok = sched_setaffinity(pid_t(std::atoi(entry->d_name)), sizeof set, &set) == 0 && ok;
    }
    closedir(tasks);
    return ok;
}

// Arguments: width, height, buffers. A round streams through the driver, then twice
// through the direct client, then through the driver again (so that a load that rises or
// falls during the round weighs on both alike), each a stream of its own after a
// warm-up. Every figure is the median over the rounds, beside the spread of the rounds'
// ratios (the machine is shared: single rounds vary).
void BM_PacedStream(benchmark::State& state) {
    const LONG width = LONG(state.range(0)), height = LONG(state.range(1));
    const size_t count = size_t(state.range(2));
    // The fourth argument, when 1, runs every thread on one processor: no wake-up crosses
    // processors, so what is left is the work each side does per frame, which a busy
    // host disturbs far less than it does the timing of two processors.
    struct Binding {
        bool bound = false;
        cpu_set_t all{};
        ~Binding() {
            if (bound) BindProcess(all);
        }
    } binding;
    if (state.range(3) != 0) {
        if (sched_getaffinity(0, sizeof binding.all, &binding.all) != 0)
            return state.SkipWithError("cannot read the processors");
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        binding.bound = true;
        if (!BindProcess(one)) return state.SkipWithError("cannot bind the threads to one processor");
    }
    std::vector<double> driverFps, directFps, ratio, driverCpu, directCpu, added, cpuRatio;
    for (auto _ : state) {
        PacedFigures driver, direct;
        if (!PacedDriver(width, height, count, driver) || !PacedDirect(width, height, count, direct) ||
            !PacedDirect(width, height, count, direct) || !PacedDriver(width, height, count, driver))
            return state.SkipWithError("a stream failed");
        driverFps.push_back(double(driver.frames) / driver.seconds);
        directFps.push_back(double(direct.frames) / direct.seconds);
        ratio.push_back(driverFps.back() / directFps.back());
        driverCpu.push_back(driver.cpuSeconds * 1e6 / double(driver.frames));
        directCpu.push_back(direct.cpuSeconds * 1e6 / double(direct.frames));
        added.push_back(driverCpu.back() - directCpu.back());
        cpuRatio.push_back(directCpu.back() / driverCpu.back());
    }
    state.counters["driver_fps"] = Median(driverFps);
    state.counters["direct_fps"] = Median(directFps);
    state.counters["fps_ratio"] = Median(ratio);
    state.counters["fps_ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
    state.counters["fps_ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
    state.counters["driver_cpu_us"] = Median(driverCpu);
    state.counters["direct_cpu_us"] = Median(directCpu);
    state.counters["added_cpu_us"] = Median(added);
    state.counters["added_cpu_us_min"] = *std::min_element(added.begin(), added.end());
    state.counters["added_cpu_us_max"] = *std::max_element(added.begin(), added.end());
    // Frames per CPU second, the driver's against the direct client's: the figure the
    // machine's load disturbs least.
    state.counters["cpu_ratio"] = Median(cpuRatio);
    state.counters["load"] = paired::LoadAverage();
}
BENCHMARK(BM_PacedStream)
    ->ArgNames({"w", "h", "buffers", "one_cpu"})
    ->ArgsProduct({{320}, {240}, {2, 3, 8}, {0}})
    ->ArgsProduct({{640}, {480}, {2, 3, 8}, {0}})
    ->Args({320, 240, 2, 1})
    ->Args({640, 480, 2, 1})
    ->Iterations(15)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- the command hand-off ----

// One DVM_STREAM_START and DVM_STREAM_STOP pair through the worker (each also one kernel
// request), and one error query (the hand-off alone).
// Beside the wall time: the process's CPU time per operation (the wall time of a
// hand-off on a loaded machine is mostly waiting for a core).
void BM_HandOff(benchmark::State& state, UINT first, UINT second) {
    HDRVR channel = vctest::OpenChannel(VIDEO_IN);
    if (!channel) return state.SkipWithError("cannot open channel 4");
    VIDEO_STREAM_INIT_PARMS parms{};
    parms.dwMicroSecPerFrame = 40000;
    if (SendDriverMessage(channel, DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&parms), sizeof parms) != 0)
        return state.SkipWithError("stream init failed");
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state) {
        SendDriverMessage(channel, first, 0, 0);
        if (second) SendDriverMessage(channel, second, 0, 0);
    }
    const double cpu = ProcessCpuSeconds() - cpuStart;
    SendDriverMessage(channel, DVM_STREAM_FINI, 0, 0);
    CloseDriver(channel, 0, 0);
    state.counters["process_cpu_us"] = cpu * 1e6 / double(state.iterations());
    state.counters["load"] = paired::LoadAverage();
}
BENCHMARK_CAPTURE(BM_HandOff, StartStopPair, UINT(DVM_STREAM_START), UINT(DVM_STREAM_STOP))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HandOff, ErrorQuery, UINT(DVM_STREAM_GETERROR), 0u)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- a synchronous request: the driver's position query against the kernel request ----
//
// DVM_STREAM_GETPOSITION through DriverProc (one request block, one wait) against the
// same request sent straight to the device by a client that keeps its event, each on a
// running stream of its own (the device takes one client at a time), in alternate rounds.
constexpr size_t kSyncRequests = 2000;

paired::Sample DriverPositionRound() {
    paired::Sample sample{-1, -1};
    HDRVR channel = vctest::OpenChannel(VIDEO_IN);
    if (!channel) return sample;
    VIDEO_STREAM_INIT_PARMS parms{};
    parms.dwMicroSecPerFrame = 40000;
    if (SendDriverMessage(channel, DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&parms), sizeof parms) == 0) {
        if (SendDriverMessage(channel, DVM_STREAM_START, 0, 0) == 0) {
            bool failed = false;
            const paired::Sample s = paired::Time(kSyncRequests, [&] {
                MMTIME time{};
                time.wType = TIME_MS;
                failed |= SendDriverMessage(channel, DVM_STREAM_GETPOSITION, reinterpret_cast<LPARAM>(&time),
                                            sizeof time) != 0;
            });
            if (!failed) sample = s;
            SendDriverMessage(channel, DVM_STREAM_STOP, 0, 0);
        }
        SendDriverMessage(channel, DVM_STREAM_FINI, 0, 0);
    }
    CloseDriver(channel, 0, 0);
    return sample;
}

paired::Sample KernelPositionRound() {
    paired::Sample sample{-1, -1};
    HANDLE device =
        CreateFileW(u"\\\\.\\zelcap", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) return sample;
    DWORD interval = 40000;
    if (Request(device, ZELCAP_IOCTL_STREAM_INIT, &interval, sizeof interval)) {
        if (Request(device, ZELCAP_IOCTL_STREAM_START)) {
            OVERLAPPED overlapped{};
            overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            bool failed = false;
            const paired::Sample s = paired::Time(kSyncRequests, [&] {
                DWORD position = 0, returned = 0;
                if (!DeviceIoControl(device, ZELCAP_IOCTL_GET_POSITION, nullptr, 0, &position, sizeof position,
                                     &returned, &overlapped))
                    failed |= GetLastError() != ERROR_IO_PENDING ||
                              !GetOverlappedResult(device, &overlapped, &returned, TRUE);
            });
            if (!failed) sample = s;
            CloseHandle(overlapped.hEvent);
            Request(device, ZELCAP_IOCTL_STREAM_STOP);
        }
        Request(device, ZELCAP_IOCTL_STREAM_FINI);
    }
    CloseHandle(device);
    return sample;
}

void BM_SyncRequest(benchmark::State& state) {
    paired::PairRounds(state, "driver", "kernel", DriverPositionRound, KernelPositionRound);
}
BENCHMARK(BM_SyncRequest)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto machine = vctest::CreateFreshMachine();
    vctest::ProvisionTestMachine();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gDriverFps > 0 && gDirectFps > 0)
        std::printf("driver (2 buffers) / direct client: %.1f / %.1f fps = %.3f\n", gDriverFps, gDirectFps,
                    gDriverFps / gDirectFps);
    vctest::RemoveMachine(machine);
    return 0;
}
