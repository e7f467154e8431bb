// Drop-down lists filled from option tables.
#include "dialogs/dialogs.h"

// Adds the labels from pOptions[nStart] through pOptions[nStart + nCount - 1] and selects the last
// one whose value equals dwKey, or the first added when none matches. It returns that list index,
// or CB_ERR with nothing added.
int ConfigLoadComboBox(HWND hDlg, int nID, const OPTION_ENTRY* pOptions, int nStart, int nCount, DWORD dwKey) {
    if (nCount <= 0) return CB_ERR;
    int nSelect = 0;
    for (int i = 0; i < nCount; i++) {
        SendDlgItemMessageW(hDlg, nID, CB_ADDSTRING, 0, (LPARAM)pOptions[nStart + i].pszLabel);
        if (pOptions[nStart + i].dwValue == dwKey) nSelect = i;
    }
    SendDlgItemMessageW(hDlg, nID, CB_SETCURSEL, (WPARAM)nSelect, 0);
    return nSelect;
}

DWORD ConfigGetComboBoxValue(HWND hDlg, int nID, const OPTION_ENTRY* pOptions) {
    const LRESULT nSelect = SendDlgItemMessageW(hDlg, nID, CB_GETCURSEL, 0, 0);
    // No selection (CB_ERR, -1) reads as the first row. The index counts from pOptions[0], so it
    // fits a list loaded with nStart 0.
    if (nSelect <= 0) return pOptions[0].dwValue;
    return pOptions[nSelect].dwValue;
}
