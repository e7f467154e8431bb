// The graphics controller's overlay engine: it composes the screen the user sees from
// the screen memory and the capture unit's picture in off-screen memory, keyed on a
// colour. The screen memory itself never holds video.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "display_adapter.h"
#include "display_control.h"

namespace platform {

namespace {

std::mutex& OverlayMutex() {
    static std::mutex mutex;
    return mutex;
}

OverlaySetup& Overlay() {
    static OverlaySetup setup;
    return setup;
}

bool Empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

}  // namespace

void SetOverlay(const OverlaySetup& setup) {
    std::lock_guard lock(OverlayMutex());
    Overlay() = setup;
}

OverlaySetup CurrentOverlay() {
    std::lock_guard lock(OverlayMutex());
    return Overlay();
}

namespace {

// What composing keeps from one call to the next: where the key colour shows inside the
// overlay's rectangle, row by row (runs of columns, right exclusive), for one version of
// the screen, one rectangle and one key.
struct KeyedRuns {
    uint64_t screenVersion = 0;
    uint32_t screenWidth = 0;
    RECT destination{};
    COLORREF key = 0;
    LONG x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<std::vector<std::pair<LONG, LONG>>> rows;  // rows y0 .. y1
};

struct Compositor {
    std::mutex mutex;
    KeyedRuns runs;
    std::vector<uint16_t> picture;
    std::vector<uint32_t> sourceColumn;  // per column of the rectangle on the screen
    std::vector<uint8_t> scaled;         // one row of the picture, scaled to the rectangle, as RGB
};

Compositor& TheCompositor() {
    static Compositor* compositor = new Compositor;
    return *compositor;
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// 8-bit RGB of each RGB 5-6-5 pixel, packed as r | g << 8 | b << 16.
const uint32_t* Rgb565Table() {
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(65536);
        for (uint32_t p = 0; p < 65536; ++p) {
            const uint32_t r = (p >> 11) & 31, g = (p >> 5) & 63, b = p & 31;
            t[p] = ((r << 3) | (r >> 2)) | (((g << 2) | (g >> 4)) << 8) | (((b << 3) | (b >> 2)) << 16);
        }
        return t;
    }();
    return table.data();
}

// The runs of screen pixels that hold the key colour, from the screen's RGB.
void FindKeyedRuns(KeyedRuns& runs, const std::vector<uint8_t>& rgb, uint32_t screenWidth) {
    const uint8_t kr = GetRValue(runs.key), kg = GetGValue(runs.key), kb = GetBValue(runs.key);
    runs.rows.assign(static_cast<size_t>(runs.y1 - runs.y0), {});
    for (LONG y = runs.y0; y < runs.y1; ++y) {
        const uint8_t* row = rgb.data() + static_cast<size_t>(y) * screenWidth * 3;
        auto& out = runs.rows[static_cast<size_t>(y - runs.y0)];
        LONG x = runs.x0;
        while (x < runs.x1) {
            while (x < runs.x1 && !(row[x * 3] == kr && row[x * 3 + 1] == kg && row[x * 3 + 2] == kb)) ++x;
            const LONG start = x;
            while (x < runs.x1 && row[x * 3] == kr && row[x * 3 + 1] == kg && row[x * 3 + 2] == kb) ++x;
            if (start < x) out.emplace_back(start, x);
        }
    }
}

}  // namespace

std::vector<uint8_t> ComposedScreenRgb() {
    auto& adapter = detail::DisplayAdapter::Instance();
    std::vector<uint8_t> rgb;
    DisplayMode mode;
    const uint64_t screenVersion = adapter.Rgb(rgb, mode);
    const OverlaySetup o = CurrentOverlay();
    if (!o.on || o.width == 0 || o.height == 0 || Empty(o.destination)) return rgb;
    RECT source = Empty(o.source) ? RECT{0, 0, static_cast<LONG>(o.width), static_cast<LONG>(o.height)} : o.source;
    source.left = std::clamp<LONG>(source.left, 0, static_cast<LONG>(o.width));
    source.right = std::clamp<LONG>(source.right, 0, static_cast<LONG>(o.width));
    source.top = std::clamp<LONG>(source.top, 0, static_cast<LONG>(o.height));
    source.bottom = std::clamp<LONG>(source.bottom, 0, static_cast<LONG>(o.height));
    if (Empty(source)) return rgb;

    Compositor& c = TheCompositor();
    std::lock_guard lock(c.mutex);
    c.picture.resize(size_t{o.width} * o.height);  // RGB 5-6-5, little-endian like the host
    if (!adapter.Read(o.offset, c.picture.data(), c.picture.size() * 2)) return rgb;  // the block lies outside video memory

    const int64_t dw = o.destination.right - o.destination.left, dh = o.destination.bottom - o.destination.top;
    const int64_t sw = source.right - source.left, sh = source.bottom - source.top;
    const LONG x0 = std::max<LONG>(o.destination.left, 0), y0 = std::max<LONG>(o.destination.top, 0);
    const LONG x1 = std::min<LONG>(o.destination.right, static_cast<LONG>(mode.width));
    const LONG y1 = std::min<LONG>(o.destination.bottom, static_cast<LONG>(mode.height));
    if (x0 >= x1 || y0 >= y1) return rgb;

    KeyedRuns& runs = c.runs;
    const COLORREF key = o.key & 0x00FFFFFFu;
    if (runs.screenVersion != screenVersion || runs.screenWidth != mode.width || runs.key != key ||
        !SameRect(runs.destination, o.destination) || runs.x0 != x0 || runs.y0 != y0 || runs.x1 != x1 ||
        runs.y1 != y1) {
        runs.screenVersion = screenVersion;
        runs.screenWidth = mode.width;
        runs.key = key;
        runs.destination = o.destination;
        runs.x0 = x0;
        runs.y0 = y0;
        runs.x1 = x1;
        runs.y1 = y1;
        FindKeyedRuns(runs, rgb, mode.width);
    }

    const size_t columns = static_cast<size_t>(x1 - x0);
    c.sourceColumn.resize(columns);
    for (LONG x = x0; x < x1; ++x)
        c.sourceColumn[static_cast<size_t>(x - x0)] =
            static_cast<uint32_t>(source.left + (x - o.destination.left) * sw / dw);
    c.scaled.resize(columns * 3 + 1);  // each pixel is stored with 4 bytes
    const uint32_t* table = Rgb565Table();
    int64_t scaledRow = -1;
    for (LONG y = y0; y < y1; ++y) {
        const auto& row = runs.rows[static_cast<size_t>(y - y0)];
        if (row.empty()) continue;
        const int64_t sy = source.top + (y - o.destination.top) * sh / dh;
        if (sy != scaledRow) {
            const uint16_t* in = c.picture.data() + static_cast<size_t>(sy) * o.width;
            uint8_t* out = c.scaled.data();
            for (size_t i = 0; i < columns; ++i) {
                const uint32_t v = table[in[c.sourceColumn[i]]];
                std::memcpy(out + i * 3, &v, 4);
            }
            scaledRow = sy;
        }
        uint8_t* screenRow = rgb.data() + static_cast<size_t>(y) * mode.width * 3;
        for (const auto& [from, to] : row)
            std::memcpy(screenRow + static_cast<size_t>(from) * 3, c.scaled.data() + static_cast<size_t>(from - x0) * 3,
                        static_cast<size_t>(to - from) * 3);
    }
    return rgb;
}

}  // namespace platform
