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
// Each entry e gets, for the colour p, the key 256 * (|p - e|^2 - |p|^2) + index of e.
// At one colour the keys of the entries order them by distance, then by index, and
// each key is unique, so the nearest entry is the one with the least key and its
// index is the low byte of that key. Written with the grid steps (r, g, b) of p, the
// key is 256 * |e|^2 + index - r * 4096 * red(e) - g * 4096 * green(e) - b * 4096 * blue(e):
// it is linear in r, g and b, so the difference between the keys of two entries
// takes its least value over a box of colours at a corner of the box. An entry whose
// key is above the key of one other entry at all eight corners of a box is above it
// at every colour of the box and cannot be nearest anywhere in it. Keys lie between
// -2^27 and 2^27, so their sums and differences here stay well inside an int.
//
// The cube of 32 x 32 x 32 colours is halved into boxes down to cells of 4 x 4 x 4
// colours. The candidates of a box are the candidates of the enclosing box less those
// that lose everywhere in the box to the nearest entry of its lowest or of its highest
// corner. A box with one candidate is filled with it; the colours of a cell are
// compared with every candidate left.

// Key of the padding after the last candidate: above every entry's key everywhere.
#define KEY_NONE 0x3FFFFFFF

typedef struct {
    int nCount;
    int key[MAX_PALETTE_ENTRIES + 4];  // key at the lowest colour of the box; padded with KEY_NONE
    int xr[MAX_PALETTE_ENTRIES + 4];   // 4096 * red, green and blue of the entry; padded with 0
    int xg[MAX_PALETTE_ENTRIES + 4];
    int xb[MAX_PALETTE_ENTRIES + 4];
} CANDIDATES;

// Fills the four places after the last candidate, so that loops may run in steps of four.
static void PadCandidates(CANDIDATES* pCand) {
    for (int k = pCand->nCount; k < pCand->nCount + 4; k++) {
        pCand->key[k] = KEY_NONE;
        pCand->xr[k] = 0;
        pCand->xg[k] = 0;
        pCand->xb[k] = 0;
    }
}

// The least of nCount4 keys (a multiple of four), taken in four lanes. The lanes start
// above every key, so that nothing is read outside the loop over the keys.
static int LeastKey(const int* pKeys, int nCount4) {
    int least[4] = {KEY_NONE, KEY_NONE, KEY_NONE, KEY_NONE};
    for (int k = 0; k < nCount4; k += 4)
        for (int j = 0; j < 4; j++) least[j] = pKeys[k + j] < least[j] ? pKeys[k + j] : least[j];
    least[0] = least[1] < least[0] ? least[1] : least[0];
    least[2] = least[3] < least[2] ? least[3] : least[2];
    return least[2] < least[0] ? least[2] : least[0];
}

// Builds in pDst the candidates of the child (cr, cg, cb) (each 0 or 1) of the box of
// pSrc; the child's side is 1 << shift colours. pAll holds every entry at its index.
static void SelectCandidates(const CANDIDATES* pAll, const CANDIDATES* pSrc, int cr, int cg, int cb, int shift,
                             CANDIDATES* pDst) {
    const int nCount = pSrc->nCount, nCount4 = (nCount + 3) & ~3;
    const int mr = -cr, mg = -cg, mb = -cb;
    int lowKey[MAX_PALETTE_ENTRIES + 4], highKey[MAX_PALETTE_ENTRIES + 4], keep[MAX_PALETTE_ENTRIES + 4];

    // Keys at the child's lowest corner and at its highest corner, (1 << shift) - 1 steps above.
    for (int k = 0; k < nCount4; k++) {
        const int xr = pSrc->xr[k], xg = pSrc->xg[k], xb = pSrc->xb[k];
        const int sum = xr + xg + xb;
        lowKey[k] = pSrc->key[k] - (((xr & mr) + (xg & mg) + (xb & mb)) << shift);
        highKey[k] = lowKey[k] - ((sum << shift) - sum);
    }

    // The nearest entries of the two corners, found by the index in the low byte of their keys.
    const int lowKeyOfLow = LeastKey(lowKey, nCount4), highKeyOfHigh = LeastKey(highKey, nCount4);
    const int nLow = lowKeyOfLow & 0xFF, nHigh = highKeyOfHigh & 0xFF;
    const int lr = pAll->xr[nLow], lg = pAll->xg[nLow], lb = pAll->xb[nLow];
    const int hr = pAll->xr[nHigh], hg = pAll->xg[nHigh], hb = pAll->xb[nHigh];
    const int highSum = hr + hg + hb;
    const int lowKeyOfHigh = highKeyOfHigh + ((highSum << shift) - highSum);

    // Entry e is dropped when its key is above the key of one of the two at every corner:
    // when the difference at the lowest corner exceeds the most it falls on the way to
    // another corner, (1 << shift) - 1 steps times the components where e's are greater.
    for (int k = 0; k < nCount4; k++) {
        const int xr = pSrc->xr[k], xg = pSrc->xg[k], xb = pSrc->xb[k];
        int fallLow = (xr > lr ? xr - lr : 0) + (xg > lg ? xg - lg : 0) + (xb > lb ? xb - lb : 0);
        int fallHigh = (xr > hr ? xr - hr : 0) + (xg > hg ? xg - hg : 0) + (xb > hb ? xb - hb : 0);
        fallLow = (fallLow << shift) - fallLow;
        fallHigh = (fallHigh << shift) - fallHigh;
        keep[k] = (lowKey[k] - lowKeyOfLow <= fallLow) & (lowKey[k] - lowKeyOfHigh <= fallHigh);
    }

    int m = 0;
    for (int k = 0; k < nCount; k++) {
        pDst->key[m] = lowKey[k];
        pDst->xr[m] = pSrc->xr[k];
        pDst->xg[m] = pSrc->xg[k];
        pDst->xb[m] = pSrc->xb[k];
        m += keep[k];
    }
    pDst->nCount = m;
    PadCandidates(pDst);
}

static void FillBox(BYTE* pTable, int r, int g, int b, int side, BYTE index) {
    for (int i = 0; i < side; i++)
        for (int j = 0; j < side; j++) {
            BYTE* pRow = pTable + (r + i) * 1024 + (g + j) * 32 + b;
            for (int l = 0; l < side; l++) pRow[l] = index;
        }
}

// The 4 x 4 x 4 colours of the cell at (r, g, b): the least key of every colour among
// the candidates. The keys of a candidate are stepped along a row of four blues at a
// time, green and red steps being subtractions of 4096 * green and 4096 * red.
static void FillCell(const CANDIDATES* pCand, BYTE* pTable, int r, int g, int b) {
    int least[64];
    for (int i = 0; i < 64; i++) least[i] = 0x7FFFFFFF;
    for (int k = 0; k < pCand->nCount; k++) {
        const int key = pCand->key[k], xr = pCand->xr[k], xg = pCand->xg[k], xb = pCand->xb[k];
        int plane[4] = {key, key - xb, key - 2 * xb, key - 3 * xb};
        for (int i = 0; i < 4; i++) {
            int row[4] = {plane[0], plane[1], plane[2], plane[3]};
            for (int j = 0; j < 4; j++) {
                int* pLeast = &least[i * 16 + j * 4];
                for (int l = 0; l < 4; l++) {
                    pLeast[l] = row[l] < pLeast[l] ? row[l] : pLeast[l];
                    row[l] -= xg;
                }
            }
            for (int l = 0; l < 4; l++) plane[l] -= xr;
        }
    }
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            BYTE* pRow = pTable + (r + i) * 1024 + (g + j) * 32 + b;
            for (int l = 0; l < 4; l++) pRow[l] = (BYTE)least[i * 16 + j * 4 + l];
        }
}

// The box of side 1 << shift colours at (r, g, b) whose candidates are pCand.
static void FillByBoxes(const CANDIDATES* pAll, const CANDIDATES* pCand, BYTE* pTable, int r, int g, int b, int shift) {
    if (pCand->nCount == 1) {
        FillBox(pTable, r, g, b, 1 << shift, (BYTE)pCand->key[0]);
        return;
    }
    if (shift == 2) {
        FillCell(pCand, pTable, r, g, b);
        return;
    }
    CANDIDATES child;
    const int half = shift - 1;
    for (int c = 0; c < 8; c++) {
        const int cr = c >> 2, cg = (c >> 1) & 1, cb = c & 1;
        SelectCandidates(pAll, pCand, cr, cg, cb, half, &child);
        FillByBoxes(pAll, &child, pTable, r + (cr << half), g + (cg << half), b + (cb << half), half);
    }
}

static void FillTable(const PALETTEENTRY* pEntries, UINT nEntries, BYTE* pTransTable) {
    CANDIDATES all;  // every entry, at its index; the candidates of the whole cube
    all.nCount = (int)nEntries;
    for (UINT i = 0; i < nEntries; i++) {
        const int r = pEntries[i].peRed, g = pEntries[i].peGreen, b = pEntries[i].peBlue;
        all.key[i] = ((r * r + g * g + b * b) << 8) + (int)i;
        all.xr[i] = r << 12;
        all.xg[i] = g << 12;
        all.xb[i] = b << 12;
    }
    PadCandidates(&all);
    FillByBoxes(&all, &all, pTransTable, 0, 0, 0, 5);
}

DWORD TransRecalcPal(HPALETTE hPalette, BYTE* pTransTable) {
    PALETTEENTRY entries[MAX_PALETTE_ENTRIES];
    const UINT nEntries = GetPaletteEntries(hPalette, 0, 0, NULL);
    if (nEntries >= 1 && nEntries <= MAX_PALETTE_ENTRIES &&
        GetPaletteEntries(hPalette, 0, nEntries, entries) == nEntries) {
        FillTable(entries, nEntries, pTransTable);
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
