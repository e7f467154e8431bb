// Display side of GDI: what GDI asks of the display driver.
//
// The display driver is not part of the platform: it is the graphics controller
// maker's, as the kernel capture driver is. It gives GDI one table of entry points,
// and GDI reaches the screen only through it, as the I/O manager reaches a kernel
// driver module only through its dispatch table (ddk.h).
//
// A display driver binds itself when it is loaded, before the process's first GDI
// call (the simulated one does it from its library's initialisation), and stays
// loaded for the life of the process. Until one is bound GDI has no display: a
// screen of 0 by 0 pixels, escapes answered 0, painting that paints nothing, and no
// DCI provider; a capture driver then finds no capture unit.
//
// The entry points may be called from any thread and with no GDI lock held; the
// driver keeps its own state safe.
#pragma once
#include "wintypes.h"

typedef struct DISPLAY_DRIVER_FUNCTIONS {
    ULONG Size;     // sizeof(DISPLAY_DRIVER_FUNCTIONS)
    PVOID Context;  // given back to every entry point
    // The current display mode.
    void (*GetMode)(PVOID context, ULONG* width, ULONG* height, ULONG* bitsPerPixel);
    // A display escape (ExtEscape): the caller's input and output as given, sizes in bytes.
    int (*Escape)(PVOID context, int escape, const BYTE* input, SIZE_T inputSize, BYTE* output,
                  SIZE_T outputSize);
    // Paints a rectangle of the screen (right and bottom exclusive; the driver clips it to
    // the screen) with a raster operation of PatBlt (PATCOPY, PATINVERT, DSTINVERT,
    // BLACKNESS, WHITENESS) and the brush's colour.
    void (*FillRect)(PVOID context, const RECT* rect, DWORD rop, COLORREF colour);
    // Whether the driver offers a DCI provider.
    BOOL (*HasDciProvider)(PVOID context);
} DISPLAY_DRIVER_FUNCTIONS;

// Binds GDI to the display driver. The table must stay valid while the process runs.
// FALSE (ERROR_INVALID_PARAMETER) for a null table or a wrong size, and
// (ERROR_ALREADY_EXISTS) when another driver is bound already.
PLATFORM_API BOOL GdiBindDisplayDriver(const DISPLAY_DRIVER_FUNCTIONS* functions);
