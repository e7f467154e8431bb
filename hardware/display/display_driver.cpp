// The display driver's side of GDI: the entry points of win/winddi.h over the display
// adapter, bound to GDI when this library is loaded (the library is linked with
// -z nodelete, so the table stays valid for the life of the process).
#include <span>

#include "display_adapter.h"
#include "win/winddi.h"
#include "win/wingdi.h"

namespace platform::detail {
namespace {

void GetMode(PVOID, ULONG* width, ULONG* height, ULONG* bitsPerPixel) {
    const DisplayMode mode = DisplayAdapter::Instance().Mode();
    *width = mode.width;
    *height = mode.height;
    *bitsPerPixel = mode.depth;
}

int Escape(PVOID, int escape, const BYTE* input, SIZE_T inputSize, BYTE* output, SIZE_T outputSize) {
    return DisplayAdapter::Instance().Escape(escape, {input, input != nullptr ? inputSize : 0},
                                             {output, output != nullptr ? outputSize : 0});
}

void FillRect(PVOID, const RECT* rect, DWORD rop, COLORREF colour) {
    FillOp op;
    switch (rop) {
        case PATCOPY: op = FillOp::Copy; break;
        case PATINVERT: op = FillOp::XorColour; break;
        case DSTINVERT: op = FillOp::Invert; break;
        case BLACKNESS: op = FillOp::Black; break;
        case WHITENESS: op = FillOp::White; break;
        default: return;
    }
    DisplayAdapter::Instance().Fill(*rect, op, colour);
}

BOOL HasDciProvider(PVOID) { return DisplayAdapter::Instance().DciPresent() ? TRUE : FALSE; }

const DISPLAY_DRIVER_FUNCTIONS kFunctions{sizeof(DISPLAY_DRIVER_FUNCTIONS), nullptr, GetMode, Escape, FillRect,
                                          HasDciProvider};

// Bound while the library loads, before any code of the process can paint.
[[maybe_unused]] const bool kBound = GdiBindDisplayDriver(&kFunctions) != FALSE;

}  // namespace
}  // namespace platform::detail
