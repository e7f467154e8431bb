// GDI: bitmap and palette records, screen device contexts, palettes, display escapes.
#pragma once
#include "wintypes.h"

#define BI_RGB 0u
// Compression kinds for biCompression are plain values from 0 to 3, not bits, so they are compared
// for equality.
#define BI_RLE8 1u
#define BI_RLE4 2u
#define BI_BITFIELDS 3u

#pragma pack(push, 2)
// Under pack(2), bfSize sits at offset 2 instead of being padded to offset 4. The header is 2 + 4
// + 2 + 2 + 4 = 14 bytes, the size of the bitmap file header; natural alignment would give 16.
typedef struct tagBITMAPFILEHEADER {
    WORD bfType;
    DWORD bfSize;
    WORD bfReserved1;
    WORD bfReserved2;
    DWORD bfOffBits;
} BITMAPFILEHEADER;
#pragma pack(pop)

typedef struct tagBITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER, *LPBITMAPINFOHEADER;
// 4 + 4 + 4 + 2 + 2 + 4 + 4 + 4 + 4 + 4 + 4 = 40 bytes with natural alignment and no padding.
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");

// Bytes are in blue, green, red order, the reverse of PALETTEENTRY's red, green, blue. Copying
// colours between the two types needs the red and blue bytes swapped.
typedef struct tagRGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    // bmiColors is declared with one entry but is used as a variable-length tail. An allocation
    // must cover the header plus the number of entries actually stored.
    RGBQUAD bmiColors[1];
} BITMAPINFO, *PBITMAPINFO, *LPBITMAPINFO;

typedef struct tagPALETTEENTRY {
    BYTE peRed;
    BYTE peGreen;
    BYTE peBlue;
    BYTE peFlags;
} PALETTEENTRY, *PPALETTEENTRY, *LPPALETTEENTRY;

typedef struct tagLOGPALETTE {
    WORD palVersion;
    WORD palNumEntries;
    // The same one-entry tail applies here: a palette of palNumEntries colours needs 4 + 4 ×
    // palNumEntries bytes.
    PALETTEENTRY palPalEntry[1];
} LOGPALETTE, *PLOGPALETTE, *LPLOGPALETTE;

#define PC_RESERVED 0x01
#define PC_EXPLICIT 0x02
#define PC_NOCOLLAPSE 0x04

// Device capabilities.
#define DRIVERVERSION 0
// These are index values for GetDeviceCaps, not bits; each selects a single capability.
#define TECHNOLOGY 2
#define HORZSIZE 4
#define VERTSIZE 6
#define HORZRES 8
#define VERTRES 10
#define BITSPIXEL 12
#define PLANES 14
#define NUMCOLORS 24
#define RASTERCAPS 38
#define LOGPIXELSX 88
#define LOGPIXELSY 90
#define SIZEPALETTE 104
#define COLORRES 108

#define DT_RASDISPLAY 1  // TECHNOLOGY of a display
// RC_ values are bits within the RASTERCAPS answer and are tested with &.
#define RC_BITBLT 0x0001 // RASTERCAPS bits
#define RC_PALETTE 0x0100

// Escapes.
#define QUERYESCSUPPORT 8

// Raster operations for PatBlt.
#define PATCOPY 0x00F00021u
#define PATINVERT 0x005A0049u
#define DSTINVERT 0x00550009u
#define BLACKNESS 0x00000042u
#define WHITENESS 0x00FF0062u

PLATFORM_API HDC GetDC(HWND hWnd);
PLATFORM_API int ReleaseDC(HWND hWnd, HDC hDC);
PLATFORM_API int GetDeviceCaps(HDC hdc, int index);
PLATFORM_API int ExtEscape(HDC hdc, int iEscape, int cjInput, LPCSTR lpInData, int cjOutput, LPSTR lpOutData);

PLATFORM_API HPALETTE CreatePalette(const LOGPALETTE* plpal);
PLATFORM_API UINT GetNearestPaletteIndex(HPALETTE h, COLORREF color);
// Copies entries of a logical palette; with a null lppe, answers the number of entries.
PLATFORM_API UINT GetPaletteEntries(HPALETTE hpal, UINT iStart, UINT cEntries, LPPALETTEENTRY pPalEntries);
PLATFORM_API BOOL DeleteObject(HGDIOBJ ho);
#define CLR_INVALID 0xFFFFFFFFu

// HGDI_ERROR is all ones as a pointer, which is distinct from a null handle.
#define HGDI_ERROR ((HGDIOBJ)(LONG_PTR)-1)

PLATFORM_API HBRUSH CreateSolidBrush(COLORREF color);
PLATFORM_API HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h);
PLATFORM_API BOOL PatBlt(HDC hdc, int x, int y, int w, int h, DWORD rop);
