// The capture settings records: built-in defaults that follow the hardware, the
// user's stored values, saving them back, and the installation settings.
#include "config/settings.h"
#include "format/format.h"
#include "vcuser/vcuser.h"

#define DEFAULT_IOBASE 990  // port 0x3DE
#define DEFAULT_INTERRUPT 11
#define DEFAULT_FRAMEBF 10  // shared with the graphics memory

DWORD cfg_InitDefaults(BOARD_INFO* pBoard) {
    cfg_SetDefaultFormat(&pBoard->cfgFormat, pBoard->pProfile);
    InitDestBIHeader(&pBoard->biDest, pBoard->cfgFormat.dwFormat, (LONG)pBoard->cfgFormat.dwWidth,
                     (LONG)pBoard->cfgFormat.dwHeight);
    cfg_SetDefaultSource(&pBoard->cfgSource, pBoard->pProfile);
    cfg_SetDefaultDisplay(&pBoard->cfgDisplay, pBoard->pProfile);
    // A refused request does not stop the next one. A stored source or display record
    // the hardware refuses (a tuner on a unit without one, a brightness past 255) stays
    // the board's record, and the hardware gets the built-in defaults instead, so that
    // what it holds is known and a dialog's Cancel can put it back.
    VC_ConfigFormat(pBoard->pDevice, &pBoard->cfgFormat);
    if (!BoardSendSource(pBoard, &pBoard->cfgSource)) {
        CONFIG_SOURCE source = pBoard->cfgSource;
        cfg_SetDefaultSource(&source, NULL);
        BoardSendSource(pBoard, &source);
    }
    if (BoardSendDisplay(pBoard, &pBoard->cfgDisplay)) return TRUE;
    CONFIG_DISPLAY display = pBoard->cfgDisplay;
    cfg_SetDefaultDisplay(&display, NULL);
    BoardSendDisplay(pBoard, &display);
    return FALSE;
}

BOOL BoardSendSource(BOARD_INFO* pBoard, CONFIG_SOURCE* pSource) {
    if (!VC_ConfigSource(pBoard->pDevice, pSource)) return FALSE;
    pBoard->heldSource = *pSource;
    pBoard->fHeldSource = 1;
    return TRUE;
}

BOOL BoardSendDisplay(BOARD_INFO* pBoard, CONFIG_DISPLAY* pDisplay) {
    if (!VC_ConfigDisplay(pBoard->pDevice, pDisplay)) return FALSE;
    pBoard->heldDisplay = *pDisplay;
    pBoard->fHeldDisplay = 1;
    return TRUE;
}

void cfg_SetDefaultFormat(CONFIG_FORMAT* pFormat, PROFILE_INFO* pProfile) {
    DWORD dwWidth = 160;
    DWORD dwHeight = 120;
    if (FBSize >= LARGE_FRAME_BUFFER) {
        dwWidth = 320;
        dwHeight = 240;
    }
    pFormat->dwWidth = dwWidth;
    pFormat->dwHeight = dwHeight;
    pFormat->dwFormat = 6;
    if (ZelVgaChipIs < KALLIX_CHIP) pFormat->dwFormat = 1;
    if (pProfile == NULL) return;

    pFormat->dwWidth = VC_ReadProfileUser(pProfile, TEXT("Width"), dwWidth);
    pFormat->dwHeight = VC_ReadProfileUser(pProfile, TEXT("Height"), dwHeight);
    // A stored width or height of 0 or below (as the header's signed fields read it) counts
    // as missing: the header's image size would wrap.
    if ((LONG)pFormat->dwWidth <= 0) pFormat->dwWidth = dwWidth;
    if ((LONG)pFormat->dwHeight <= 0) pFormat->dwHeight = dwHeight;
    // A small frame buffer caps the width; the height goes back with it.
    if (FBSize < LARGE_FRAME_BUFFER && pFormat->dwWidth > 160) {
        pFormat->dwWidth = 160;
        pFormat->dwHeight = 120;
    }
    pFormat->dwFormat = VC_ReadProfileUser(pProfile, TEXT("Format"), pFormat->dwFormat);
    // A stored size whose image does not fit 32 bits counts as missing: the header's
    // image size would wrap.
    if (!DestImageSizeFits(pFormat->dwFormat, (LONG)pFormat->dwWidth, (LONG)pFormat->dwHeight)) {
        pFormat->dwWidth = dwWidth;
        pFormat->dwHeight = dwHeight;
    }
}

void cfg_SetDefaultSource(CONFIG_SOURCE* pSource, PROFILE_INFO* pProfile) {
    pSource->dwConnector = 1;
    pSource->dwVideoStd = 0;
    if (pProfile == NULL) return;
    pSource->dwConnector = VC_ReadProfileUser(pProfile, TEXT("Connector"), 1);
    pSource->dwVideoStd = VC_ReadProfileUser(pProfile, TEXT("VideoStd"), 0);
}

void cfg_SetDefaultDisplay(CONFIG_DISPLAY* pDisplay, PROFILE_INFO* pProfile) {
    pDisplay->lHue = 0;
    pDisplay->dwSaturation = 64;
    pDisplay->dwBrightness = 128;
    pDisplay->dwContrast = 64;
    if (I2C_Scaler != SCALER_WITHOUT_FILTERS) {
        pDisplay->dwHFilter = 3;
        pDisplay->dwVFilter = 0;
    }
    if (pProfile == NULL) return;
    pDisplay->lHue = (LONG)VC_ReadProfileUser(pProfile, TEXT("Hue"), (DWORD)pDisplay->lHue);
    pDisplay->dwSaturation = VC_ReadProfileUser(pProfile, TEXT("Saturation"), pDisplay->dwSaturation);
    pDisplay->dwBrightness = VC_ReadProfileUser(pProfile, TEXT("Brightness"), pDisplay->dwBrightness);
    pDisplay->dwContrast = VC_ReadProfileUser(pProfile, TEXT("Contrast"), pDisplay->dwContrast);
    if (I2C_Scaler != SCALER_WITHOUT_FILTERS) {
        pDisplay->dwHFilter = VC_ReadProfileUser(pProfile, TEXT("HFilter"), pDisplay->dwHFilter);
        pDisplay->dwVFilter = VC_ReadProfileUser(pProfile, TEXT("VFilter"), pDisplay->dwVFilter);
    }
}

// A failed write does not stop the following ones; each save answers its last write.
BOOL cfg_SaveFormat(BOARD_INFO* pBoard) {
    VC_WriteProfileUser(pBoard->pProfile, TEXT("Width"), pBoard->cfgFormat.dwWidth);
    VC_WriteProfileUser(pBoard->pProfile, TEXT("Height"), pBoard->cfgFormat.dwHeight);
    return VC_WriteProfileUser(pBoard->pProfile, TEXT("Format"), pBoard->cfgFormat.dwFormat);
}

BOOL cfg_SaveSource(BOARD_INFO* pBoard) {
    VC_WriteProfileUser(pBoard->pProfile, TEXT("Connector"), pBoard->cfgSource.dwConnector);
    return VC_WriteProfileUser(pBoard->pProfile, TEXT("VideoStd"), pBoard->cfgSource.dwVideoStd);
}

BOOL cfg_SaveDisplay(BOARD_INFO* pBoard) {
    VC_WriteProfileUser(pBoard->pProfile, TEXT("Hue"), (DWORD)pBoard->cfgDisplay.lHue);
    VC_WriteProfileUser(pBoard->pProfile, TEXT("Saturation"), pBoard->cfgDisplay.dwSaturation);
    VC_WriteProfileUser(pBoard->pProfile, TEXT("Brightness"), pBoard->cfgDisplay.dwBrightness);
    BOOL fResult = VC_WriteProfileUser(pBoard->pProfile, TEXT("Contrast"), pBoard->cfgDisplay.dwContrast);
    if (I2C_Scaler != SCALER_WITHOUT_FILTERS) {
        VC_WriteProfileUser(pBoard->pProfile, TEXT("HFilter"), pBoard->cfgDisplay.dwHFilter);
        fResult = VC_WriteProfileUser(pBoard->pProfile, TEXT("VFilter"), pBoard->cfgDisplay.dwVFilter);
    }
    return fResult;
}

// The two flags are not read: nothing in the library uses them.
DWORD cfg_InitLocation(PROFILE_INFO* pProfile, CONFIG_LOCATION* pLocation) {
    pLocation->dwIOBase = VC_ReadProfile(pProfile, TEXT("IOBase"), DEFAULT_IOBASE);
    pLocation->dwInterrupt = VC_ReadProfile(pProfile, TEXT("Interrupt"), DEFAULT_INTERRUPT);
    pLocation->dwMemBase = VC_ReadProfile(pProfile, TEXT("FrameBF"), DEFAULT_FRAMEBF);
    return pLocation->dwMemBase;
}

// Called back by the installation once the service entry exists and the kernel driver
// is stopped. The flags are stored as the caller's record holds them.
DWORD vidWriteConfig(LPVOID pContextArg) {
    INSTALL_CONTEXT* pContext = (INSTALL_CONTEXT*)pContextArg;
    PROFILE_INFO* pProfile = pContext->pProfile;
    CONFIG_LOCATION* pLocation = pContext->pLocation;
    VC_WriteProfile(pProfile, TEXT("IOBase"), pLocation->dwIOBase);
    VC_WriteProfile(pProfile, TEXT("Interrupt"), pLocation->dwInterrupt);
    VC_WriteProfile(pProfile, TEXT("FrameBF"), pLocation->dwMemBase);
    VC_WriteProfile(pProfile, TEXT("AutoChk"), pLocation->dwAutoChk);
    VC_WriteProfile(pProfile, TEXT("IntTestFlag"), pLocation->dwIntTestFlag);
    return 1;
}
