// The destination palette and the colour translation table that maps every
// RGB 5-5-5 colour to an index of the application's palette.
#include "format/format.h"
#include "vcuser/vcuser.h"

#define MAX_PALETTE_ENTRIES 256

// Fills the 32768-byte table with the nearest palette index of every RGB 5-5-5 colour
// (red r*8, green g*8, blue b*8 at index r*1024 + g*32 + b). The nearest entry is the
// one with the smallest squared distance in red, green and blue; among equally near
// entries the lowest index wins, exactly as GetNearestPaletteIndex decides.
//
// Rather than searching the whole palette for each of the 32768 colours, the colour
// cube is cut into 8 x 8 x 8 cells of 4 x 4 x 4 colours. An entry can be nearest to a
// colour of a cell only if its least distance to the cell is no greater than the
// smallest greatest distance of any entry to the cell; the colours of the cell are
// searched among those candidates only, in index order.
static BYTE NearestOf(const PALETTEENTRY* pEntries, const BYTE* pCandidates, UINT nCandidates, int r, int g, int b) {
    UINT best = pCandidates[0];
    int bestDistance = 0x7FFFFFFF;
    for (UINT k = 0; k < nCandidates; k++) {
        const PALETTEENTRY* e = &pEntries[pCandidates[k]];
        const int dr = e->peRed - r, dg = e->peGreen - g, db = e->peBlue - b;
        const int d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = pCandidates[k];
        }
    }
    return (BYTE)best;
}

static int AxisMin(int x, int lo, int hi) {
    if (x < lo) return lo - x;
    if (x > hi) return x - hi;
    return 0;
}

static int AxisMax(int x, int lo, int hi) {
    const int a = x - lo < 0 ? lo - x : x - lo;
    const int b = x - hi < 0 ? hi - x : x - hi;
    return a > b ? a : b;
}

static void FillTableByCells(const PALETTEENTRY* pEntries, UINT nEntries, BYTE* pTransTable) {
    BYTE candidates[MAX_PALETTE_ENTRIES];
    for (int cr = 0; cr < 8; cr++) {
        for (int cg = 0; cg < 8; cg++) {
            for (int cb = 0; cb < 8; cb++) {
                const int rlo = cr * 32, glo = cg * 32, blo = cb * 32;  // colours lo, lo+8, lo+16, lo+24
                int threshold = 0x7FFFFFFF;
                for (UINT i = 0; i < nEntries; i++) {
                    const int mr = AxisMax(pEntries[i].peRed, rlo, rlo + 24);
                    const int mg = AxisMax(pEntries[i].peGreen, glo, glo + 24);
                    const int mb = AxisMax(pEntries[i].peBlue, blo, blo + 24);
                    const int d = mr * mr + mg * mg + mb * mb;
                    if (d < threshold) threshold = d;
                }
                UINT nCandidates = 0;
                for (UINT i = 0; i < nEntries; i++) {
                    const int mr = AxisMin(pEntries[i].peRed, rlo, rlo + 24);
                    const int mg = AxisMin(pEntries[i].peGreen, glo, glo + 24);
                    const int mb = AxisMin(pEntries[i].peBlue, blo, blo + 24);
                    if (mr * mr + mg * mg + mb * mb <= threshold) candidates[nCandidates++] = (BYTE)i;
                }
                for (int r = 0; r < 4; r++) {
                    for (int g = 0; g < 4; g++) {
                        BYTE* pRow = pTransTable + (cr * 4 + r) * 1024 + (cg * 4 + g) * 32 + cb * 4;
                        for (int b = 0; b < 4; b++)
                            pRow[b] = NearestOf(pEntries, candidates, nCandidates, rlo + r * 8, glo + g * 8, blo + b * 8);
                    }
                }
            }
        }
    }
}

DWORD TransRecalcPal(HPALETTE hPalette, BYTE* pTransTable) {
    PALETTEENTRY entries[MAX_PALETTE_ENTRIES];
    const UINT nEntries = GetPaletteEntries(hPalette, 0, 0, NULL);
    if (nEntries >= 1 && nEntries <= MAX_PALETTE_ENTRIES &&
        GetPaletteEntries(hPalette, 0, nEntries, entries) == nEntries) {
        FillTableByCells(entries, nEntries, pTransTable);
        return pTransTable[TRANS_TABLE_SIZE - 1];
    }
    // A palette this code cannot read: ask GDI colour by colour.
    DWORD dwIndex = 0;
    BYTE* p = pTransTable;
    for (int r = 0; r < 256; r += 8)
        for (int g = 0; g < 256; g += 8)
            for (int b = 0; b < 256; b += 8) {
                dwIndex = GetNearestPaletteIndex(hPalette, RGB(r, g, b));
                *p++ = (BYTE)dwIndex;
            }
    return dwIndex;
}

DWORD SetDestPalette(LOGPALETTE* pPalette, BYTE* pTransTable) {
    // The board has room for 256 entries; a larger palette is refused before anything changes.
    if (pPalette->palNumEntries > MAX_PALETTE_ENTRIES) return DV_ERR_PARAM1;

    pBoardInfo->palDest.palVersion = pPalette->palVersion;
    pBoardInfo->palDest.palNumEntries = pPalette->palNumEntries;
    const PALETTEENTRY* pEntries = (const PALETTEENTRY*)((const BYTE*)pPalette + 4);
    for (UINT i = 0; i < pPalette->palNumEntries; i++) pBoardInfo->palDest.palPalEntry[i] = pEntries[i];

    CONFIG_FORMAT* pFormat = &pBoardInfo->cfgFormat;
    if (pFormat->dwTransTable == 0) {
        HGLOBAL hTable = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, TRANS_TABLE_SIZE);
        if (hTable == NULL) return DV_ERR_CREATEPALETTE;
        pFormat->dwTransTable = (DWORD)(DWORD_PTR)GlobalLock(hTable);
        pFormat->dwTransTableSize = TRANS_TABLE_SIZE;
    }
    BYTE* pTable = (BYTE*)(DWORD_PTR)pFormat->dwTransTable;

    if (pTransTable != NULL) {
        for (DWORD i = 0; i < TRANS_TABLE_SIZE; i++) pTable[i] = pTransTable[i];
    } else {
        HPALETTE hPalette = CreatePalette(pPalette);
        if (hPalette == NULL) return DV_ERR_CREATEPALETTE;
        TransRecalcPal(hPalette, pTable);
        DeleteObject(hPalette);
    }

    VC_ConfigFormat(pBoardInfo->pDevice, pFormat);
    return DV_ERR_OK;
}

DWORD GetDestPalette(void* pBuffer, DWORD dwSize) {
    const DWORD dwNeeded = 4 + 4 * (DWORD)pBoardInfo->palDest.palNumEntries;
    if (dwNeeded > dwSize) return DV_ERR_SIZEFIELD;
    LOGPALETTE* pPalette = (LOGPALETTE*)pBuffer;
    pPalette->palVersion = pBoardInfo->palDest.palVersion;
    pPalette->palNumEntries = pBoardInfo->palDest.palNumEntries;
    PALETTEENTRY* pEntries = (PALETTEENTRY*)((BYTE*)pBuffer + 4);
    for (UINT i = 0; i < pBoardInfo->palDest.palNumEntries; i++) pEntries[i] = pBoardInfo->palDest.palPalEntry[i];
    return DV_ERR_OK;
}
