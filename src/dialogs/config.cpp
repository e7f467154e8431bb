// The device setup dialog: description and version, the interrupt, and on OK the
// installation of the kernel driver's service.
#include "config/settings.h"
#include "dialogs/dialogs.h"
#include "service/service.h"

#define IDD_CONFIG 201
#define IDC_PORTBASE 1001
#define IDC_INTERRUPT 1002
#define IDC_MEMBASE 1003
#define IDC_DESCRIPTION 1006
#define IDC_VERSION 1007

// Size in WCHARs of the module path buffer.
#define MODULE_PATH_CHARS 260

// Each row pairs the stored value with its label; 990 is port 0x3DE.
static const OPTION_ENTRY gwPortBaseOptions[] = {
    {990, TEXT("0x3de ")},
};
static const OPTION_ENTRY gwInterruptOptions[] = {
    {9, TEXT("9 ")}, {5, TEXT("5 ")}, {10, TEXT("10")}, {11, TEXT("11")}, {12, TEXT("12")}, {15, TEXT("15")},
};
static const OPTION_ENTRY gwMemoryBaseOptions[] = {
    {10, TEXT("Share w/Graphic memory")},
};

// Counts rows of a true array only; given a pointer it would give a wrong count.
#define ROWS(table) ((int)(sizeof(table) / sizeof((table)[0])))

static const WCHAR gszConfigCaption[] = TEXT("Corvane Capture Driver");

// Loads a whole table, starting at row 0.
int ConfigLoadComboBox1(HWND hDlg, int nID, const OPTION_ENTRY* pOptions, int nCount, DWORD dwKey) {
    return ConfigLoadComboBox(hDlg, nID, pOptions, 0, nCount, dwKey);
}

void cfg_SetDialogVersionText(HWND hDlg) {
    WCHAR szModule[MODULE_PATH_CHARS];
    // On any failure the version and description controls keep their resource text.
    if (GetModuleFileNameW(ghModule, szModule, MODULE_PATH_CHARS) == 0) return;
    DWORD dwHandle = 0;
    const DWORD cbInfo = GetFileVersionInfoSizeW(szModule, &dwHandle);
    if (cbInfo == 0) return;
    // The block is moveable, so it must be locked to get an address.
    HGLOBAL hInfo = GlobalAlloc(GMEM_MOVEABLE, cbInfo);
    if (hInfo == NULL) return;
    LPVOID pInfo = GlobalLock(hInfo);
    if (pInfo != NULL && GetFileVersionInfoW(szModule, dwHandle, cbInfo, pInfo)) {
        VS_FIXEDFILEINFO* pFixed = NULL;
        UINT cbFixed = 0;
        // The root block "\" yields the fixed version record.
        if (VerQueryValueW(pInfo, TEXT("\\"), (LPVOID*)&pFixed, &cbFixed) && cbFixed != 0) {
            WCHAR szVersion[64];
            wsprintfW(szVersion, TEXT("Version:  %d.%d.%d.%d"), HIWORD(pFixed->dwFileVersionMS),
                      LOWORD(pFixed->dwFileVersionMS), HIWORD(pFixed->dwFileVersionLS), LOWORD(pFixed->dwFileVersionLS));
            SetDlgItemTextW(hDlg, IDC_VERSION, szVersion);
        }
        LPWSTR pszDescription = NULL;
        UINT cchDescription = 0;
        // Only the US English block with code page 1252 is looked at. A description kept under any
        // other block leaves the control as it is.
        if (VerQueryValueW(pInfo, TEXT("\\StringFileInfo\\040904e4\\FileDescription"), (LPVOID*)&pszDescription,
                           &cchDescription) &&
            cchDescription != 0 && pszDescription[0] != 0)
            SetDlgItemTextW(hDlg, IDC_DESCRIPTION, pszDescription);
    }
    GlobalUnlock(hInfo);
    GlobalFree(hInfo);
}

// Why an installation failed, told to the user (the original ended the dialog with
// success whatever happened): the call that failed and the error it answered, as the
// installation kept them, never a reason guessed afterwards.
static void ConfigReportFailure(HWND hDlg, PROFILE_INFO* pProfile) {
    (void)pProfile;
    static const WCHAR szPrefix[] = TEXT("The capture driver could not be installed: ");
    // The step and error are those recorded by the installation.
    const DWORD dwError = gInstallFailure.dwError;
    LPCWSTR pszReason = NULL;
    // These two errors are reported the same way whichever step answered them, so they are tested
    // before the step.
    if (dwError == ERROR_ACCESS_DENIED) {
        pszReason = TEXT("installing it needs administrator rights.");
    } else if (dwError == ERROR_SERVICE_MARKED_FOR_DELETE) {
        pszReason = TEXT("the kernel driver's service is marked for deletion and is still in use; it can be ")
                    TEXT("installed again once the program that uses it has ended.");
    } else {
        switch (gInstallFailure.step) {
        case INSTALL_OPEN_MANAGER: pszReason = TEXT("the service control manager could not be opened"); break;
        case INSTALL_LOCK:
            pszReason = dwError == ERROR_SERVICE_DATABASE_LOCKED
                            ? TEXT("the kernel driver's service could not be created (the service database stayed locked).")
                            : TEXT("the service database could not be locked");
            break;
        case INSTALL_CREATE:
            pszReason = dwError == ERROR_DUPLICATE_SERVICE_NAME
                            ? TEXT("the kernel driver's service could not be created: its display name is taken by ")
                              TEXT("another service.")
                            : TEXT("the kernel driver's service could not be created");
            break;
        case INSTALL_OPEN: pszReason = TEXT("the kernel driver's service could not be opened"); break;
        case INSTALL_QUERY:
            // An error of 0 at this step means the query succeeded but found a service that is not
            // a kernel driver.
            pszReason = dwError == 0 ? TEXT("a service with the kernel driver's name exists that is not a kernel driver.")
                                     : TEXT("the kernel driver's service could not be queried");
            break;
        case INSTALL_SETTINGS: pszReason = TEXT("its settings could not be stored."); break;
        case INSTALL_AUTO_START: pszReason = TEXT("the kernel driver could not be set to start with the system"); break;
        case INSTALL_START:
        // INSTALL_START and any unknown step share this text.
        default: pszReason = TEXT("the kernel driver did not start"); break;
        }
    }
    // Fits the prefix, the longest reason and the longest error suffix, which come to about 200
    // characters.
    WCHAR szText[512];
    lstrcpyW(szText, szPrefix);
    lstrcatW(szText, pszReason);
    // A reason without its own full stop names the error its call answered.
    const int nLength = lstrlenW(szText);
    // For example, "...could not be opened" with error 1060 becomes "...could not be opened (error
    // 1060)."; with error 0 only the full stop is added.
    if (nLength > 0 && szText[nLength - 1] != '.') {
        WCHAR szError[48];
        wsprintfW(szError, TEXT(" (error %u)."), (unsigned)dwError);
        if (dwError == 0) lstrcpyW(szError, TEXT("."));
        lstrcatW(szText, szError);
    }
    MessageBoxW(hDlg, szText, gszConfigCaption, MB_OK | MB_ICONEXCLAMATION);
}

LRESULT vidInstall(HWND hDlg, CONFIG_LOCATION* pLocation, PROFILE_INFO* pProfile) {
    (void)hDlg;
    // The context lives on this stack, so vidWriteConfig must be called back within
    // VC_InstallDriver.
    INSTALL_CONTEXT context = {pProfile, pLocation};
    // A nonzero result counts as success in ConfigDlgProc.
    return VC_InstallDriver(pProfile, vidWriteConfig, &context);
}

INT_PTR CALLBACK ConfigDlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    switch (uMsg) {
        case WM_INITDIALOG: {
            // The profile passed by Config; it is kept in DWLP_USER for the OK handler.
            PROFILE_INFO* pProfile = (PROFILE_INFO*)lParam;
            SetWindowLongPtrW(hDlg, DWLP_USER, (LONG_PTR)pProfile);
            cfg_SetDialogVersionText(hDlg);
            CONFIG_LOCATION location = {0, 0, 0, 0, 0};
            // Reads the HKEY_LOCAL_MACHINE Parameters values, defaulting to 990, 11 and 10.
            cfg_InitLocation(pProfile, &location);
            // A stored value missing from the table selects entry 0; for example, a stored
            // interrupt of 7 shows as 9.
            ConfigLoadComboBox1(hDlg, IDC_INTERRUPT, gwInterruptOptions, ROWS(gwInterruptOptions), location.dwInterrupt);
            ConfigLoadComboBox1(hDlg, IDC_MEMBASE, gwMemoryBaseOptions, ROWS(gwMemoryBaseOptions), location.dwMemBase);
            ConfigLoadComboBox1(hDlg, IDC_PORTBASE, gwPortBaseOptions, ROWS(gwPortBaseOptions), location.dwIOBase);
            return TRUE;
        }
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK: {
                    PROFILE_INFO* pProfile = (PROFILE_INFO*)GetWindowLongPtrW(hDlg, DWLP_USER);
                    CONFIG_LOCATION location = {0, 0, 0, 0, 0};  // the two flags are stored as 0
                    location.dwIOBase = ConfigGetComboBoxValue(hDlg, IDC_PORTBASE, gwPortBaseOptions);
                    location.dwInterrupt = ConfigGetComboBoxValue(hDlg, IDC_INTERRUPT, gwInterruptOptions);
                    location.dwMemBase = ConfigGetComboBoxValue(hDlg, IDC_MEMBASE, gwMemoryBaseOptions);
                    // The failure is reported before the dialog ends, so the message box is owned
                    // by it.
                    if (vidInstall(hDlg, &location, pProfile)) {
                        EndDialog(hDlg, DRVCNF_OK);
                    } else {
                        ConfigReportFailure(hDlg, pProfile);
                        EndDialog(hDlg, DRVCNF_CANCEL);
                    }
                    break;
                }
                case IDCANCEL:
                    EndDialog(hDlg, DRVCNF_CANCEL);
                    break;
                default:
                    break;
            }
            return TRUE;
        case WM_ENDSESSION:
            // A nonzero wParam means the session really ends.
            if (wParam) EndDialog(hDlg, DRVCNF_CANCEL);
            return TRUE;
        default:
            return FALSE;
    }
}

LRESULT Config(HWND hWndParent, HMODULE hModule, PROFILE_INFO* pProfile) {
    // Answers -1 when the dialog cannot be made, otherwise the value given to EndDialog.
    return DialogBoxParamW(hModule, MAKEINTRESOURCEW(IDD_CONFIG), hWndParent, ConfigDlgProc, (LPARAM)pProfile);
}
