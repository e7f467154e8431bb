// The Video Format dialogs of the capture channel: resource 203 (chips below 273: a
// list of 4:3 sizes up to the screen width and RGB formats) and resource 207 (chips
// from 273 on: three fixed sizes and the formats of the video decoder). Nothing reaches
// the hardware or the board before OK.
#include "config/settings.h"
#include "dialogs/dialogs.h"
#include "format/format.h"
#include "vcuser/vcuser.h"

#define SIZE_ROWS 25  // rows of gwSizeOptions; the last is 1024 x 768

// Resource 203.
#define IDC_SIZELIST 1101
#define IDC_SIZE_EIGHTH 1102
#define IDC_SIZE_QUARTER 1103
#define IDC_SIZE_HALF 1104
#define IDC_SIZE_FULL 1105
#define IDC_FORMATLIST 1113
// Resource 207: the size steps 1, 2 and 4 (step 3 has no button).
#define IDC_STEP_FIRST 1342
#define IDC_STEP_80 1342
#define IDC_STEP_160 1343
#define IDC_STEP_320 1345
#define IDC_STEP_LAST 1345

// The decoders that deliver 16-bit RGB besides UYVY.
#define DECODER_RGB_A 12838u
#define DECODER_RGB_B 12846u

CONFIG_FORMAT Dlg_Format;
LONG gSize40 = 0;
LONG SizeStartPos = 0;
DWORD gWidth_Max = 0;
DWORD TrueOnHiColorFlag = 0;

const OPTION_ENTRY gwSizeOptions[SIZE_ROWS] = {
    {1, TEXT("40 x 30")},    {2, TEXT("80 x 60")},    {3, TEXT("120 x 90")},   {4, TEXT("160 x 120")},  {5, TEXT("200 x 150")},
    {6, TEXT("240 x 180")},  {7, TEXT("280 x 210")},  {8, TEXT("320 x 240")},  {9, TEXT("360 x 270")},  {10, TEXT("400 x 300")},
    {11, TEXT("440 x 330")}, {12, TEXT("480 x 360")}, {13, TEXT("520 x 390")}, {14, TEXT("560 x 420")}, {15, TEXT("600 x 450")},
    {16, TEXT("640 x 480")}, {17, TEXT("680 x 510")}, {18, TEXT("720 x 540")}, {19, TEXT("760 x 570")}, {20, TEXT("800 x 600")},
    {21, TEXT("840 x 630")}, {22, TEXT("880 x 660")}, {23, TEXT("920 x 690")}, {24, TEXT("960 x 720")}, {25, TEXT("1024 x 768")},
};

const OPTION_ENTRY gwFormatOptions[2] = {
    {1, TEXT("15 bit RGB")},
    {3, TEXT("24 bit RGB")},
};

const OPTION_ENTRY gwFormatOptions_Kallix[2] = {
    {6, TEXT("UYVY (YUV 422)")},
    {8, TEXT("16 bit RGB")},
};

void UpdateSizeDisplay(HWND hDlg) {
    // An index outside the list (-1 included) clears the selection.
    SendDlgItemMessageW(hDlg, IDC_SIZELIST, CB_SETCURSEL, (WPARAM)(LONG_PTR)(gSize40 - SizeStartPos - 1), 0);
}

static const WCHAR gszFormatCaption[] = TEXT("Video Format");
static const WCHAR gszFormatWhileStreaming[] =
    TEXT("The capture format cannot change while a capture is running.\nStop the capture, then choose the format again.");

// While a stream is initialised its buffers are sized for the format it began with, and a
// new size would reach the hardware at once, cutting every later frame: OK is refused with
// a message that says so, and the dialog stays open (Cancel leaves everything as it was).
static BOOL FormatRefusedWhileStreaming(HWND hDlg, BOARD_INFO* pBoard) {
    if (pBoard->pDevice == NULL || pBoard->pDevice->hThread == NULL) return FALSE;
    MessageBoxW(hDlg, gszFormatWhileStreaming, gszFormatCaption, MB_OK | MB_ICONEXCLAMATION);
    return TRUE;
}

// Applies the working copy's size and format and commits it to the board and the
// user's profile.
static void FormatCommit(HWND hDlg, BOARD_INFO* pBoard) {
    BITMAPINFOHEADER bi;
    InitDestBIHeader(&bi, Dlg_Format.dwFormat, (LONG)Dlg_Format.dwWidth, (LONG)Dlg_Format.dwHeight);
    // The format request carries the size the board holds, so the new size goes there
    // first: the hardware then captures at the size the header announces.
    pBoard->cfgFormat.dwWidth = Dlg_Format.dwWidth;
    pBoard->cfgFormat.dwHeight = Dlg_Format.dwHeight;
    SetDestFormat(&bi, sizeof(BITMAPINFOHEADER));
    pBoard->cfgFormat = Dlg_Format;
    cfg_SaveFormat(pBoard);
    EndChannelDialog(hDlg, IDOK);
}

INT_PTR CALLBACK VideoFormatDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    BOARD_INFO* pBoard = (BOARD_INFO*)GetWindowLongPtrW(hDlg, DWLP_USER);
    // Messages that come while the dialog is made, before it knows its board.
    if (pBoard == NULL && uMsg != WM_INITDIALOG) return FALSE;
    switch (uMsg) {
    case WM_INITDIALOG: {
        pBoard = (BOARD_INFO*)lParam;
        SetWindowLongPtrW(hDlg, DWLP_USER, (LONG_PTR)pBoard);
        Dlg_Format = pBoard->cfgFormat;
        // These chips always open on 640 x 480; the others keep the last size chosen.
        if (ZelVgaChipIs == 263 || ZelVgaChipIs == 265) {
            SizeStartPos = 0;
            gSize40 = 16;
        }
        gWidth_Max = gScreenWidth;
        LONG nRows = (LONG)(gWidth_Max / 40);
        if (nRows > SIZE_ROWS) nRows = SIZE_ROWS;
        ConfigLoadComboBox(hDlg, IDC_SIZELIST, gwSizeOptions, SizeStartPos, nRows - SizeStartPos, (DWORD)gSize40);
        ConfigLoadComboBox(hDlg, IDC_FORMATLIST, gwFormatOptions, 0, 2, TrueOnHiColorFlag ? 3 : Dlg_Format.dwFormat);
        UpdateSizeDisplay(hDlg);
        return TRUE;
    }

    case WM_COMMAND: {
        const int nID = LOWORD(wParam);
        if (nID >= IDC_SIZE_EIGHTH && nID <= IDC_SIZE_FULL) {
            // 1/8, 1/4, 1/2 and the whole screen width, in 40-pixel steps.
            static const DWORD dwDivisor[] = {8, 4, 2, 1};
            DWORD dwSize = gWidth_Max / (40 * dwDivisor[nID - IDC_SIZE_EIGHTH]);
            if (dwSize > SIZE_ROWS) dwSize = SIZE_ROWS;
            gSize40 = (LONG)dwSize;
            UpdateSizeDisplay(hDlg);
        } else if (nID == IDOK) {
            if (FormatRefusedWhileStreaming(hDlg, pBoard)) return TRUE;
            const LRESULT nSelect = SendDlgItemMessageW(hDlg, IDC_SIZELIST, CB_GETCURSEL, 0, 0);
            // With no size selected the board's size stays: a size index from no entry
            // would give a width of 0.
            if (nSelect >= 0) {
                gSize40 = SizeStartPos + (LONG)nSelect + 1;
                const DWORD dwWidth = gSize40 == SIZE_ROWS ? 1024 : 40 * (DWORD)gSize40;
                Dlg_Format.dwWidth = dwWidth;
                Dlg_Format.dwHeight = dwWidth * 3 / 4;
            }
            // "24 bit RGB" is remembered for the next opening; the capture stays 15-bit.
            TrueOnHiColorFlag = ConfigGetComboBoxValue(hDlg, IDC_FORMATLIST, gwFormatOptions) == 3 ? 1 : 0;
            Dlg_Format.dwFormat = 1;
            FormatCommit(hDlg, pBoard);
        } else if (nID == IDCANCEL) {
            EndChannelDialog(hDlg, IDCANCEL);
        }
        // A size picked in the list is read only at OK.
        return TRUE;
    }

    case WM_ENDSESSION:
        if (wParam) EndChannelDialog(hDlg, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

INT_PTR CALLBACK VideoFormatDlgProc_Kallix(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    BOARD_INFO* pBoard = (BOARD_INFO*)GetWindowLongPtrW(hDlg, DWLP_USER);
    if (pBoard == NULL && uMsg != WM_INITDIALOG) return FALSE;
    switch (uMsg) {
    case WM_INITDIALOG: {
        pBoard = (BOARD_INFO*)lParam;
        SetWindowLongPtrW(hDlg, DWLP_USER, (LONG_PTR)pBoard);
        Dlg_Format = pBoard->cfgFormat;
        // Steps of 80 x 60: 1, 2 or 4; step 3 (240 x 180) is never offered.
        DWORD dwStep = Dlg_Format.dwWidth / 80;
        if (dwStep > 4)
            dwStep = 4;
        else if (dwStep < 1)
            dwStep = 1;
        else if (dwStep == 3)
            dwStep = 2;
        // 320 x 240 needs a frame buffer of 2 MB.
        if (FBSize < LARGE_FRAME_BUFFER) {
            EnableWindow(GetDlgItem(hDlg, IDC_STEP_320), FALSE);
            if (dwStep == 4) dwStep = 2;
        }
        gSize40 = (LONG)dwStep - 1;
        CheckRadioButton(hDlg, IDC_STEP_FIRST, IDC_STEP_LAST, IDC_STEP_FIRST + gSize40);
        const int nFormats = (I2C_Decoder == DECODER_RGB_A || I2C_Decoder == DECODER_RGB_B) ? 2 : 1;
        ConfigLoadComboBox(hDlg, IDC_FORMATLIST, gwFormatOptions_Kallix, 0, nFormats, Dlg_Format.dwFormat);
        return TRUE;
    }

    case WM_COMMAND: {
        const int nID = LOWORD(wParam);
        if (nID == IDC_STEP_80 || nID == IDC_STEP_160 || nID == IDC_STEP_320) {
            gSize40 = nID - IDC_STEP_FIRST;
        } else if (nID == IDOK) {
            if (FormatRefusedWhileStreaming(hDlg, pBoard)) return TRUE;
            gSize40 = gSize40 + 1;
            Dlg_Format.dwWidth = 80 * (DWORD)gSize40;
            Dlg_Format.dwHeight = 60 * (DWORD)gSize40;
            Dlg_Format.dwFormat = ConfigGetComboBoxValue(hDlg, IDC_FORMATLIST, gwFormatOptions_Kallix);
            FormatCommit(hDlg, pBoard);
        } else if (nID == IDCANCEL) {
            EndChannelDialog(hDlg, IDCANCEL);
        }
        return TRUE;
    }

    case WM_ENDSESSION:
        if (wParam) EndChannelDialog(hDlg, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}
