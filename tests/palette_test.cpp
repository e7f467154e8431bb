// The palette and the colour translation table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/board.h"
#include "format/format.h"
#include "support/machine_support.h"
#include "support/palettes.h"

namespace {

std::vector<BYTE> FastTable(const std::vector<PALETTEENTRY>& entries) {
    vctest::PaletteBlock block(entries);
    HPALETTE palette = CreatePalette(block.get());
    EXPECT_NE(palette, nullptr);
    std::vector<BYTE> table(TRANS_TABLE_SIZE, 0xAA);
    TransRecalcPal(palette, table.data());
    DeleteObject(palette);
    return table;
}

std::vector<BYTE> PlainTable(const std::vector<PALETTEENTRY>& entries) {
    vctest::PaletteBlock block(entries);
    HPALETTE palette = CreatePalette(block.get());
    std::vector<BYTE> table(TRANS_TABLE_SIZE, 0x55);
    vctest::PlainTable(palette, table.data());
    DeleteObject(palette);
    return table;
}

TEST(TransRecalcPal, EqualsTheNearestColourSearchOfEveryColour) {
    std::vector<std::vector<PALETTEENTRY>> palettes = {
        vctest::GreyRamp(1), vctest::GreyRamp(2), vctest::GreyRamp(16), vctest::GreyRamp(64),
        vctest::GreyRamp(256), vctest::ColourCube(),
        // Duplicates and colours half-way between grid points make ties everywhere.
        {{0, 0, 0, 0}, {0, 0, 0, 0}, {8, 8, 8, 0}, {4, 4, 4, 0}, {12, 0, 0, 0}, {255, 255, 255, 0}},
        {{252, 252, 252, 0}, {244, 244, 244, 0}, {248, 0, 4, 0}, {248, 0, 4, 0}, {0, 4, 0, 0}},
    };
    for (unsigned seed = 0; seed < 60; ++seed) {
        palettes.push_back(vctest::RandomColours(1 + static_cast<int>((seed * 37) % 256), seed));
    }
    for (unsigned seed = 0; seed < 10; ++seed) {
        // Few distinct colours repeated across many entries.
        auto base = vctest::RandomColours(4, 1000 + seed);
        std::vector<PALETTEENTRY> repeated;
        for (int i = 0; i < 200; ++i) repeated.push_back(base[(i * 7 + seed) % 4]);
        palettes.push_back(repeated);
    }
    for (size_t i = 0; i < palettes.size(); ++i) {
        const auto fast = FastTable(palettes[i]);
        const auto plain = PlainTable(palettes[i]);
        ASSERT_EQ(fast, plain) << "palette " << i << " of " << palettes[i].size() << " entries";
    }
}

TEST(TransRecalcPal, TwoEntryPalette) {
    const auto table = FastTable({{0, 0, 0, 0}, {255, 0, 0, 0}});
    EXPECT_EQ(table[31 * 1024], 1) << "(248, 0, 0) is red";
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[15 * 1024], 0) << "(120, 0, 0) is nearer black";
    EXPECT_EQ(table[16 * 1024], 1) << "(128, 0, 0) is nearer red";
    EXPECT_EQ(table[31 * 1024 + 31 * 32 + 31], 1) << "(248, 248, 248) lies nearer red than black";
    EXPECT_EQ(table[31 * 32 + 31], 0) << "(0, 248, 248) lies nearer black";
}

}  // namespace
