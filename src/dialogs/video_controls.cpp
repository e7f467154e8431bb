// The Video Controls dialog of the overlay channel: brightness, contrast, saturation
// and hue (a scroll bar and an edit box each) and the scaler's filters. Every change
// goes to the hardware at once; the board record changes only on OK.
#include "config/settings.h"
#include "dialogs/dialogs.h"
#include "vcuser/vcuser.h"

#define SCALER_WITHOUT_FILTERS 273u

#define IDC_DEFAULT 1207
// Scroll bars and their edit boxes.
#define IDC_HUE_SCROLL 1300
#define IDC_SATURATION_SCROLL 1301
#define IDC_BRIGHTNESS_SCROLL 1302
#define IDC_CONTRAST_SCROLL 1303
#define IDC_HUE_EDIT 1310
#define IDC_SATURATION_EDIT 1311
#define IDC_BRIGHTNESS_EDIT 1312
#define IDC_CONTRAST_EDIT 1313
#define EDIT_FROM_SCROLL (IDC_HUE_EDIT - IDC_HUE_SCROLL)
// Filters: the field holds the button's offset from the first.
#define IDC_HFILTER_FIRST 1320
#define IDC_HFILTER_LAST 1327
#define IDC_VFILTER_FIRST 1330
#define IDC_VFILTER_LAST 1333

#define HUE_MIN (-128)
#define HUE_MAX 127
#define BRIGHTNESS_MAX 255
#define COLOUR_MAX 127  // saturation and contrast

CONFIG_DISPLAY Dlg_Display;

// The picture control behind a scroll bar or edit box: its field and its range.
typedef struct tagPICTURE_CONTROL {
    int nScrollID;
    LONG* plValue;
    LONG lMin;
    LONG lMax;
    BOOL fSigned;
} PICTURE_CONTROL;

// In the order the controls are refreshed.
static const PICTURE_CONTROL gPictureControls[] = {
    {IDC_SATURATION_SCROLL, (LONG*)&Dlg_Display.dwSaturation, 0, COLOUR_MAX, FALSE},
    {IDC_BRIGHTNESS_SCROLL, (LONG*)&Dlg_Display.dwBrightness, 0, BRIGHTNESS_MAX, FALSE},
    {IDC_CONTRAST_SCROLL, (LONG*)&Dlg_Display.dwContrast, 0, COLOUR_MAX, FALSE},
    {IDC_HUE_SCROLL, &Dlg_Display.lHue, HUE_MIN, HUE_MAX, TRUE},
};
#define PICTURE_CONTROLS (sizeof(gPictureControls) / sizeof(gPictureControls[0]))

static const PICTURE_CONTROL* PictureControlOf(int nScrollID) {
    for (size_t i = 0; i < PICTURE_CONTROLS; i++)
        if (gPictureControls[i].nScrollID == nScrollID) return &gPictureControls[i];
    return NULL;
}

LONG ColorProcessScroll(HWND hDlg, HWND hScroll, int nCode, int nThumb, LONG lValue, int nEditID) {
    // Steps count from where the bar stands, not from the stored value.
    const int nPos = GetScrollPos(hScroll, SB_CTL);
    LONG lNew;
    switch (nCode) {
    case SB_LINEUP: lNew = nPos - 1; break;
    case SB_LINEDOWN: lNew = nPos + 1; break;
    case SB_PAGEUP: lNew = nPos - 10; break;
    case SB_PAGEDOWN: lNew = nPos + 10; break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: lNew = nThumb; break;
    default: lNew = lValue; break;
    }
    int nMin = 0, nMax = 0;
    GetScrollRange(hScroll, SB_CTL, &nMin, &nMax);
    if (lNew > nMax) lNew = nMax;
    if (lNew < nMin) lNew = nMin;
    SetScrollPos(hScroll, SB_CTL, (int)lNew, TRUE);
    SetDlgItemInt(hDlg, nEditID, (UINT)lNew, TRUE);
    return lNew;
}

// Sends the working copy to the hardware and brings every control in line with it.
static void MonitorRefresh(HWND hDlg, BOARD_INFO* pBoard) {
    VC_ConfigDisplay(pBoard->pDevice, &Dlg_Display);
    if (I2C_Scaler == SCALER_WITHOUT_FILTERS) {
        for (int nID = IDC_HFILTER_FIRST; nID <= IDC_HFILTER_LAST; nID++) EnableWindow(GetDlgItem(hDlg, nID), FALSE);
        for (int nID = IDC_VFILTER_FIRST; nID <= IDC_VFILTER_LAST; nID++) EnableWindow(GetDlgItem(hDlg, nID), FALSE);
    } else {
        // The twelve buttons form one radio group, so a click in one set clears the
        // other: both are selected again here. A value outside a set selects none (the id
        // is reckoned unsigned, where a stored value of any size wraps without harm).
        CheckRadioButton(hDlg, IDC_HFILTER_FIRST, IDC_HFILTER_LAST,
                         (int)((UINT)IDC_HFILTER_FIRST + Dlg_Display.dwHFilter));
        CheckRadioButton(hDlg, IDC_VFILTER_FIRST, IDC_VFILTER_LAST,
                         (int)((UINT)IDC_VFILTER_FIRST + Dlg_Display.dwVFilter));
    }
    for (size_t i = 0; i < PICTURE_CONTROLS; i++) {
        const PICTURE_CONTROL* pControl = &gPictureControls[i];
        HWND hScroll = GetDlgItem(hDlg, pControl->nScrollID);
        SetScrollRange(hScroll, SB_CTL, pControl->lMin, pControl->lMax, FALSE);
        SetScrollPos(hScroll, SB_CTL, *pControl->plValue, TRUE);
        SetDlgItemInt(hDlg, pControl->nScrollID + EDIT_FROM_SCROLL, (UINT)*pControl->plValue, pControl->fSigned);
    }
}

INT_PTR CALLBACK VideoMonitorDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    BOARD_INFO* pBoard = (BOARD_INFO*)GetWindowLongPtrW(hDlg, DWLP_USER);
    // Messages that come while the dialog is made, before it knows its board.
    if (pBoard == NULL && uMsg != WM_INITDIALOG) return FALSE;
    switch (uMsg) {
    case WM_INITDIALOG:
        pBoard = (BOARD_INFO*)lParam;
        SetWindowLongPtrW(hDlg, DWLP_USER, (LONG_PTR)pBoard);
        Dlg_Display = pBoard->cfgDisplay;
        // The hardware gets the committed settings at once, and the controls show them.
        MonitorRefresh(hDlg, pBoard);
        return TRUE;

    case WM_DLG_PREVIEW:
        MonitorRefresh(hDlg, pBoard);
        return TRUE;

    case WM_HSCROLL: {
        HWND hScroll = (HWND)lParam;
        const PICTURE_CONTROL* pControl = PictureControlOf((int)GetWindowLongW(hScroll, GWL_ID));
        if (pControl != NULL) {
            // Hue's range is negative at the left: its thumb position is signed.
            const int nThumb = pControl->fSigned ? (int)(SHORT)HIWORD(wParam) : (int)HIWORD(wParam);
            *pControl->plValue = ColorProcessScroll(hDlg, hScroll, LOWORD(wParam), nThumb, *pControl->plValue,
                                                    pControl->nScrollID + EDIT_FROM_SCROLL);
        }
        // Straight to the hardware: the other controls need no refresh.
        VC_ConfigDisplay(pBoard->pDevice, &Dlg_Display);
        return TRUE;
    }

    case WM_COMMAND: {
        const int nID = LOWORD(wParam);
        if (nID >= IDC_HUE_EDIT && nID <= IDC_CONTRAST_EDIT) {
            // A typed value counts once the box loses the focus.
            if (HIWORD(wParam) != EN_KILLFOCUS) return TRUE;
            const PICTURE_CONTROL* pControl = PictureControlOf(nID - EDIT_FROM_SCROLL);
            // Text that is no number reads as 0.
            const UINT uValue = GetDlgItemInt(hDlg, nID, NULL, pControl->fSigned);
            LONG lValue;
            if (pControl->fSigned) {
                lValue = (LONG)uValue;
                if (lValue >= pControl->lMax) lValue = pControl->lMax;
                if (lValue <= pControl->lMin) lValue = pControl->lMin;
            } else {
                lValue = uValue >= (UINT)pControl->lMax ? pControl->lMax : (LONG)uValue;
            }
            *pControl->plValue = lValue;
            SendMessageW(hDlg, WM_DLG_PREVIEW, 0, 0);
        } else if (nID >= IDC_HFILTER_FIRST && nID <= IDC_HFILTER_LAST) {
            Dlg_Display.dwHFilter = (DWORD)(nID - IDC_HFILTER_FIRST);
            SendMessageW(hDlg, WM_DLG_PREVIEW, 0, 0);
        } else if (nID >= IDC_VFILTER_FIRST && nID <= IDC_VFILTER_LAST) {
            Dlg_Display.dwVFilter = (DWORD)(nID - IDC_VFILTER_FIRST);
            SendMessageW(hDlg, WM_DLG_PREVIEW, 0, 0);
        } else if (nID == IDC_DEFAULT) {
            cfg_SetDefaultDisplay(&Dlg_Display, NULL);
            SendMessageW(hDlg, WM_DLG_PREVIEW, 0, 0);
        } else if (nID == IDOK) {
            pBoard->cfgDisplay = Dlg_Display;
            cfg_SaveDisplay(pBoard);
            EndDialog(hDlg, IDOK);
        } else if (nID == IDCANCEL) {
            VC_ConfigDisplay(pBoard->pDevice, &pBoard->cfgDisplay);
            EndDialog(hDlg, IDCANCEL);
        }
        return TRUE;
    }

    case WM_ENDSESSION:
        if (wParam) EndDialog(hDlg, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}
