// GDI: display device contexts, device capabilities, display escapes, logical
// palettes, solid brushes and pattern fills on the screen surface.
//
// GDI objects live in a table of their own. Their handles are 32-bit values
// from 0x40000000 up (kind in bits 24..27, a serial below), so they never equal
// a kernel HANDLE (those stay below 2^30) and a stale handle names nothing.
#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "display/display_adapter.h"
#include "gdi/gdi_internal.h"
#include "platform/display.h"
#include "win/winbase.h"
#include "win/wingdi.h"
#include "user/windows_internal.h"

namespace {

using platform::detail::DisplayAdapter;
using platform::detail::FillOp;

// The kind is placed in bits 24..27 of each handle; for example, brush serial 5 becomes 0x40000000
// | 3 << 24 | 5 = 0x43000005.
enum class Kind : uintptr_t { ScreenDc = 1, ProviderDc = 2, Brush = 3, Palette = 4, WindowDc = 5 };

// One record type serves every kind; only the fields that belong to its kind are used.
struct GdiObject {
    explicit GdiObject(Kind k) : kind(k) {}
    Kind kind;
    bool stock = false;                  // stock objects ignore DeleteObject
    COLORREF colour = 0;                 // brush
    std::vector<PALETTEENTRY> entries;   // palette
    // Stored as the brush's handle value, not a pointer, so a brush that is gone simply fails
    // lookup.
    uintptr_t brush = 0;                 // device context: the selected brush
    HWND window = nullptr;               // window device context: its window
};

constexpr std::initializer_list<Kind> kDcKinds{Kind::ScreenDc, Kind::ProviderDc, Kind::WindowDc};

// The top byte of the COLORREF is dropped, leaving the red, green and blue bytes.
GdiObject MakeBrush(COLORREF colour, bool stock) {
    GdiObject brush(Kind::Brush);
    brush.colour = colour & 0x00FFFFFFu;
    brush.stock = stock;
    return brush;
}

constexpr uintptr_t kHandleBase = 0x40000000;
constexpr uintptr_t kSerialMask = 0x00FFFFFF;

class GdiTable {
public:
    // The stock white brush is inserted first, on an empty table, so it gets serial 1 and handle
    // 0x43000001.
    GdiTable() { whiteBrush_ = Insert(MakeBrush(RGB(255, 255, 255), true)); }

    // The serial is shared by all kinds and wraps at 24 bits. Serial 0 and any handle value still
    // in use are skipped, so after 0xFFFFFF the next candidate is serial 1.
    uintptr_t Insert(GdiObject object) {
        uintptr_t value;
        do {
            serial_ = (serial_ + 1) & kSerialMask;
            value = kHandleBase | (static_cast<uintptr_t>(object.kind) << 24) | serial_;
        } while (serial_ == 0 || objects_.count(value) != 0);
        objects_.emplace(value, std::move(object));
        return value;
    }

    // A handle counts only if its object's kind is in the list, so, for example, a brush handle is
    // never taken as a device context.
    GdiObject* Find(const void* handle, std::initializer_list<Kind> kinds) {
        auto it = objects_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == objects_.end() || std::find(kinds.begin(), kinds.end(), it->second.kind) == kinds.end()) return nullptr;
        return &it->second;
    }

    bool Erase(const void* handle) { return objects_.erase(reinterpret_cast<uintptr_t>(handle)) != 0; }

    // Tells whether any device context, of any of the three kinds, has this brush selected.
    bool Selected(uintptr_t brush) const {
        return std::any_of(objects_.begin(), objects_.end(), [&](const auto& entry) {
            return (entry.second.kind == Kind::ScreenDc || entry.second.kind == Kind::ProviderDc ||
                    entry.second.kind == Kind::WindowDc) &&
                   entry.second.brush == brush;
        });
    }

    size_t Count(Kind kind) const {
        return static_cast<size_t>(
            std::count_if(objects_.begin(), objects_.end(), [&](const auto& entry) { return entry.second.kind == kind; }));
    }

    uintptr_t WhiteBrush() const { return whiteBrush_; }

    // Injected faults: a countdown per call; the call that finds its countdown at 0 fails
    // (once), and -1 means no fault.
    bool Fails(int& countdown) {
        if (countdown < 0) return false;
        return countdown-- == 0;
    }
    // Neither the faults nor the objects are locked by the table's own methods; every caller takes
    // this mutex itself.
    platform::GdiFaults faults{};
    std::mutex mutex;

private:
    std::unordered_map<uintptr_t, GdiObject> objects_;
    uintptr_t serial_ = 0;
    uintptr_t whiteBrush_ = 0;
};

GdiTable& Table() {
    static GdiTable* table = new GdiTable;  // never destroyed: threads may still paint at exit
    return *table;
}

template <typename H>
H ToHandle(uintptr_t value) {
    return reinterpret_cast<H>(value);
}

// A new device context starts with the stock white brush selected.
HDC NewDc(Kind kind, HWND window = nullptr) {
    GdiTable& table = Table();
    std::lock_guard lock(table.mutex);
    GdiObject dc(kind);
    dc.window = window;
    dc.brush = table.WhiteBrush();  // a new device context paints with the stock white brush
    return ToHandle<HDC>(table.Insert(std::move(dc)));
}

// Checks under the table lock that the handle names a device context of any kind.
bool IsDc(HDC hdc) {
    GdiTable& table = Table();
    std::lock_guard lock(table.mutex);
    return table.Find(hdc, kDcKinds) != nullptr;
}

}  // namespace

namespace platform::detail {

HDC CreateProviderDc() { return NewDc(Kind::ProviderDc); }

// Only a provider device context is erased here; any other handle, or one that is already gone,
// gives false.
bool DestroyProviderDc(HDC hdc) {
    GdiTable& table = Table();
    std::lock_guard lock(table.mutex);
    return table.Find(hdc, {Kind::ProviderDc}) != nullptr && table.Erase(hdc);
}

size_t ProviderDcCount() {
    GdiTable& table = Table();
    std::lock_guard lock(table.mutex);
    return table.Count(Kind::ProviderDc);
}

}  // namespace platform::detail

// ---- device contexts ----

// Without a window: the whole screen. With one: the window's client area, with (0, 0)
// at its top-left corner; painting is clipped to the part of it that is visible.
HDC GetDC(HWND hWnd) {
    if (hWnd != nullptr) {
        if (!IsWindow(hWnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        return NewDc(Kind::WindowDc, hWnd);
    }
    return NewDc(Kind::ScreenDc);
}

// Only screen and window device contexts are released here; a window device context must be
// released with the window it was taken for, while hWnd is not checked for a screen one. The
// result is 1 when the context is erased, else 0.
int ReleaseDC(HWND hWnd, HDC hDC) {
    GdiTable& table = Table();
    std::lock_guard lock(table.mutex);
    const GdiObject* dc = table.Find(hDC, {Kind::ScreenDc, Kind::WindowDc});
    if (dc == nullptr || (dc->kind == Kind::WindowDc && dc->window != hWnd)) return 0;
    table.Erase(hDC);
    return 1;
}

int GetDeviceCaps(HDC hdc, int index) {
    if (!IsDc(hdc)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const platform::DisplayMode mode = DisplayAdapter::Instance().Mode();
    const bool palettised = mode.depth == 8;
    switch (index) {
        case DRIVERVERSION: return 0x0400;
        case TECHNOLOGY: return DT_RASDISPLAY;
        // The screen size in millimetres, at 96 pixels per inch; for example, 1024 pixels give
        // 1024 * 254 / 960 = 270 mm after integer division.
        case HORZSIZE: return static_cast<int>(mode.width * 254 / 960);  // millimetres at 96 pixels per inch
        case VERTSIZE: return static_cast<int>(mode.height * 254 / 960);
        case HORZRES: return static_cast<int>(mode.width);
        case VERTRES: return static_cast<int>(mode.height);
        case BITSPIXEL: return static_cast<int>(mode.depth);
        case PLANES: return 1;
        // Only an 8-bit mode counts as palettised; any other depth reports -1 colours and a
        // palette size of 0.
        case NUMCOLORS: return palettised ? 256 : -1;
        case RASTERCAPS: return RC_BITBLT;
        case LOGPIXELSX:
        case LOGPIXELSY: return 96;
        case SIZEPALETTE: return palettised ? 256 : 0;
        default: return 0;
    }
}

int ExtEscape(HDC hdc, int iEscape, int cjInput, LPCSTR lpInData, int cjOutput, LPSTR lpOutData) {
    if (!IsDc(hdc)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // A null buffer or a count of zero or less is passed on as an empty span.
    const size_t inSize = lpInData != nullptr && cjInput > 0 ? static_cast<size_t>(cjInput) : 0;
    const size_t outSize = lpOutData != nullptr && cjOutput > 0 ? static_cast<size_t>(cjOutput) : 0;
    return DisplayAdapter::Instance().Escape(iEscape, {reinterpret_cast<const uint8_t*>(lpInData), inSize},
                                             {reinterpret_cast<uint8_t*>(lpOutData), outSize});
}

// ---- palettes ----

HPALETTE CreatePalette(const LOGPALETTE* plpal) {
    // A palette needs version 0x300 and at least one entry, so a palette object never has empty
    // entries.
    if (plpal == nullptr || plpal->palVersion != 0x300 || plpal->palNumEntries == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    GdiObject palette(Kind::Palette);
    palette.entries.assign(plpal->palPalEntry, plpal->palPalEntry + plpal->palNumEntries);
    GdiTable& table = Table();
    std::lock_guard lock(table.mutex);
    return ToHandle<HPALETTE>(table.Insert(std::move(palette)));
}

UINT GetNearestPaletteIndex(HPALETTE h, COLORREF color) {
    GdiTable& table = Table();
    std::lock_guard lock(table.mutex);
    const GdiObject* palette = table.Find(h, {Kind::Palette});
    if (palette == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return CLR_INVALID;
    }
    // Squared distance in red, green and blue; the first (lowest) of equally near entries wins.
    const int r = GetRValue(color), g = GetGValue(color), b = GetBValue(color);
    // Starting from entry 0 with the largest distance, any entry replaces it, since every squared
    // distance is at most 3 * 255 * 255. For example, (10, 10, 10) against black and white picks
    // black at distance 300. The loop stops early on an exact match.
    UINT best = 0;
    int bestDistance = std::numeric_limits<int>::max();
    for (UINT i = 0; i < palette->entries.size(); ++i) {
        const PALETTEENTRY& e = palette->entries[i];
        const int dr = e.peRed - r, dg = e.peGreen - g, db = e.peBlue - b;
        const int distance = dr * dr + dg * dg + db * db;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
            if (distance == 0) break;
        }
    }
    return best;
}

UINT GetPaletteEntries(HPALETTE hpal, UINT iStart, UINT cEntries, LPPALETTEENTRY pPalEntries) {
    GdiTable& table = Table();
    std::lock_guard lock(table.mutex);
    const GdiObject* palette = table.Find(hpal, {Kind::Palette});
    if (palette == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const size_t count = palette->entries.size();
    // With no buffer, the result is the number of entries in the palette.
    if (pPalEntries == nullptr) return static_cast<UINT>(count);
    if (iStart >= count) return 0;
    // The copy stops at the end of the palette; for example, 16 entries, iStart 10 and cEntries 20
    // copy 6 entries.
    const size_t copied = std::min<size_t>(cEntries, count - iStart);
    std::copy_n(palette->entries.begin() + iStart, copied, pPalEntries);
    return static_cast<UINT>(copied);
}

BOOL DeleteObject(HGDIOBJ ho) {
    GdiTable& table = Table();
    std::lock_guard lock(table.mutex);
    // Only brushes and palettes are deleted here; device contexts go through ReleaseDC or
    // DCICloseProvider.
    GdiObject* object = table.Find(ho, {Kind::Brush, Kind::Palette});
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A stock object reports success but stays in the table.
    if (object->stock) return TRUE;
    // A brush still selected into a device context stays until it is selected out.
    if (object->kind == Kind::Brush && table.Selected(reinterpret_cast<uintptr_t>(ho))) {
        SetLastError(ERROR_BUSY);
        return FALSE;
    }
    table.Erase(ho);
    return TRUE;
}

// ---- brushes and pattern fills ----

HBRUSH CreateSolidBrush(COLORREF color) {
    GdiTable& table = Table();
    std::lock_guard lock(table.mutex);
    // An injected fault gives the out-of-memory failure before any brush is made.
    if (table.Fails(table.faults.brushCountdown)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return ToHandle<HBRUSH>(table.Insert(MakeBrush(color, false)));
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
    GdiTable& table = Table();
    std::lock_guard lock(table.mutex);
    if (table.Fails(table.faults.selectCountdown)) {
        SetLastError(ERROR_INVALID_HANDLE);
        // The fault settings choose whether this injected failure returns HGDI_ERROR or null.
        return table.faults.selectAnswersGdiError ? HGDI_ERROR : nullptr;
    }
    GdiObject* dc = table.Find(hdc, kDcKinds);
    // Brushes are the only objects a display DC takes (palettes go through their own call).
    if (dc == nullptr || table.Find(h, {Kind::Brush}) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The previous brush is returned, which for a new device context is the stock white brush.
    const uintptr_t previous = dc->brush;
    dc->brush = reinterpret_cast<uintptr_t>(h);
    return ToHandle<HGDIOBJ>(previous);
}

BOOL PatBlt(HDC hdc, int x, int y, int w, int h, DWORD rop) {
    // Only these five raster operations are handled; any other fails before the device context is
    // looked up.
    FillOp op;
    switch (rop) {
        case PATCOPY: op = FillOp::Copy; break;
        case PATINVERT: op = FillOp::XorColour; break;
        case DSTINVERT: op = FillOp::Invert; break;
        case BLACKNESS: op = FillOp::Black; break;
        case WHITENESS: op = FillOp::White; break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    COLORREF colour = 0;
    HWND window = nullptr;
    {
        GdiTable& table = Table();
        std::lock_guard lock(table.mutex);
        const GdiObject* dc = table.Find(hdc, kDcKinds);
        if (dc == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if (table.Fails(table.faults.patBltCountdown)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const GdiObject* brush = table.Find(ToHandle<HGDIOBJ>(dc->brush), {Kind::Brush});
        // The colour is read under the lock and then used after it is released; if the selected
        // handle names no brush, black (0) is used.
        colour = brush != nullptr ? brush->colour : 0;
        window = dc->window;
    }
    // A negative extent reaches to the left of (or above) the given point.
    int64_t left = x, top = y, right = int64_t{x} + w, bottom = int64_t{y} + h;
    // For example, x = 10 and w = -4 give 6..10 after the swap.
    if (right < left) std::swap(left, right);
    if (bottom < top) std::swap(top, bottom);
    // Edges are summed in 64 bits, so x + w cannot overflow, and are then clamped into the 32-bit
    // LONG range.
    auto clamp = [](int64_t v) { return static_cast<LONG>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    // A device context with no window fills directly in screen coordinates.
    if (window == nullptr) {
        DisplayAdapter::Instance().Fill(RECT{clamp(left), clamp(top), clamp(right), clamp(bottom)}, op, colour);
        return TRUE;
    }
    // A window's device context paints only the visible part of its client area.
    POINT origin;
    if (!platform::wm::ClientOrigin(window, origin)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Moves the rectangle from client coordinates to screen coordinates.
    left += origin.x, right += origin.x, top += origin.y, bottom += origin.y;
    for (const RECT& piece : platform::wm::VisibleClientRects(window)) {
        const RECT cut{clamp(std::max<int64_t>(left, piece.left)), clamp(std::max<int64_t>(top, piece.top)),
                       clamp(std::min<int64_t>(right, piece.right)), clamp(std::min<int64_t>(bottom, piece.bottom))};
        // Each visible piece is filled only where it meets the rectangle; empty intersections are
        // skipped.
        if (cut.left < cut.right && cut.top < cut.bottom) DisplayAdapter::Instance().Fill(cut, op, colour);
    }
    return TRUE;
}

namespace platform {

// Replaces all countdowns at once, under the lock.
void SetGdiFaults(const GdiFaults& faults) {
    GdiTable& table = Table();
    std::lock_guard lock(table.mutex);
    table.faults = faults;
}

size_t GdiDeviceContextCount() {
    GdiTable& table = Table();
    std::lock_guard lock(table.mutex);
    // Provider device contexts are not included in this count.
    return table.Count(Kind::ScreenDc) + table.Count(Kind::WindowDc);
}

size_t GdiBrushCount() {
    GdiTable& table = Table();
    std::lock_guard lock(table.mutex);
    // The count leaves out the stock white brush; it cannot go below zero, since that brush is
    // never erased.
    return table.Count(Kind::Brush) - 1;  // the stock white brush is not counted
}

}  // namespace platform
