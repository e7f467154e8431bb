// Palettes for the translation-table tests and benchmarks.
#pragma once
#include <random>
#include <vector>

#include "win/windows.h"

namespace vctest {

// A LOGPALETTE with its entries, kept in one block.
class PaletteBlock {
public:
    // The block is the 4-byte LOGPALETTE header (palVersion, palNumEntries) followed by 4 bytes
    // per entry, so 216 entries take 868 bytes; the entries are copied in at offset 4, right after
    // the header.
    explicit PaletteBlock(const std::vector<PALETTEENTRY>& entries) : bytes_(4 + 4 * entries.size()) {
        auto* p = reinterpret_cast<LOGPALETTE*>(bytes_.data());
        p->palVersion = 0x300;
        p->palNumEntries = static_cast<WORD>(entries.size());
        auto* e = reinterpret_cast<PALETTEENTRY*>(bytes_.data() + 4);
        for (size_t i = 0; i < entries.size(); ++i) e[i] = entries[i];
    }
    LOGPALETTE* get() { return reinterpret_cast<LOGPALETTE*>(bytes_.data()); }

private:
    std::vector<BYTE> bytes_;
};

inline std::vector<PALETTEENTRY> GreyRamp(int n) {
    std::vector<PALETTEENTRY> v;
    for (int i = 0; i < n; ++i) {
        // Levels spread evenly from 0 to 255 by integer division: n = 5 gives 0, 63, 127, 191,
        // 255, and n == 1 gives one black entry without dividing by zero.
        const BYTE level = static_cast<BYTE>(n == 1 ? 0 : 255 * i / (n - 1));
        v.push_back({level, level, level, 0});
    }
    return v;
}

// Six levels per channel (0, 51, ..., 255) give 216 entries, with blue changing fastest and red
// slowest.
inline std::vector<PALETTEENTRY> ColourCube() {
    std::vector<PALETTEENTRY> v;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                v.push_back({BYTE(r * 51), BYTE(g * 51), BYTE(b * 51), 0});
    return v;
}

// The generator is seeded, so the same seed repeats the same colours and a benchmark or failure
// can be run again.
inline std::vector<PALETTEENTRY> RandomColours(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<PALETTEENTRY> v;
    for (int i = 0; i < n; ++i) v.push_back({BYTE(byte(rng)), BYTE(byte(rng)), BYTE(byte(rng)), 0});
    return v;
}

// The plain table: one nearest-colour search of GDI per RGB 5-5-5 colour.
inline void PlainTable(HPALETTE palette, BYTE* table) {
    // Steps of 8 visit 32 levels per channel and write 32768 bytes in red-major order, so table
    // must hold that many; the 5-bit colour (r5, g5, b5) lands at r5 * 1024 + g5 * 32 + b5.
    for (int r = 0; r < 256; r += 8)
        for (int g = 0; g < 256; g += 8)
            for (int b = 0; b < 256; b += 8) *table++ = static_cast<BYTE>(GetNearestPaletteIndex(palette, RGB(r, g, b)));
}

}  // namespace vctest
