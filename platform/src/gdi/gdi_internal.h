// What the platform's other parts need of GDI's object table: display device
// contexts that are not screen DCs from GetDC (the DCI provider's).
#pragma once
#include <cstddef>

#include "win/wintypes.h"

namespace platform::detail {

// A device context for the display owned by the DCI provider: GetDeviceCaps and
// ExtEscape work on it; ReleaseDC does not take it back.
HDC CreateProviderDc();
// Destroys a DC made by CreateProviderDc; false for any other handle.
bool DestroyProviderDc(HDC hdc);
size_t ProviderDcCount();

}  // namespace platform::detail
