// Building the colour translation table: the driver's TransRecalcPal against the
// plain loop of 32768 nearest-colour searches, for the same palettes in one run.
#include <benchmark/benchmark.h>

#include <vector>

#include "format/format.h"
#include "support/machine_support.h"
#include "support/palettes.h"

namespace {

// Kind 0 is a grey ramp and kind 1 the colour cube, whose size argument is ignored. Any other kind
// gives random colours seeded from the size, so each size gets the same colours in every run and
// in both benchmarks.
std::vector<PALETTEENTRY> PaletteOf(int kind, int size) {
    switch (kind) {
        case 0: return vctest::GreyRamp(size);
        case 1: return vctest::ColourCube();
        default: return vctest::RandomColours(size, 1234u + static_cast<unsigned>(size));
    }
}

// Uses the same kind numbers as PaletteOf, for the row labels.
const char* KindName(int kind) { return kind == 0 ? "grey" : kind == 1 ? "cube" : "random"; }

void BM_TransRecalcPal(benchmark::State& state) {
    const auto entries = PaletteOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    vctest::PaletteBlock block(entries);
    // The palette is made once before the timed loop, so only the table build is timed.
    HPALETTE palette = CreatePalette(block.get());
    std::vector<BYTE> table(TRANS_TABLE_SIZE);
    for (auto _ : state) {
        TransRecalcPal(palette, table.data());
        // Keeps the writes to the table from being optimised away.
        benchmark::DoNotOptimize(table.data());
    }
    DeleteObject(palette);
    // Takes the size from entries, so the cube's row shows its real count.
    state.SetLabel(std::string(KindName(static_cast<int>(state.range(0)))) + " " + std::to_string(entries.size()));
}

void BM_PlainNearestLoop(benchmark::State& state) {
    const auto entries = PaletteOf(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    vctest::PaletteBlock block(entries);
    HPALETTE palette = CreatePalette(block.get());
    std::vector<BYTE> table(TRANS_TABLE_SIZE);
    for (auto _ : state) {
        // Runs on the same palette and table size as BM_TransRecalcPal, so the two rows compare
        // directly.
        vctest::PlainTable(palette, table.data());
        benchmark::DoNotOptimize(table.data());
    }
    DeleteObject(palette);
    state.SetLabel(std::string(KindName(static_cast<int>(state.range(0)))) + " " + std::to_string(entries.size()));
}

// Pairs of {kind, size}: grey and random at 16, 64 and 256 entries, and the cube once at 216. Both
// benchmarks apply this list, so every row has a counterpart.
void Palettes(benchmark::internal::Benchmark* b) {
    for (int size : {16, 64, 256}) b->Args({0, size});
    b->Args({1, 216});
    for (int size : {16, 64, 256}) b->Args({2, size});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_TransRecalcPal)->Apply(Palettes);
BENCHMARK(BM_PlainNearestLoop)->Apply(Palettes);

}  // namespace

int main(int argc, char** argv) {
    // The machine exists for the whole benchmark run and is removed after Shutdown.
    const auto machine = vctest::CreateFreshMachine();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vctest::RemoveMachine(machine);
    return 0;
}
