// Dialogs and the library's resources.
//
// The channel dialogs run modally on the thread that sent DVM_DIALOG. Each edits a
// module-global working copy of one settings record (Dlg_Source, Dlg_Format,
// Dlg_Display), so one dialog of each kind may be open at a time; the board record
// changes only on OK. The procedures keep the board record in the dialog's DWLP_USER.
#pragma once
#include "board/board.h"

#include "config/settings.h"

// Private message of the channel dialogs: send the working copy to the hardware
// (and, in the Video Controls dialog, bring the controls in line with it). Sent
// synchronously, both parameters 0.
#define WM_DLG_PREVIEW (WM_USER + 200)

// Dialog resources.
#define IDD_VIDEOFORMAT 203
#define IDD_VIDEOSOURCE 204
#define IDD_VIDEOCONTROLS 205
#define IDD_VIDEOFORMAT_KALLIX 207

// A row of an option table: the value the dialog works with and the label a list shows.
typedef struct tagOPTION_ENTRY {
    DWORD dwValue;
    LPCWSTR pszLabel;
} OPTION_ENTRY;

// Shows (or, with VIDEO_DLG_QUERY, only confirms) the dialog of a channel. Answers 0
// once the dialog has closed, DV_ERR_NONSPECIFIC when it could not be shown, and
// DV_ERR_NOTSUPPORTED for a channel without a dialog.
DWORD dvmDialog(DWORD_PTR dwChannel, HWND hWndParent, LPARAM dwFlags);

// Adds the labels of rows nStart .. nStart + nCount - 1 to the list and selects the
// (last) entry whose value is dwKey, else entry 0; answers the index selected. A
// count of 0 or less adds nothing and selects nothing (CB_ERR).
int ConfigLoadComboBox(HWND hDlg, int nID, const OPTION_ENTRY* pOptions, int nStart, int nCount, DWORD dwKey);
// The value of the row at the list's selection, counted from the table's first row;
// the first row's value when nothing or entry 0 is selected.
DWORD ConfigGetComboBoxValue(HWND hDlg, int nID, const OPTION_ENTRY* pOptions);

// The device setup dialog (DRV_CONFIGURE): 1 (DRVCNF_OK) after OK with the kernel
// driver installed, 0 (DRVCNF_CANCEL) after Cancel or a failed installation (told
// to the user in a message box), -1 when the dialog cannot be made.
LRESULT Config(HWND hWndParent, HMODULE hModule, PROFILE_INFO* pProfile);

INT_PTR CALLBACK VideoSourceDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK VideoFormatDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK VideoFormatDlgProc_Kallix(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK VideoMonitorDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);

void UpdateSizeDisplay(HWND hDlg);
// One WM_HSCROLL on a picture control's scroll bar: answers the new value, also shown
// in the edit box nEditID.
LONG ColorProcessScroll(HWND hDlg, HWND hScroll, int nCode, int nThumb, LONG lValue, int nEditID);

// Working copies and the Video Format dialog's globals (they outlive the dialog).
extern CONFIG_SOURCE Dlg_Source;
extern CONFIG_FORMAT Dlg_Format;
extern CONFIG_DISPLAY Dlg_Display;
extern LONG gSize40;
extern LONG SizeStartPos;
extern DWORD gWidth_Max;
extern DWORD TrueOnHiColorFlag;
extern const OPTION_ENTRY gwSizeOptions[25];
extern const OPTION_ENTRY gwFormatOptions[2];
extern const OPTION_ENTRY gwFormatOptions_Kallix[2];

// The device setup dialog.
INT_PTR CALLBACK ConfigDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
int ConfigLoadComboBox1(HWND hDlg, int nID, const OPTION_ENTRY* pOptions, int nCount, DWORD dwKey);
void cfg_SetDialogVersionText(HWND hDlg);
LRESULT vidInstall(HWND hDlg, CONFIG_LOCATION* pLocation, PROFILE_INFO* pProfile);
