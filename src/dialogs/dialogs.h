// Dialogs and the library's resources.
#pragma once
#include "driver/board.h"

#include "config/settings.h"

DWORD dvmDialog(DWORD_PTR dwChannel, HWND hWndParent, LPARAM dwFlags);

// Option tables: the lists show the labels, the dialogs work with the values.
typedef struct tagOPTION_ROW {
    DWORD dwValue;
    LPCWSTR pszLabel;
} OPTION_ROW;

// Adds the labels of rows nStart .. nStart + nCount - 1 to the list and selects the
// (last) entry whose value is dwKey, else entry 0; answers the index selected. A
// count of 0 or less adds nothing and selects nothing (CB_ERR).
int ConfigLoadComboBox(HWND hDlg, int nID, const OPTION_ROW* pOptions, int nStart, int nCount, DWORD dwKey);
// The value of the row at the list's selection, counted from the table's first row;
// the first row's value when nothing or entry 0 is selected.
DWORD ConfigGetComboBoxValue(HWND hDlg, int nID, const OPTION_ROW* pOptions);

// The device setup dialog (DRV_CONFIGURE): 1 (DRVCNF_OK) after OK with the kernel
// driver installed, 0 (DRVCNF_CANCEL) after Cancel or a failed installation (told
// to the user in a message box), -1 when the dialog cannot be made.
LRESULT Config(HWND hWndParent, HMODULE hModule, PROFILE_INFO* pProfile);
INT_PTR CALLBACK ConfigDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
int ConfigLoadComboBox1(HWND hDlg, int nID, const OPTION_ROW* pOptions, int nCount, DWORD dwKey);
void cfg_SetDialogVersionText(HWND hDlg);
LRESULT vidInstall(HWND hDlg, CONFIG_LOCATION* pLocation, PROFILE_INFO* pProfile);
