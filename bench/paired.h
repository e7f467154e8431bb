// Paired measurements for a shared machine: a piece of the project and its baseline (a
// memcpy, the raw kernel request, ...) timed alternately in one run, round after round,
// by the process's CPU clock as well as the wall clock. Reported are the medians over
// the rounds, and the spread of the ratio (its lowest and highest round), so that a
// reader sees how far a single figure can be trusted.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace paired {

inline double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

inline double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The 1-minute load average, for the record beside the figures.
inline double LoadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct Sample {
    double cpu = 0;   // process CPU seconds per operation
    double wall = 0;  // wall seconds per operation
};

// Runs op() `count` times and answers the cost of one.
template <class Op>
Sample Time(size_t count, Op&& op) {
    const double cpu0 = ProcessCpuSeconds(), wall0 = WallSeconds();
    for (size_t i = 0; i < count; ++i) op();
    const double cpu = ProcessCpuSeconds() - cpu0, wall = WallSeconds() - wall0;
    return Sample{cpu / double(count), wall / double(count)};
}

// Rounds of both sides, alternating (which goes first alternates too); each side is a
// callable that measures one round and answers its Sample, or a Sample with a negative
// cpu when it failed. Sets the counters NAME_us, BASE_us (process CPU per operation, the
// medians), NAME_wall_us, BASE_wall_us, ratio (the median of the rounds' CPU ratios),
// ratio_min, ratio_max and load. Answers false when a round failed.
template <class Project, class Baseline>
bool PairRounds(benchmark::State& state, const std::string& name, const std::string& base, Project&& project,
                Baseline&& baseline) {
    std::vector<double> p, b, pw, bw, ratio;
    bool projectFirst = true;
    for (auto _ : state) {
        Sample sp, sb;
        if (projectFirst) {
            sp = project();
            sb = baseline();
        } else {
            sb = baseline();
            sp = project();
        }
        if (sp.cpu < 0 || sb.cpu < 0) {
            state.SkipWithError("a round failed");
            return false;
        }
        projectFirst = !projectFirst;
        p.push_back(sp.cpu * 1e6);
        b.push_back(sb.cpu * 1e6);
        pw.push_back(sp.wall * 1e6);
        bw.push_back(sb.wall * 1e6);
        ratio.push_back(sb.cpu > 0 ? sp.cpu / sb.cpu : 0);
    }
    state.counters[name + "_us"] = Median(p);
    state.counters[base + "_us"] = Median(b);
    state.counters[name + "_wall_us"] = Median(pw);
    state.counters[base + "_wall_us"] = Median(bw);
    state.counters["ratio"] = Median(ratio);
    if (!ratio.empty()) {
        state.counters["ratio_min"] = *std::min_element(ratio.begin(), ratio.end());
        state.counters["ratio_max"] = *std::max_element(ratio.begin(), ratio.end());
    }
    state.counters["load"] = LoadAverage();
    return true;
}

// The same for two operations timed `count` times a round each.
template <class Project, class Baseline>
bool Pair(benchmark::State& state, const std::string& name, const std::string& base, size_t count,
          Project&& project, Baseline&& baseline) {
    return PairRounds(
        state, name, base, [&] { return Time(count, project); }, [&] { return Time(count, baseline); });
}

}  // namespace paired
