// GDI's controls for tests: faults of single calls, and the objects still held.
#pragma once
#include <cstddef>

#include "platform/machine.h"

namespace platform {

// Faults of single GDI calls: each countdown lets that many calls of its kind succeed
// and fails the next one (once); -1 is no fault. A failed SelectObject answers null,
// or HGDI_ERROR with selectAnswersGdiError. A new set replaces the previous one.
struct GdiFaults {
    int brushCountdown = -1;   // CreateSolidBrush answers null
    int selectCountdown = -1;  // SelectObject fails
    int patBltCountdown = -1;  // PatBlt answers FALSE and paints nothing
    bool selectAnswersGdiError = false;
};
PLATFORM_CXX_API void SetGdiFaults(const GdiFaults& faults);
// Screen and window device contexts from GetDC not yet released; brushes not yet deleted.
PLATFORM_CXX_API size_t GdiDeviceContextCount();
PLATFORM_CXX_API size_t GdiBrushCount();
// Window watches (WinWatchOpen) not yet closed.
PLATFORM_CXX_API size_t WindowWatchCount();

// Device contexts from DCIOpenProvider not yet given back with DCICloseProvider.
PLATFORM_CXX_API size_t DciProviderOpenCount();

}  // namespace platform
