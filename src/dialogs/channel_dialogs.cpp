// The channel dialogs: which dialog each channel shows, and the Video Source dialog.
#include "config/settings.h"
#include "dialogs/dialogs.h"
#include "driver/driver.h"
#include "vcuser/vcuser.h"

#define KALLIX_CHIP 273u

// Video Source controls.
#define IDC_TVTUNER 1200
#define IDC_MPEG 1203
#define IDC_NTSC 1204
#define IDC_SECAM 1206
#define IDC_DEFAULT 1207

CONFIG_SOURCE Dlg_Source;

DWORD dvmDialog(DWORD_PTR dwChannel, HWND hWndParent, LPARAM dwFlags) {
    int nResource;
    DLGPROC pfnDialog;
    switch (dwChannel) {
    case CHANNEL_EXTERNALIN:
        nResource = IDD_VIDEOSOURCE;
        pfnDialog = VideoSourceDlgProc;
        break;
    case CHANNEL_EXTERNALOUT:
        nResource = IDD_VIDEOCONTROLS;
        pfnDialog = VideoMonitorDlgProc;
        break;
    case CHANNEL_IN:
        if (ZelVgaChipIs < KALLIX_CHIP) {
            nResource = IDD_VIDEOFORMAT;
            pfnDialog = VideoFormatDlgProc;
        } else {
            nResource = IDD_VIDEOFORMAT_KALLIX;
            pfnDialog = VideoFormatDlgProc_Kallix;
        }
        break;
    default:
        return DV_ERR_NOTSUPPORTED;
    }
    if (dwFlags & VIDEO_DLG_QUERY) return DV_ERR_OK;
    // The dialogs work on the board; without one there is nothing to show.
    if (pBoardInfo == NULL) return DV_ERR_NONSPECIFIC;
    // OK and Cancel both answer 0; a dialog that could not be made is a failure. A parent
    // that is no window also answers 0, so it is looked at first.
    if (hWndParent != NULL && !IsWindow(hWndParent)) return DV_ERR_NONSPECIFIC;
    if (DialogBoxParamW(ghModule, MAKEINTRESOURCEW(nResource), hWndParent, pfnDialog, (LPARAM)pBoardInfo) == -1)
        return DV_ERR_NONSPECIFIC;
    return DV_ERR_OK;
}

// The stored values are taken as they are: the button id is reckoned unsigned, where
// wrapping is defined, so that a value outside a set selects none of its buttons.
static void SourceShowButtons(HWND hDlg) {
    CheckRadioButton(hDlg, IDC_NTSC, IDC_SECAM, (int)((UINT)IDC_NTSC + Dlg_Source.dwVideoStd));
    CheckRadioButton(hDlg, IDC_TVTUNER, IDC_MPEG, (int)((UINT)IDC_TVTUNER + Dlg_Source.dwConnector));
}

INT_PTR CALLBACK VideoSourceDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    BOARD_INFO* pBoard = (BOARD_INFO*)GetWindowLongPtrW(hDlg, DWLP_USER);
    // Messages that come while the dialog is made, before it knows its board.
    if (pBoard == NULL && uMsg != WM_INITDIALOG) return FALSE;
    switch (uMsg) {
    case WM_INITDIALOG:
        pBoard = (BOARD_INFO*)lParam;
        SetWindowLongPtrW(hDlg, DWLP_USER, (LONG_PTR)pBoard);
        Dlg_Source = pBoard->cfgSource;
        if (TvTunerExists == 0) EnableWindow(GetDlgItem(hDlg, IDC_TVTUNER), FALSE);
        if (fTessaroBoard == 0) EnableWindow(GetDlgItem(hDlg, IDC_MPEG), FALSE);
        // A disabled button is still selected when the stored value names it.
        SourceShowButtons(hDlg);
        return TRUE;

    case WM_COMMAND: {
        const int nID = LOWORD(wParam);
        if (nID >= IDC_TVTUNER && nID <= IDC_MPEG) {
            Dlg_Source.dwConnector = (DWORD)(nID - IDC_TVTUNER);
            SendMessageW(hDlg, WM_DLG_PREVIEW, 0, 0);
        } else if (nID >= IDC_NTSC && nID <= IDC_SECAM) {
            Dlg_Source.dwVideoStd = (DWORD)(nID - IDC_NTSC);
            SendMessageW(hDlg, WM_DLG_PREVIEW, 0, 0);
        } else if (nID == IDC_DEFAULT) {
            // The built-in defaults, not the ones stored in the user's profile.
            cfg_SetDefaultSource(&Dlg_Source, NULL);
            SourceShowButtons(hDlg);
            SendMessageW(hDlg, WM_DLG_PREVIEW, 0, 0);
        } else if (nID == IDOK) {
            // The hardware holds these settings already, from the preview.
            pBoard->cfgSource = Dlg_Source;
            cfg_SaveSource(pBoard);
            EndDialog(hDlg, IDOK);
        } else if (nID == IDCANCEL) {
            VC_ConfigSource(pBoard->pDevice, &pBoard->cfgSource);
            EndDialog(hDlg, IDCANCEL);
        }
        return TRUE;
    }

    case WM_DLG_PREVIEW:
        VC_ConfigSource(pBoard->pDevice, &Dlg_Source);
        return TRUE;

    case WM_ENDSESSION:
        // The session ends: close at once, leaving the hardware as it is.
        if (wParam) EndDialog(hDlg, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}
