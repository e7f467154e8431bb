// Configure messages: format, palette, source and destination rectangles, and the
// 64-byte settings file.
#include <cstddef>

#include "format/format.h"
#include "vcuser/vcuser.h"

// dvmPaletteRGB555 compares the whole flag word against these combinations, so a word with any
// other bit set fails its switch and is refused; CONFIGURE_GET_MAX serves only the rectangle
// messages.
#define CONFIGURE_QUERYSIZE VIDEO_CONFIGURE_QUERYSIZE
#define CONFIGURE_GET_QUERYSIZE (VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_QUERYSIZE)
#define CONFIGURE_SET VIDEO_CONFIGURE_SET
#define CONFIGURE_SET_CURRENT (VIDEO_CONFIGURE_SET | VIDEO_CONFIGURE_CURRENT)
#define CONFIGURE_GET VIDEO_CONFIGURE_GET
#define CONFIGURE_GET_CURRENT (VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_CURRENT)
#define CONFIGURE_GET_MAX (VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_MAX)
#define CONFIGURE_QUERY_SET (VIDEO_CONFIGURE_QUERY | VIDEO_CONFIGURE_SET)
#define CONFIGURE_QUERY_GET (VIDEO_CONFIGURE_QUERY | VIDEO_CONFIGURE_GET)

// The largest rectangle each of the two rectangle messages reports.
static const RECT rcMaxRectSrc = {0, 0, 640, 480};
static const RECT rcMaxRectDst = {0, 0, 640, 480};

// Answers the buffer size a get needs. For DVM_PALETTE that is the 4-byte LOGPALETTE head plus 4
// bytes per entry (256 entries give 1028); for DVM_FORMAT it is the bare header. The caller has
// already checked pBoardInfo.
static DWORD PaletteSizeQuery(UINT uMsg, LPVIDEOCONFIGPARMS pParms) {
    if (uMsg == DVM_PALETTERGB555) return DV_ERR_NOTSUPPORTED;
    if (pParms->lpdwReturn == NULL) return DV_ERR_PARAM2;
    *pParms->lpdwReturn = (uMsg == DVM_PALETTE) ? 4 + 4 * (DWORD)pBoardInfo->palDest.palNumEntries
                                                : (DWORD)sizeof(BITMAPINFOHEADER);
    return DV_ERR_OK;
}

// A palette record must hold its head and every entry it claims: the entries are read
// as far as its count says.
static BOOL PaletteRecordFits(const VIDEOCONFIGPARMS* pParms) {
    // The head is checked first so that palNumEntries is read from inside the buffer. A 16-entry
    // palette then needs at least 68 bytes.
    if (pParms->dwSize1 < 4) return FALSE;
    const LOGPALETTE* pPalette = (const LOGPALETTE*)pParms->lpData1;
    return pParms->dwSize1 >= 4 + 4 * (DWORD)pPalette->palNumEntries;
}

// The caller admits only three messages, so the default case is DVM_PALETTERGB555. That message
// brings its own 32768-byte table, which is copied whole. DVM_PALETTE passes no table, so
// SetDestPalette computes one from the palette.
static DWORD ConfigureSet(UINT uMsg, LPVIDEOCONFIGPARMS pParms) {
    switch (uMsg) {
        case DVM_PALETTE:
            if (pParms->lpData1 == NULL) return DV_ERR_PARAM1;
            if (!PaletteRecordFits(pParms)) return DV_ERR_SIZEFIELD;
            return SetDestPalette((LOGPALETTE*)pParms->lpData1, NULL);
        case DVM_FORMAT:
            if (pParms->lpData1 == NULL) return DV_ERR_PARAM1;
            return SetDestFormat((BITMAPINFOHEADER*)pParms->lpData1, pParms->dwSize1);
        default:  // DVM_PALETTERGB555
            if (pParms->lpData1 == NULL) return DV_ERR_PARAM1;
            if (pParms->lpData2 == NULL) return DV_ERR_PARAM2;
            if (pParms->dwSize2 != TRANS_TABLE_SIZE) return DV_ERR_PARAM2;
            if (!PaletteRecordFits(pParms)) return DV_ERR_SIZEFIELD;
            return SetDestPalette((LOGPALETTE*)pParms->lpData1, (BYTE*)pParms->lpData2);
    }
}

// A translation table cannot be read back; palette and format gets copy the board's records into
// the caller's buffer, which must be large enough.
static DWORD ConfigureGet(UINT uMsg, LPVIDEOCONFIGPARMS pParms) {
    if (uMsg == DVM_PALETTERGB555) return DV_ERR_NOTSUPPORTED;
    if (pParms->lpData1 == NULL) return DV_ERR_PARAM1;
    if (uMsg == DVM_PALETTE) return GetDestPalette(pParms->lpData1, pParms->dwSize1);
    return GetDestFormat(pParms->lpData1, pParms->dwSize1);
}

// Serves palette, format and translation-table messages on the capture channel only. Channel,
// message, record and board are checked in that order, so the helpers may use pParms and
// pBoardInfo without further checks.
DWORD dvmPaletteRGB555(DWORD_PTR dwChannel, UINT uMsg, LPARAM dwFlags, LPVIDEOCONFIGPARMS pParms) {
    if (dwChannel != CHANNEL_IN) return DV_ERR_NOTSUPPORTED;
    if (uMsg != DVM_PALETTE && uMsg != DVM_FORMAT && uMsg != DVM_PALETTERGB555) return DV_ERR_NOTSUPPORTED;
    if (pParms == NULL) return DV_ERR_PARAM2;
    if (pBoardInfo == NULL) return DV_ERR_NONSPECIFIC;

    switch ((DWORD)dwFlags) {
        case CONFIGURE_QUERYSIZE:
        case CONFIGURE_GET_QUERYSIZE:
            return PaletteSizeQuery(uMsg, pParms);
        case CONFIGURE_SET:
        case CONFIGURE_SET_CURRENT:
            return ConfigureSet(uMsg, pParms);
        case CONFIGURE_GET:
        case CONFIGURE_GET_CURRENT:
            return ConfigureGet(uMsg, pParms);
        case CONFIGURE_QUERY_SET:
            return DV_ERR_OK;
        // Matches ConfigureGet: every message can be set, but the translation table cannot be
        // read.
        case CONFIGURE_QUERY_GET:
            return uMsg == DVM_PALETTERGB555 ? DV_ERR_NOTSUPPORTED : DV_ERR_OK;
        default:
            return DV_ERR_NOTSUPPORTED;
    }
}

// The overlay channel takes any flag word with the SET bit. The rectangle is stored only after the
// kernel driver accepts it. The capture channel only reports, never sets.
DWORD dvmSrcRect(DWORD_PTR dwChannel, LPRECT prc, LPARAM dwFlags) {
    if (prc == NULL) return DV_ERR_PARAM1;
    if (dwChannel == CHANNEL_EXTERNALOUT) {
        if (!(dwFlags & VIDEO_CONFIGURE_SET)) return DV_ERR_NOTSUPPORTED;
        if (pBoardInfo == NULL || !VC_SetOverlayOffset(pBoardInfo->pDevice, prc)) return DV_ERR_NONSPECIFIC;
        pBoardInfo->rcSrc = *prc;
        return DV_ERR_OK;
    }
    if (dwChannel == CHANNEL_IN) {
        // A current get also answers the fixed 640 x 480 rectangle, the same as the maximum.
        if ((DWORD)dwFlags != CONFIGURE_GET_CURRENT && (DWORD)dwFlags != CONFIGURE_GET_MAX) return DV_ERR_NOTSUPPORTED;
        *prc = rcMaxRectSrc;
        return DV_ERR_OK;
    }
    return DV_ERR_NOTSUPPORTED;
}

DWORD dvmDstRect(DWORD_PTR dwChannel, LPRECT prc, LPARAM dwFlags) {
    if (prc == NULL) return DV_ERR_PARAM1;
    if (dwChannel == CHANNEL_EXTERNALIN) {
        if ((DWORD)dwFlags != CONFIGURE_GET_CURRENT && (DWORD)dwFlags != CONFIGURE_GET_MAX) return DV_ERR_NOTSUPPORTED;
        *prc = rcMaxRectDst;
        return DV_ERR_OK;
    }
    if (dwChannel == CHANNEL_EXTERNALOUT) {
        if (!(dwFlags & VIDEO_CONFIGURE_SET)) return DV_ERR_NOTSUPPORTED;
        if (pBoardInfo == NULL) return DV_ERR_NONSPECIFIC;
        // Only the first rectangle is used; the unused slots go to the kernel zeroed.
        OVERLAY_REGION region = {};
        region.dwCount = 1;
        region.rcRects[0] = *prc;
        // On refusal rcDst keeps the last accepted rectangle.
        if (!VC_SetOverlayRect(pBoardInfo->pDevice, &region)) return DV_ERR_NONSPECIFIC;
        pBoardInfo->rcDst = *prc;
        return DV_ERR_OK;
    }
    return DV_ERR_NOTSUPPORTED;
}

// Copies the settings values of a settings-file image into the board's records. The
// record sizes and the translation table's address and size stay the board's own:
// the sizes are the lengths of kernel requests and the file's address belongs to the
// process that saved it. Only the bytes the file reached are taken.
static void LoadSettingsImage(const BYTE* pImage, UINT cbRead) {
    struct Range {
        BYTE* pTarget;
        UINT uOffset;  // in the file
        UINT cb;
    };
    // Each range pairs a board field with its place in the file and a byte count. The source and
    // display records are placed after 24 and 36 bytes of the file.
    const Range ranges[] = {
        {(BYTE*)&pBoardInfo->cfgFormat.dwWidth, offsetof(CONFIG_FORMAT, dwWidth), 12},  // width, height, format code
        {(BYTE*)&pBoardInfo->cfgSource.dwVideoStd, 24 + offsetof(CONFIG_SOURCE, dwVideoStd), 8},
        {(BYTE*)&pBoardInfo->cfgDisplay.dwBrightness, 36 + offsetof(CONFIG_DISPLAY, dwBrightness), 24},
    };
    for (const Range& range : ranges) {
        // The copy stops at the bytes actually read. A short file leaves the rest of a field as
        // the board had it, and a zero-byte read changes nothing.
        for (UINT i = 0; i < range.cb && range.uOffset + i < cbRead; i++) range.pTarget[i] = pImage[range.uOffset + i];
    }
}

// GET loads and SET saves; GET wins when both bits are set. A missing board, a missing path or a
// file that will not open still answers DV_ERR_OK with nothing done. Neither bit gives
// DV_ERR_FLAGS.
DWORD dvmConfigureStorage(DWORD_PTR dwChannel, LPCSTR pszPath, LPARAM dwFlags) {
    if (dwFlags & VIDEO_CONFIGURE_GET) {
        if (pBoardInfo == NULL || pszPath == NULL) return DV_ERR_OK;
        HFILE hFile = _lopen(pszPath, OF_READ);
        if (hFile == HFILE_ERROR) return DV_ERR_OK;
        BYTE image[sizeof(CONFIG_FORMAT) + sizeof(CONFIG_SOURCE) + sizeof(CONFIG_DISPLAY)];
        UINT cbRead = _lread(hFile, image, (UINT)sizeof(image));  // reads up to the count or the end of the file
        // A failed read counts as nothing read, so no settings change.
        if (cbRead == (UINT)HFILE_ERROR) cbRead = 0;
        _lclose(hFile);
        LoadSettingsImage(image, cbRead);
        return DV_ERR_OK;
    }
    if (dwFlags & VIDEO_CONFIGURE_SET) {
        if (pBoardInfo == NULL || pszPath == NULL) return DV_ERR_OK;
        HFILE hFile = _lopen(pszPath, OF_WRITE);
        if (hFile == HFILE_ERROR) return DV_ERR_OK;
        // The whole records are written back to back, sizes and table address included; a load
        // skips those fields.
        _lwrite(hFile, (LPCSTR)&pBoardInfo->cfgFormat, sizeof(CONFIG_FORMAT));
        _lwrite(hFile, (LPCSTR)&pBoardInfo->cfgSource, sizeof(CONFIG_SOURCE));
        _lwrite(hFile, (LPCSTR)&pBoardInfo->cfgDisplay, sizeof(CONFIG_DISPLAY));
        _lclose(hFile);
        return DV_ERR_OK;
    }
    return DV_ERR_FLAGS;
}
