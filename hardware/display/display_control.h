// The graphics controller's display driver (libzeldisplay.so), simulated: the display
// adapter behind GDI, the overlay engine, the screen as a PNG, and its controls for
// tests, tools and the capture unit (which writes into video memory and drives the
// overlay). GDI reaches it only through win/winddi.h; the library binds itself to GDI
// when it is loaded. (The controls keep the namespace they had while the display
// lived inside the platform.)
//
// Video memory has the machine's frame-buffer size. The visible screen occupies
// its start, row after row with no padding (pitch = width * bytes per pixel);
// everything after it is off-screen memory, handed out through the display
// driver's private escape 3077 (see ExtEscape in win/wingdi.h).
//
// Pixel layout by depth (little-endian):
//   8  bits: an index into the adapter's fixed 256-colour palette, red 3 bits
//            (7..5), green 3 bits (4..2), blue 2 bits (1..0)
//   16 bits: RGB 5-6-5
//   24 bits: blue, green, red bytes
//   32 bits: blue, green, red, 0 (the DWORD 0x00RRGGBB)
//
// The adapter is built at its first use in a process from <machine>/hardware.conf
// (frame_buffer_size, display_width, display_height, display_depth,
// dci_provider); ResetDisplay() reads it again.
//
// Off-screen allocator (escape 3077):
//   - blocks are granted in whole 4 KiB pages at 4 KiB-aligned offsets, starting
//     at the first page boundary at or after the end of the visible screen; the
//     granted size (a multiple of 4096) is what the reply reports;
//   - a second (third, ...) block is granted while one is held, as long as there
//     is room (first fit, lowest offset);
//   - a free names the block by its offset; an unknown offset is refused (0);
//   - a display-mode change keeps the blocks held: they stay held until freed,
//     even where the new visible screen now covers them; new blocks come only
//     from memory beyond the new visible screen.
// A mode change clears the visible screen to black (all zero bytes).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/machine.h"
#include "win/wingdi.h"  // COLORREF, CLR_INVALID

namespace platform {

inline constexpr int kEscapeMemAlloc = 3077;      // the display driver's off-screen memory escape
inline constexpr uint32_t kMemAllocAllocate = 1;  // dwFunction values of its request record
inline constexpr uint32_t kMemAllocFree = 2;
inline constexpr uint32_t kOffscreenPageSize = 4096;

struct DisplayMode {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;  // bits per pixel: 8, 16, 24 or 32
    friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

struct OffscreenBlock {
    uint32_t offset = 0;  // byte offset in video memory
    uint32_t size = 0;    // bytes granted
    friend bool operator==(const OffscreenBlock&, const OffscreenBlock&) = default;
};

// One escape that reached the display driver.
struct EscapeRecord {
    int escape = 0;         // escape number
    uint32_t function = 0;  // escape 3077: dwFunction of the request; otherwise 0
    uint32_t param = 0;     // escape 3077: dwParam; QUERYESCSUPPORT: the escape asked about; otherwise 0
    int result = 0;         // what ExtEscape answered
};

// Faults a test can switch on; all off after ResetDisplay().
struct DisplayFaults {
    bool noMemAllocSupport = false;  // QUERYESCSUPPORT answers 0 for 3077 (the escape itself still works)
    bool noMemAllocEscape = false;   // a display driver that knows nothing of 3077: not reported, and the
                                     // escape answers 0 with the reply untouched
    bool refuseBlocks = false;       // allocations reply with size 0
    bool refuseFrees = false;        // frees answer 0 and the block stays held
};

// ---- display mode and video memory ----
// The depths the display takes: the one list every check of a mode uses.
inline constexpr uint32_t kDisplayDepths[] = {8, 16, 24, 32};
inline constexpr uint32_t kMaxDisplayDimension = 16384;
inline constexpr bool DisplayDepthSupported(uint32_t depth) {
    for (uint32_t d : kDisplayDepths)
        if (d == depth) return true;
    return false;
}
// The mode a display starts in when the described one does not fit its video memory.
inline constexpr uint32_t kFallbackDisplayWidth = 640, kFallbackDisplayHeight = 480, kFallbackDisplayDepth = 8;
// Whether the display can show a mode in video memory of the given size.
inline constexpr bool DisplayModeFits(uint32_t width, uint32_t height, uint32_t depth, uint64_t videoMemory) {
    return DisplayDepthSupported(depth) && width >= 1 && height >= 1 && width <= kMaxDisplayDimension &&
           height <= kMaxDisplayDimension && uint64_t{width} * height * (depth / 8) <= videoMemory;
}
PLATFORM_CXX_API DisplayMode CurrentDisplayMode();
PLATFORM_CXX_API uint32_t FrameBufferSize();
// Changes the display mode. Refused (false, nothing changes) unless the depth is
// 8, 16, 24 or 32, width and height are 1..16384, and width*height*depth/8 fits
// in video memory. Listeners are told after the change.
PLATFORM_CXX_API bool SetDisplayMode(uint32_t width, uint32_t height, uint32_t depth);
// Changes the display mode observers: called (outside the adapter's lock) with
// the new mode after every successful SetDisplayMode. Answers an id for removal.
PLATFORM_CXX_API int AddDisplayModeListener(std::function<void(const DisplayMode&)> listener);
PLATFORM_CXX_API void RemoveDisplayModeListener(int id);
// Copies bytes out of / into video memory (the capture unit writes into its
// off-screen block this way). False, and nothing copied, when the range does
// not lie inside video memory.
PLATFORM_CXX_API bool ReadVideoMemory(uint32_t offset, void* out, size_t size);
PLATFORM_CXX_API bool WriteVideoMemory(uint32_t offset, const void* data, size_t size);
// Hands the range of video memory to fill(), which writes it in place while nothing else
// reads or writes video memory (it must not call back into the display). False, and
// fill() not called, when the range does not lie inside video memory.
PLATFORM_CXX_API bool FillVideoMemory(uint32_t offset, size_t size, const std::function<void(uint8_t*)>& fill);

// ---- the screen surface ----
// The colour of a visible pixel, as red, green, blue in a COLORREF (8-bit and
// 16-bit pixels are widened by repeating their top bits); CLR_INVALID outside the screen.
PLATFORM_CXX_API COLORREF ScreenPixel(int x, int y);
// The whole visible screen as 8-bit red, green, blue triples, row by row from the top.
PLATFORM_CXX_API std::vector<uint8_t> ScreenRgb();

// ---- off-screen allocator and escapes ----
PLATFORM_CXX_API std::vector<OffscreenBlock> OffscreenBlocks();  // blocks held, by offset
PLATFORM_CXX_API void SetDisplayFaults(const DisplayFaults& faults);
PLATFORM_CXX_API std::vector<EscapeRecord> DisplayEscapeLog();
PLATFORM_CXX_API void ClearDisplayEscapeLog();
// Escapes in the log with the given number (and, when function >= 0, that dwFunction).
PLATFORM_CXX_API size_t DisplayEscapeCount(int escape, int64_t function = -1);

// ---- DCI provider ----
// Whether the display driver offers a DCI provider (hardware.conf dci_provider;
// a test may switch it). Without one, DCIOpenProvider answers null.
PLATFORM_CXX_API void SetDciProviderPresent(bool present);
PLATFORM_CXX_API bool DciProviderPresent();

// ---- the overlay engine ----
// The graphics controller's overlay: a picture in video memory (RGB 5-6-5, top-down,
// width * 2 bytes a row) of which the source window is scaled into the destination
// rectangle on the screen, shown only on the screen pixels that hold the key colour.
// The capture unit sets it up and writes the picture; the screen memory is not changed.
struct OverlaySetup {
    bool on = false;
    uint32_t offset = 0;  // the picture's byte offset in video memory
    uint32_t width = 0;   // the picture's size in pixels
    uint32_t height = 0;
    RECT source{};        // a window of the picture; empty: the whole picture
    RECT destination{};   // screen coordinates, right and bottom exclusive
    COLORREF key = RGB(255, 0, 255);
};
PLATFORM_CXX_API void SetOverlay(const OverlaySetup& setup);
PLATFORM_CXX_API OverlaySetup CurrentOverlay();
// The visible screen as ScreenRgb() gives it, with the overlay shown where it is keyed.
PLATFORM_CXX_API std::vector<uint8_t> ComposedScreenRgb();

// Builds the adapter afresh from hardware.conf: mode, video memory (cleared),
// no blocks, no faults, empty escape log, DCI presence from the file. Device
// contexts and GDI objects stay valid.
PLATFORM_CXX_API void ResetDisplay();

}  // namespace platform
