// Frame generation and decoding speed of the capture unit's pixel library.
// items_per_second is frames per second.
#include "pixfmt/pixfmt.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "paired.h"

namespace {

constexpr uint32_t kW = 640, kH = 480;

pixfmt::PatternParams DefaultParams() {
    pixfmt::PatternParams p;
    p.width = kW;
    p.height = kH;
    p.connector = pixfmt::kConnectorComposite;
    p.controls.hfilter = 3;  // 3 taps, the driver's default
    return p;
}

std::vector<uint8_t> GreyRampTable() {
    std::vector<uint8_t> t(pixfmt::kTranslationTableSize);
    for (size_t i = 0; i < t.size(); ++i) t[i] = uint8_t(((i >> 10) + ((i >> 5) & 31) + (i & 31)) * 255 / 93);
    return t;
}

// Steady state of a capture stream: same settings, frame number advancing.
void BM_RenderFrame(benchmark::State& state) {
    const uint32_t code = uint32_t(state.range(0));
    const pixfmt::PatternParams p = DefaultParams();
    const std::vector<uint8_t> table = GreyRampTable();
    std::vector<uint8_t> buf(pixfmt::ImageSize(code, kW, kH));
    pixfmt::Renderer r;
    uint64_t frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.RenderFrame(p, code, frame++, table.data(), buf.data(), buf.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_RenderFrame)->DenseRange(0, 8)->ArgName("format");

// 8-bit frames in a stream: the translation table known by its bytes only (each frame
// compares 32 KB to find the cached background) against a table its caller names.
void BM_RenderFramePal8(benchmark::State& state) {
    const bool named = state.range(0) != 0;
    const pixfmt::PatternParams p = DefaultParams();
    const std::vector<uint8_t> table = GreyRampTable();
    std::vector<uint8_t> buf(pixfmt::ImageSize(pixfmt::kFormatPal8, kW, kH));
    pixfmt::Renderer r;
    uint64_t frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.RenderFrame(p, pixfmt::kFormatPal8, frame++, table.data(), named ? 7 : 0,
                                               buf.data(), buf.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RenderFramePal8)->ArgName("named")->Arg(0)->Arg(1);

// Every frame rendered in full (no background cache), default controls.
void BM_RenderFrameUncached(benchmark::State& state) {
    const uint32_t code = uint32_t(state.range(0));
    const pixfmt::PatternParams p = DefaultParams();
    const std::vector<uint8_t> table = GreyRampTable();
    std::vector<uint8_t> buf(pixfmt::ImageSize(code, kW, kH));
    pixfmt::Renderer r(0);
    uint64_t frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.RenderFrame(p, code, frame++, table.data(), buf.data(), buf.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RenderFrameUncached)->DenseRange(0, 8)->ArgName("format");

// Full render with every colour control active and the widest filters.
void BM_RenderFrameUncachedAllControls(benchmark::State& state) {
    const uint32_t code = uint32_t(state.range(0));
    pixfmt::PatternParams p = DefaultParams();
    p.connector = pixfmt::kConnectorSVideo;
    p.controls.brightness = 140;
    p.controls.contrast = 70;
    p.controls.saturation = 80;
    p.controls.hue = 10;
    p.controls.hfilter = 7;
    p.controls.vfilter = 3;
    const std::vector<uint8_t> table = GreyRampTable();
    std::vector<uint8_t> buf(pixfmt::ImageSize(code, kW, kH));
    pixfmt::Renderer r(0);
    uint64_t frame = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.RenderFrame(p, code, frame++, table.data(), buf.data(), buf.size()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RenderFrameUncachedAllControls)->Arg(3)->Arg(7)->ArgName("format");

// A frame of a stream against a memcpy of the frame's bytes, alternately in rounds (the
// process's CPU time; the ratio is the median of the rounds'). The capture unit names its
// translation table, so the 8-bit frames find their background by the table's id; the
// last line is an 8-bit frame whose table is known by its bytes only.
void BM_FrameVsMemcpy(benchmark::State& state) {
    const uint32_t code = uint32_t(state.range(0));
    const bool named = state.range(1) != 0;
    const pixfmt::PatternParams p = DefaultParams();
    const std::vector<uint8_t> table = GreyRampTable();
    std::vector<uint8_t> dst(pixfmt::ImageSize(code, kW, kH));
    std::vector<uint8_t> src(dst.size());
    pixfmt::Renderer r;
    uint64_t frame = 0;
    r.RenderFrame(p, code, frame++, table.data(), named ? 7 : 0, src.data(), src.size());
    paired::Pair(
        state, "frame", "memcpy", 200,
        [&] {
            benchmark::DoNotOptimize(
                r.RenderFrame(p, code, frame++, table.data(), named ? 7 : 0, dst.data(), dst.size()));
            benchmark::ClobberMemory();
        },
        [&] {
            std::memcpy(dst.data(), src.data(), src.size());
            benchmark::ClobberMemory();
        });
}
BENCHMARK(BM_FrameVsMemcpy)
    ->ArgNames({"format", "named"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8}, {1}})
    ->Args({0, 0})
    ->Iterations(21)
    ->Unit(benchmark::kMillisecond);

void BM_DecodeToRgb(benchmark::State& state) {
    const uint32_t code = uint32_t(state.range(0));
    const pixfmt::PatternParams p = DefaultParams();
    const std::vector<uint8_t> table = GreyRampTable();
    std::vector<pixfmt::Rgb> palette(256);
    for (int i = 0; i < 256; ++i) palette[size_t(i)] = pixfmt::Rgb{uint8_t(i), uint8_t(i), uint8_t(i)};
    std::vector<uint8_t> buf(pixfmt::ImageSize(code, kW, kH));
    pixfmt::Renderer r;
    r.RenderFrame(p, code, 1, table.data(), buf.data(), buf.size());
    std::vector<pixfmt::Rgb> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            pixfmt::DecodeToRgb(code, kW, kH, buf.data(), buf.size(), palette.data(), palette.size(), out));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DecodeToRgb)->Arg(0)->Arg(1)->Arg(3)->Arg(7)->ArgName("format");

}  // namespace
BENCHMARK_MAIN();
