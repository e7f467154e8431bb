// The destination format: the bitmap header the application sees and the format code
// the kernel driver captures in.
#include <cstring>

#include "format/format.h"
#include "vcuser/vcuser.h"

#define FOURCC_YUVP mmioFOURCC('y', 'u', 'v', 'p')
#define FOURCC_YUVU mmioFOURCC('y', 'u', 'v', 'u')
#define FOURCC_UYVY mmioFOURCC('U', 'Y', 'V', 'Y')
#define FOURCC_YUY2 mmioFOURCC('Y', 'U', 'Y', '2')


#define FORMAT_CODE_COUNT 9

// biBitCount and biCompression of each format code.
static const struct {
    WORD wBitCount;
    DWORD dwCompression;
} gFormatHeaders[FORMAT_CODE_COUNT] = {
    {8, BI_RGB},        // 0: palettised through the translation table
    {16, BI_RGB},       // 1: RGB 5-5-5
    {24, BI_RGB},       // 2
    {32, BI_RGB},       // 3
    {16, FOURCC_YUVP},  // 4
    {16, FOURCC_YUVU},  // 5
    {16, FOURCC_UYVY},  // 6
    {16, FOURCC_YUY2},  // 7
    {16, BI_RGB},       // 8: RGB 5-6-5
};

DWORD InitDestBIHeader(BITMAPINFOHEADER* pbi, DWORD dwFormat, LONG lWidth, LONG lHeight) {
    pbi->biSize = sizeof(BITMAPINFOHEADER);
    pbi->biWidth = lWidth;
    pbi->biHeight = lHeight;
    pbi->biPlanes = 1;
    pbi->biXPelsPerMeter = 0;
    pbi->biYPelsPerMeter = 0;
    pbi->biClrUsed = 0;
    pbi->biClrImportant = 0;
    // An unknown code keeps whatever bit count and compression the header held.
    if (dwFormat < FORMAT_CODE_COUNT) {
        pbi->biCompression = gFormatHeaders[dwFormat].dwCompression;
        pbi->biBitCount = gFormatHeaders[dwFormat].wBitCount;
    }
    // Rows are padded to a multiple of 4 bytes; signed 32-bit arithmetic throughout, as
    // the width is signed. The products wrap as 32-bit ones do (computed unsigned, where
    // wrapping is defined, with the same bits); only the division needs the sign.
    const LONG lRowBits = (LONG)(((DWORD)lWidth * pbi->biBitCount + 31) & ~31u);
    const LONG lRowBytes = lRowBits / 8;
    pbi->biSizeImage = (DWORD)lRowBytes * (DWORD)lHeight;
    return pbi->biSizeImage;
}

BOOL DestImageSizeFits(DWORD dwFormat, LONG lWidth, LONG lHeight) {
    // An unknown code keeps the header's bit count: take the largest. The size is taken
    // exactly, without its sign, and fits when the header describes it exactly.
    const long long llBits = dwFormat < FORMAT_CODE_COUNT ? gFormatHeaders[dwFormat].wBitCount : 32;
    const long long llWidth = lWidth < 0 ? -(long long)lWidth : lWidth;
    const long long llHeight = lHeight < 0 ? -(long long)lHeight : lHeight;
    const long long llRowBits = (llWidth * llBits + 31) & ~31ll;
    // The header's row is counted in bits in a LONG (InitDestBIHeader): a row of 2^31 bits
    // or more would give an image size that is not the image's.
    if (llRowBits > 0x7FFFFFFFll) return FALSE;
    const long long llRowBytes = llRowBits / 8;
    // Compared by division, as the product of the extreme sizes passes 2^63.
    return llHeight == 0 || llRowBytes <= 0xFFFFFFFFll / llHeight;
}

DWORD GetDestFormat(void* pBuffer, DWORD dwSize) {
    if (dwSize < sizeof(BITMAPINFOHEADER)) return DV_ERR_SIZEFIELD;
    // The header only: an 8-bit format's palette is fetched on its own.
    memcpy(pBuffer, &pBoardInfo->biDest, sizeof(BITMAPINFOHEADER));
    return DV_ERR_OK;
}

// The format code of a header, or FALSE when no code captures it.
static BOOL FormatCodeOf(const BITMAPINFOHEADER* pbi, DWORD* pdwFormat) {
    switch (pbi->biCompression) {
    case BI_RGB:
        switch (pbi->biBitCount) {
        case 8: *pdwFormat = 0; return TRUE;
        case 16: *pdwFormat = ZelVgaChipIs < KALLIX_CHIP ? 1 : 8; return TRUE;
        case 24: *pdwFormat = 2; return TRUE;
        case 32: *pdwFormat = 3; return TRUE;
        default: return FALSE;
        }
    case FOURCC_YUY2: *pdwFormat = 7; return TRUE;
    case FOURCC_UYVY: *pdwFormat = 6; return TRUE;
    case FOURCC_YUVP: *pdwFormat = 4; return TRUE;
    case FOURCC_YUVU: *pdwFormat = 5; return TRUE;
    default: return FALSE;
    }
}

// Takes a new destination format. The capture size the kernel driver gets stays the
// one in cfgFormat: only the format code changes here.
DWORD SetDestFormat(BITMAPINFOHEADER* pbi, DWORD dwSize) {
    if (dwSize != sizeof(BITMAPINFOHEADER)) return DV_ERR_SIZEFIELD;
    if (pbi->biSize != sizeof(BITMAPINFOHEADER)) return DV_ERR_PARAM2;
    if (pbi->biPlanes != 1) return DV_ERR_BADFORMAT;
    DWORD dwFormat = 0;
    if (!FormatCodeOf(pbi, &dwFormat)) return DV_ERR_BADFORMAT;

    pBoardInfo->cfgFormat.dwFormat = dwFormat;
    memcpy(&pBoardInfo->biDest, pbi, sizeof(BITMAPINFOHEADER));
    // A refused format stays in the board: nothing is rolled back.
    return VC_ConfigFormat(pBoardInfo->pDevice, &pBoardInfo->cfgFormat) ? DV_ERR_OK : DV_ERR_BADFORMAT;
}
