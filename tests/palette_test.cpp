// The palette and the colour translation table.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "board/board.h"
#include "format/format.h"
#include "support/machine_support.h"
#include "support/palettes.h"

namespace {

std::vector<BYTE> FastTable(const std::vector<PALETTEENTRY>& entries, DWORD* pReturned = nullptr) {
    vctest::PaletteBlock block(entries);
    HPALETTE palette = CreatePalette(block.get());
    EXPECT_NE(palette, nullptr);
    std::vector<BYTE> table(TRANS_TABLE_SIZE, 0xAA);
    const DWORD returned = TransRecalcPal(palette, table.data());
    if (pReturned != nullptr) *pReturned = returned;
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

// Palettes whose entries make near-ties and exact ties at many colours: entries on one
// line or plane, on the colour grid itself or half-way between its points, repeated
// colours, and palettes of one or two entries far from most colours.
TEST(TransRecalcPal, EqualsTheNearestColourSearchWhereEntriesTie) {
    std::mt19937 rng(77);
    const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const auto generated = [](int n, auto colour) {
        std::vector<PALETTEENTRY> v;
        for (int i = 0; i < n; ++i) v.push_back(colour(i));
        return v;
    };
    const auto entry = [](int r, int g, int b) { return PALETTEENTRY{BYTE(r), BYTE(g), BYTE(b), 0}; };
    const struct {
        const char* name;
        std::vector<PALETTEENTRY> entries;
    } cases[] = {
        {"line across the cube", generated(256, [&](int i) { return entry(i, 255 - i, i / 2); })},
        {"shuffled line", generated(256, [&](int) { const int t = pick(256); return entry(t, t / 2, 255 - t); })},
        {"plane red = green", generated(256, [&](int) { const int t = pick(256); return entry(t, t, pick(256)); })},
        {"grid colours", generated(256, [&](int) { return entry(8 * pick(32), 8 * pick(32), 8 * pick(32)); })},
        {"half-way colours", generated(256, [&](int) { return entry(4 + 8 * pick(32), 4 + 8 * pick(32), 4 + 8 * pick(32)); })},
        {"few levels", generated(256, [&](int) { return entry(4 * pick(4), 4 * pick(4), 4 * pick(4)); })},
        {"coarse levels", generated(256, [&](int) { return entry(85 * pick(4), 85 * pick(4), 85 * pick(4)); })},
        {"one colour repeated", generated(256, [&](int) { return entry(128, 128, 128); })},
        {"pairs of repeats", generated(256, [&](int i) { return entry(255 - (i / 2), i / 2, 17); })},
        {"cube corners", generated(8, [&](int i) { return entry(255 * (i >> 2), 255 * ((i >> 1) & 1), 255 * (i & 1)); })},
        {"one white entry", {entry(255, 255, 255)}},
        {"one odd entry", {entry(3, 250, 129)}},
        {"two equal entries", {entry(100, 100, 100), entry(100, 100, 100)}},
        {"two opposite corners", {entry(255, 255, 255), entry(0, 0, 0)}},
    };
    for (const auto& c : cases) {
        DWORD returned = 0;
        const auto fast = FastTable(c.entries, &returned);
        const auto plain = PlainTable(c.entries);
        ASSERT_EQ(fast, plain) << c.name;
        EXPECT_EQ(returned, plain[TRANS_TABLE_SIZE - 1]) << c.name << ": the index of the last colour is returned";
    }
}

// A palette the table builder does not read itself (more entries than the table can
// index) is asked colour by colour: each byte is the nearest entry of its own colour, red
// in the high bits of the index. The palette's colours are not grey, so that a mix-up of
// the components shows.
TEST(TransRecalcPal, APaletteItDoesNotReadIsAskedColourByColour) {
    vctest::PaletteBlock block(vctest::RandomColours(300, 11));
    HPALETTE palette = CreatePalette(block.get());
    ASSERT_NE(palette, nullptr);
    std::vector<BYTE> table(TRANS_TABLE_SIZE, 0xAA);
    EXPECT_EQ(TransRecalcPal(palette, table.data()), GetNearestPaletteIndex(palette, RGB(248, 248, 248)));
    size_t differences = 0;
    for (int r = 0; r < 32; ++r)
        for (int g = 0; g < 32; ++g)
            for (int b = 0; b < 32; ++b) {
                const UINT nearest = GetNearestPaletteIndex(palette, RGB(r * 8, g * 8, b * 8));
                ASSERT_NE(nearest, CLR_INVALID);
                differences += table[r * 1024 + g * 32 + b] != BYTE(nearest);
            }
    EXPECT_EQ(differences, 0u);
    DeleteObject(palette);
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
