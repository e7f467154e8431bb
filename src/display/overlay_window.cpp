// The overlay on the external-out channel: the capture unit shows live video wherever
// the overlay window is painted in the key colour. DVM_UPDATE brings the window up to
// date: it follows display-mode changes with the off-screen block, watches the first
// overlay window it is given, and paints the window's client area in the key colour.
#include "display/display.h"
#include "vcuser/vcuser.h"

#define KEY_COLOUR RGB(255, 0, 255)  // magenta
#define MODE_WIDTH_NOT_SUPPORTED 1280

static const WCHAR gszOverlayCaption[] = TEXT("Corvane Capture Driver");
static const WCHAR gszOverlayModeNotSupported[] =
    TEXT("Video Function Not Supported in this Mode ! \n Please Change to Another Mode");
static const WCHAR gszOverlayOutOfMemory[] = TEXT("   Out of Memory in this Mode ! \nPlease Change to Another Mode");

static BOOL IsBrushSelectFailure(HGDIOBJ hObject) { return hObject == NULL || hObject == HGDI_ERROR; }

// The window-watch procedure: a destroyed window ends its watch. hWndDCI keeps its
// value, so no later window is watched in this library load.
void CALLBACK NotifyDCI(HWINWATCH hww, HWND hWnd, DWORD code, LPARAM lParam) {
    (void)hWnd;
    (void)lParam;
    if (code == WINWATCHNOTIFY_DESTROY) WinWatchClose(hww);
}

// Paints the window's client area in the key colour through the window's own device
// context; the one given with DVM_UPDATE is not used. Failures are told to the user and
// the fill goes on as far as it can.
void HandleRect(HWND hWnd, HDC hDC) {
    RECT rect = {0, 0, 0, 0};
    WORD wWidth, wHeight;
    HBRUSH hBrush;
    HGDIOBJ hOldBrush;
    HDC hWndDC;

    (void)hDC;
    // The fill colour is fixed; the kernel driver is asked all the same.
    if (pBoardInfo != NULL) VC_GetKeyColour(pBoardInfo->pDevice);

    GetClientRect(hWnd, &rect);
    wWidth = (WORD)(rect.right - rect.left);
    wHeight = (WORD)(rect.bottom - rect.top);

    hBrush = CreateSolidBrush(KEY_COLOUR);
    if (hBrush == NULL) MessageBoxW(NULL, TEXT("Couldn't Create Solid Brush !"), NULL, MB_OK | MB_ICONEXCLAMATION);

    hWndDC = GetDC(hWnd);
    hOldBrush = SelectObject(hWndDC, hBrush);
    if (IsBrushSelectFailure(hOldBrush))
        MessageBoxW(NULL, TEXT("Couldn't Select Brush Object !"), NULL, MB_OK | MB_ICONEXCLAMATION);

    if (!PatBlt(hWndDC, 0, 0, wWidth, wHeight, PATCOPY))
        MessageBoxW(NULL, TEXT("Couldn't Pat Blt !"), NULL, MB_OK | MB_ICONEXCLAMATION);

    if (IsBrushSelectFailure(SelectObject(hWndDC, hOldBrush)))
        MessageBoxW(NULL, TEXT("Couldn't Select Brush Object !"), NULL, MB_OK | MB_ICONEXCLAMATION);

    ReleaseDC(hWnd, hWndDC);
    if (hBrush != NULL) DeleteObject(hBrush);
}

// DVM_UPDATE on the external-out channel. Always answers 0.
DWORD dvmUpdate(HWND hWnd, HDC hDC) {
    HDC hScreenDC;
    WORD wWidth, wHeight, wDepth;
    ALLOC_MEM AllocMem;
    HWINWATCH hWatch;

    // The display mode now, as 16-bit values.
    hScreenDC = GetDC(NULL);
    wWidth = (WORD)GetDeviceCaps(hScreenDC, HORZRES);
    wHeight = (WORD)GetDeviceCaps(hScreenDC, VERTRES);
    wDepth = (WORD)(GetDeviceCaps(hScreenDC, PLANES) * GetDeviceCaps(hScreenDC, BITSPIXEL));
    ReleaseDC(NULL, hScreenDC);

    if (wWidth != gScreenWidth || wHeight != gScreenHeight || wDepth != gwDspDepth) {
        // The display mode changed: the capture block moves with it and the kernel
        // driver is told where it lies now (size 0 when there is none).
        gScreenWidth = wWidth;
        gScreenHeight = wHeight;
        gwDspDepth = wDepth;

        FreeOffscreenBuffer();
        if (!AllocOffscreenBuffer()) dwIPMemSize = 0;

        AllocMem.dwSize = sizeof(ALLOC_MEM);
        AllocMem.dwAddrOffset = dwIPAddrOffset;
        AllocMem.dwMemSize = dwIPMemSize;
        AllocMem.dwScreenWidth = gScreenWidth;
        AllocMem.dwScreenHeight = gScreenHeight;
        AllocMem.dwDspDepth = gwDspDepth;
        if (pBoardInfo != NULL) SCU_SetAllocMem(pBoardInfo->pDevice, &AllocMem);

        if (gScreenWidth == MODE_WIDTH_NOT_SUPPORTED)
            MessageBoxW(hWnd, gszOverlayModeNotSupported, gszOverlayCaption, MB_OK | MB_ICONEXCLAMATION);
        if (dwIPMemSize == 0)
            MessageBoxW(hWnd, gszOverlayOutOfMemory, gszOverlayCaption, MB_OK | MB_ICONEXCLAMATION);
    }

    if (hWndDCI == NULL) {
        // The first overlay window of this load is watched, and painted whatever the mode.
        hWatch = WinWatchOpen(hWnd);
        WinWatchNotify(hWatch, NotifyDCI, 1);
        hWndDCI = hWnd;
        HandleRect(hWnd, hDC);
    } else if (gScreenWidth != MODE_WIDTH_NOT_SUPPORTED && dwIPMemSize != 0) {
        HandleRect(hWnd, hDC);
    }
    return DV_ERR_OK;
}
