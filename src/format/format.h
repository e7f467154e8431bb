// Destination format, palette and translation table, configure messages and the settings file.
#pragma once
#include "board/board.h"

#define TRANS_TABLE_SIZE 32768

DWORD InitDestBIHeader(BITMAPINFOHEADER* pbi, DWORD dwFormat, LONG lWidth, LONG lHeight);
// Whether the image size of a format code and size fits the 32 bits of biSizeImage.
BOOL DestImageSizeFits(DWORD dwFormat, LONG lWidth, LONG lHeight);
DWORD GetDestFormat(void* pBuffer, DWORD dwSize);
DWORD SetDestFormat(BITMAPINFOHEADER* pbi, DWORD dwSize);

DWORD SetDestPalette(LOGPALETTE* pPalette, BYTE* pTransTable);
DWORD GetDestPalette(void* pBuffer, DWORD dwSize);
DWORD TransRecalcPal(HPALETTE hPalette, BYTE* pTransTable);

DWORD dvmPaletteRGB555(DWORD_PTR dwChannel, UINT uMsg, LPARAM dwFlags, LPVIDEOCONFIGPARMS pParms);
DWORD dvmSrcRect(DWORD_PTR dwChannel, LPRECT prc, LPARAM dwFlags);
DWORD dvmDstRect(DWORD_PTR dwChannel, LPRECT prc, LPARAM dwFlags);
DWORD dvmConfigureStorage(DWORD_PTR dwChannel, LPCSTR pszPath, LPARAM dwFlags);
