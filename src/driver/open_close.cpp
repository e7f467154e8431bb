// Channel open and close: the first open builds the board that all channels share,
// the last close releases it. Each channel may be open once at a time.
#include "board/profile.h"
#include "config/settings.h"
#include "display/display.h"
#include "driver/driver.h"
#include "vcuser/vcuser.h"

static const WCHAR gszCaption[] = TEXT("Corvane Capture Driver");
static const WCHAR gszModeNotSupported[] =
    TEXT("Video Function Not Supported in this Mode ! \n Please Change to Another Mode");
static const WCHAR gszOutOfMemory[] = TEXT("   Out of Memory in this Mode ! \nPlease Change to Another Mode");

// The flag of a channel in the board record, or null for an id that names no channel.
static DWORD* ChannelFlag(BOARD_INFO* pBoard, DWORD_PTR dwChannel) {
    switch (dwChannel) {
        case CHANNEL_EXTERNALIN:
            return &pBoard->fExtInOpen;
        case CHANNEL_EXTERNALOUT:
            return &pBoard->fExtOutOpen;
        case CHANNEL_IN:
            return &pBoard->fInOpen;
        default:
            return NULL;
    }
}

// Builds the board on the first open. Answers 1 with the board held once, or 0 with
// the error field set as the failure asks. The DCI provider obtained before a failure
// stays held until the next close; the off-screen block goes back at once, since it
// belongs to the board that was not built.
static BOOL VideoCreateBoard(PROFILE_INFO* pProfile, VIDEO_OPEN_PARMS* pOpenParms) {
    HDC hDC;
    VC_DEVICE* pDevice;
    HGLOBAL hBoard;
    BOARD_INFO* pBoard;
    ALLOC_MEM AllocMem;
    BOOL fUnknownEscape;

    // The display mode the capture unit will work in.
    hDC = GetDC(NULL);
    gScreenWidth = (DWORD)GetDeviceCaps(hDC, HORZRES);
    gScreenHeight = (DWORD)GetDeviceCaps(hDC, VERTRES);
    gwDspDepth = (WORD)(GetDeviceCaps(hDC, PLANES) * GetDeviceCaps(hDC, BITSPIXEL));
    ReleaseDC(NULL, hDC);

    if (gScreenWidth == 1280) {
        MessageBoxW(NULL, gszModeNotSupported, gszCaption, MB_OK | MB_ICONEXCLAMATION);
        return FALSE;
    }

    if (!AllocOffscreenBuffer(&fUnknownEscape)) {
        // A display driver that does not know the escape belongs to another graphics
        // controller than the one the capture unit is built into: no capture unit here.
        if (fUnknownEscape) {
            pOpenParms->dwError = DV_ERR_NOTDETECTED;
            return FALSE;
        }
        pOpenParms->dwError = DV_ERR_NOMEM;
        MessageBoxW(NULL, gszOutOfMemory, gszCaption, MB_OK | MB_ICONEXCLAMATION);
        return FALSE;
    }

    FBSize = VC_ReadProfile(pProfile, TEXT("FBSize"), 0);

    // The kernel driver's side reads the display mode from here.
    VC_WriteProfile(pProfile, TEXT("DisplayWidth"), gScreenWidth);
    VC_WriteProfile(pProfile, TEXT("DisplayHeight"), gScreenHeight);
    VC_WriteProfile(pProfile, TEXT("DisplayDepth"), gwDspDepth);

    pDevice = VC_OpenDevice(gszServiceName, 0);
    if (pDevice == NULL) {
        pOpenParms->dwError = DV_ERR_NOTDETECTED;
        FreeOffscreenBuffer();
        return FALSE;
    }

    ZelVgaChipIs = VC_ReadProfile(pProfile, TEXT("ZelVgaChip"), 0);
    I2C_Decoder = VC_ReadProfile(pProfile, TEXT("Decoder"), 0);
    I2C_Scaler = VC_ReadProfile(pProfile, TEXT("Scaler"), 0);
    TvTunerExists = VC_ReadProfile(pProfile, TEXT("TunerExist"), 0);

    hBoard = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, sizeof(BOARD_INFO));
    pBoard = hBoard != NULL ? (BOARD_INFO*)GlobalLock(hBoard) : NULL;
    if (pBoard == NULL) {
        if (hBoard != NULL) GlobalFree(hBoard);
        pOpenParms->dwError = DV_ERR_NOMEM;
        VC_CloseDevice(pDevice);
        FreeOffscreenBuffer();
        return FALSE;
    }
    pBoardInfo = pBoard;

    pBoard->pDevice = pDevice;
    pBoard->nOpenCount = 1;
    pBoard->pProfile = pProfile;
    pBoard->cfgFormat.dwSize = sizeof(CONFIG_FORMAT);
    pBoard->cfgSource.dwSize = sizeof(CONFIG_SOURCE);
    pBoard->cfgDisplay.dwSize = sizeof(CONFIG_DISPLAY);

    VideoSetDefaultPalette(pBoard);
    cfg_InitDefaults(pBoard);

    // Tell the kernel driver where the capture block lies and in which display mode.
    AllocMem.dwSize = sizeof(ALLOC_MEM);
    AllocMem.dwAddrOffset = dwIPAddrOffset;
    AllocMem.dwMemSize = dwIPMemSize;
    AllocMem.dwScreenWidth = gScreenWidth;
    AllocMem.dwScreenHeight = gScreenHeight;
    AllocMem.dwDspDepth = gwDspDepth;
    SCU_SetAllocMem(pDevice, &AllocMem);

    return TRUE;
}

// Opens the channel that the open record's flags name. Answers the channel id, or 0
// with the driver error number in the record's error field.
DWORD_PTR VideoOpen(PROFILE_INFO* pProfile, VIDEO_OPEN_PARMS* pOpenParms) {
    DWORD dwFlags = pOpenParms->dwFlags;
    DWORD dwChannel;
    DWORD* pfOpen;

    pOpenParms->dwError = 0;

    // Every open tries for the provider until one is held.
    if (hDCDCI == NULL) hDCDCI = DCIOpenProvider();

    if (pBoardInfo != NULL) {
        pBoardInfo->nOpenCount++;
    } else if (!VideoCreateBoard(pProfile, pOpenParms)) {
        return 0;
    }

    // Claim the channel; any other combination of channel bits is refused.
    dwChannel = dwFlags & 15;
    pfOpen = ChannelFlag(pBoardInfo, dwChannel);
    if (pfOpen != NULL && *pfOpen == 0) {
        *pfOpen = 1;
        return dwChannel;
    }

    pOpenParms->dwError = DV_ERR_ALLOCATED;
    VideoRelease();
    return 0;
}

// Closes a channel. Answers 1 when a channel was closed, else 0. A close of a channel
// that is not open changes nothing: a second close would give back another channel's
// hold on the board.
DWORD VideoClose(DWORD_PTR dwChannel) {
    DWORD* pfOpen;

    if (pBoardInfo == NULL) return 0;
    pfOpen = ChannelFlag(pBoardInfo, dwChannel);
    if (pfOpen == NULL || *pfOpen == 0) return 0;

    // The last close releases the board and with it the kernel device, whose stream's
    // worker thread would then run on freed memory; the capture channel's close ends its
    // stream, which waits for that thread. Sent from the client's stream callback, which
    // runs on that thread, such a close is refused and changes nothing: the application
    // closes from its own thread, as it finalises the stream.
    if ((pBoardInfo->nOpenCount == 1 || dwChannel == CHANNEL_IN) && VC_OnWorkerThread(pBoardInfo->pDevice)) return 0;

    // The capture channel's client is gone with its close: its stream ends here, every
    // buffer going back, even while another channel keeps the board and the device (the
    // kernel wrote on into buffers the application had freed, and returned them to a
    // closed handle at the last close).
    if (dwChannel == CHANNEL_IN && pBoardInfo->pDevice != NULL && pBoardInfo->pDevice->hThread != NULL)
        VC_StreamEnd(pBoardInfo->pDevice);

    // The provider goes back at the first close that finds it open, whichever channel
    // closes. The off-screen block stays with the board: the kernel driver was told its
    // place and may capture into it while any channel is open.
    if (hDCDCI != NULL) {
        DCICloseProvider(hDCDCI);
        hDCDCI = NULL;
    }

    *pfOpen = 0;
    VideoRelease();
    return 1;
}

// Gives back one hold on the board; the last one closes the kernel device, frees the
// board with its translation table and gives the off-screen block back.
void VideoRelease(void) {
    BOARD_INFO* pBoard = pBoardInfo;
    HGLOBAL hMem;

    if (pBoard == NULL) return;
    if (--pBoard->nOpenCount > 0) return;

    VC_CloseDevice(pBoard->pDevice);
    FreeOffscreenBuffer();

    if (pBoard->cfgFormat.dwTransTable != 0) {
        hMem = GlobalHandle((LPCVOID)(DWORD_PTR)pBoard->cfgFormat.dwTransTable);
        GlobalUnlock(hMem);
        GlobalFree(hMem);
    }

    hMem = GlobalHandle(pBoard);
    GlobalUnlock(hMem);
    GlobalFree(hMem);
    pBoardInfo = NULL;
}

// What a channel can do: overlay, clipping and scaling flags, and the granularity of
// its source and destination rectangles.
DWORD VideoChannelCaps(DWORD_PTR dwChannel, CHANNEL_CAPS* pCaps, DWORD dwSize) {
    if (pCaps == NULL) return DV_ERR_PARAM1;
    // The whole record is written: a smaller one is refused before anything is.
    if (dwSize < sizeof(CHANNEL_CAPS)) return DV_ERR_SIZEFIELD;

    pCaps->dwFlags = 0;
    switch (dwChannel) {
        case CHANNEL_EXTERNALIN:
            pCaps->dwFlags = VCAPS_CAN_SCALE;
            break;
        case CHANNEL_EXTERNALOUT:
            // The overlay needs the kernel driver's overlay mode.
            if (pBoardInfo == NULL || VC_GetOverlayMode(pBoardInfo->pDevice) == 0) return DV_ERR_NOTSUPPORTED;
            pCaps->dwFlags = VCAPS_OVERLAY | VCAPS_DST_CAN_CLIP | VCAPS_CAN_SCALE;
            break;
        case CHANNEL_IN:
            break;
        default:
            return DV_ERR_NOTSUPPORTED;
    }

    pCaps->dwSrcRectXMod = 4;
    pCaps->dwSrcRectYMod = 1;
    pCaps->dwSrcRectWidthMod = 4;
    pCaps->dwSrcRectHeightMod = 1;
    pCaps->dwDstRectXMod = 4;
    pCaps->dwDstRectYMod = 1;
    pCaps->dwDstRectWidthMod = 4;
    pCaps->dwDstRectHeightMod = 1;
    return DV_ERR_OK;
}
