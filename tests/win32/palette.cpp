// Palettes: GetNearestPaletteIndex picks the entry nearest in RGB, the lowest index on a
// tie, and an exact match over a near one; GetPaletteEntries copies and counts.
#include <vector>

#include "conformance.h"

namespace conf {
namespace {

// Builds a LOGPALETTE in a byte buffer sized for its header plus one PALETTEENTRY per colour,
// copies each COLORREF's red, green and blue into its entry with flags 0, and returns the
// CreatePalette result (null on failure, which the caller checks).
HPALETTE MakePalette(const std::vector<COLORREF>& colours) {
    std::vector<BYTE> memory(sizeof(LOGPALETTE) + colours.size() * sizeof(PALETTEENTRY));
    auto* logical = reinterpret_cast<LOGPALETTE*>(memory.data());
    logical->palVersion = 0x300;
    logical->palNumEntries = static_cast<WORD>(colours.size());
    for (size_t i = 0; i < colours.size(); ++i)
        logical->palPalEntry[i] = {GetRValue(colours[i]), GetGValue(colours[i]), GetBValue(colours[i]), 0};
    return CreatePalette(logical);
}

}  // namespace

void PaletteChecks() {
    // Eight entries, indices 0 to 7; entry 5 repeats entry 2 so an exact match has two candidates
    // and the lower index must win.
    const std::vector<COLORREF> colours = {
        RGB(0, 0, 0),   RGB(255, 255, 255), RGB(100, 0, 0), RGB(120, 0, 0),
        RGB(0, 0, 200), RGB(100, 0, 0),  // 5 repeats 2
        RGB(10, 10, 10), RGB(0, 0, 40),
    };
    HPALETTE palette = MakePalette(colours);
    if (!palette) {
        Check("palette.create", false);
        return;
    }
    struct Case {
        const char* id;
        COLORREF colour;
        UINT want;
    };
    // Distance is the sum of squared channel differences: for RGB(118,2,0), entry 3 (120,0,0)
    // gives 4+4=8 and entry 2 gives 324+4=328, so 3; for RGB(0,0,120), entries 4 and 7 are each 80
    // apart on blue, 6400, and the tie goes to 4.
    const Case cases[] = {
        {"palette.exact_match", RGB(255, 255, 255), 1},
        {"palette.exact_duplicate_lowest_index", RGB(100, 0, 0), 2},
        {"palette.nearest", RGB(118, 2, 0), 3},
        {"palette.tie_lowest_index", RGB(110, 0, 0), 2},          // 10 from entry 2 and from entry 3
        {"palette.tie_across_channels", RGB(5, 5, 5), 0},          // black 75, entry 6 (10,10,10) 75
        {"palette.tie_on_one_channel", RGB(0, 0, 120), 4},         // entries 4 and 7 6400 each
        {"palette.squared_distance", RGB(0, 60, 0), 6},            // black 3600 (60 apart), entry 6 2700 (70 apart)
    };
    Covers({"CreatePalette", "GetNearestPaletteIndex"});
    for (const Case& c : cases) Equal(c.id, GetNearestPaletteIndex(palette, c.colour), c.want);

    PALETTEENTRY entries[16] = {};
    Covers({"GetPaletteEntries"});
    // Sixteen are asked for but the palette holds eight, so the answer is the count actually
    // copied.
    Equal("palette.entries_count", GetPaletteEntries(palette, 0, 16, entries), colours.size());
    Check("palette.entries_copied", entries[4].peBlue == 200 && entries[3].peRed == 120);
    // Starting at index 6 only entries 6 and 7 remain, copied into entries[0] and entries[1],
    // which the next check reads.
    Equal("palette.entries_from_middle", GetPaletteEntries(palette, 6, 4, entries), 2);
    Check("palette.entries_from_middle_values", entries[0].peRed == 10 && entries[1].peBlue == 40);
    Equal("palette.entries_past_end", GetPaletteEntries(palette, 8, 4, entries), 0);
    // A null buffer with a count of 0 asks for the palette's size, its entry count.
    Equal("palette.entries_size_query", GetPaletteEntries(palette, 0, 0, nullptr), colours.size());
    DeleteObject(palette);

    // No palette at all.
    Equal("palette.nearest_of_nothing", GetNearestPaletteIndex(nullptr, RGB(1, 2, 3)), CLR_INVALID);
}

}  // namespace conf
