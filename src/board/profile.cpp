// Registry access under the service's Parameters key and the per-user key.
#include "board/profile.h"

// Size in WCHARs of every path buffer here, terminator included.
#define PROFILE_PATH_CHARS 260

// Ends in a backslash, so BuildPath appends the service name directly.
static const WCHAR gszServicesPath[] = TEXT("SYSTEM\\CurrentControlSet\\Services\\");
static const WCHAR gszParametersKey[] = TEXT("Parameters");
const WCHAR gszUserParmsPath[] = TEXT("Software\\Microsoft\\Multimedia\\Video Capture\\");

// Builds a key path by plain concatenation into a buffer of PROFILE_PATH_CHARS
// characters. A service name too long for the buffer makes the path unusable.
static BOOL BuildPath(LPWSTR pszPath, LPCWSTR pszFirst, LPCWSTR pszName, LPCWSTR pszLast) {
    // Without a name every read answers its default and every write fails.
    if (pszName == NULL) return FALSE;
    // The extra 1 is the backslash before pszLast. For "zelcap" with "Parameters": 34 + 6 + 1 + 10
    // = 51 characters.
    const int nLength = lstrlenW(pszFirst) + lstrlenW(pszName) + (pszLast ? 1 + lstrlenW(pszLast) : 0);
    // At 260 or more the terminator would not fit, so the path is refused rather than truncated.
    if (nLength >= PROFILE_PATH_CHARS) return FALSE;
    lstrcpyW(pszPath, pszFirst);
    lstrcatW(pszPath, pszName);
    if (pszLast) {
        lstrcatW(pszPath, TEXT("\\"));
        lstrcatW(pszPath, pszLast);
    }
    return TRUE;
}

static BOOL ServiceParametersPath(PROFILE_INFO* pProfile, LPWSTR pszPath) {
    return pProfile != NULL && BuildPath(pszPath, gszServicesPath, pProfile->pszServiceName, gszParametersKey);
}

static BOOL UserPath(PROFILE_INFO* pProfile, LPWSTR pszPath) {
    return pProfile != NULL && BuildPath(pszPath, gszUserParmsPath, pProfile->pszServiceName, NULL);
}

// TRUE with the value if it is stored as a DWORD.
static BOOL StoredDword(HKEY hRoot, LPCWSTR pszPath, LPCWSTR pszValueName, DWORD* pdwValue) {
    HKEY hKey;
    if (RegOpenKeyExW(hRoot, pszPath, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) return FALSE;
    DWORD dwValue = 0;
    DWORD dwType = 0;
    DWORD cbValue = sizeof(dwValue);
    const LONG lResult = RegQueryValueExW(hKey, pszValueName, NULL, &dwType, (LPBYTE)&dwValue, &cbValue);
    // The key is closed before the result is checked, so every path releases it.
    RegCloseKey(hKey);
    if (lResult != ERROR_SUCCESS || dwType != REG_DWORD || cbValue != sizeof(dwValue)) return FALSE;
    *pdwValue = dwValue;
    return TRUE;
}

static DWORD ReadDword(HKEY hRoot, LPCWSTR pszPath, LPCWSTR pszValueName, DWORD dwDefault) {
    DWORD dwValue;
    // A missing key, a missing value and a wrongly typed value all give the default.
    return StoredDword(hRoot, pszPath, pszValueName, &dwValue) ? dwValue : dwDefault;
}

PROFILE_INFO* VC_OpenProfileAccess(LPCWSTR pszServiceName) {
    // The block is fixed, so GlobalLock answers its address and VC_CloseProfileAccess can recover
    // the handle with GlobalHandle. ZEROINIT already leaves hSCManager null.
    HGLOBAL hMem = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, sizeof(PROFILE_INFO));
    if (hMem == NULL) return NULL;
    PROFILE_INFO* pProfile = (PROFILE_INFO*)GlobalLock(hMem);
    // Only the pointer is kept; the caller's string must outlive the profile.
    pProfile->pszServiceName = pszServiceName;
    pProfile->hSCManager = NULL;
    return pProfile;
}

void VC_CloseProfileAccess(PROFILE_INFO* pProfile) {
    if (pProfile == NULL) return;
    // The manager handle lives inside the block, so it is closed before the block is freed.
    DrvCloseServiceManager(pProfile);
    HGLOBAL hMem = GlobalHandle(pProfile);
    GlobalUnlock(hMem);
    GlobalFree(hMem);
}

DWORD VC_ReadProfile(PROFILE_INFO* pProfile, LPCWSTR pszValueName, DWORD dwDefault) {
    WCHAR szPath[PROFILE_PATH_CHARS];
    if (!ServiceParametersPath(pProfile, szPath)) return dwDefault;
    return ReadDword(HKEY_LOCAL_MACHINE, szPath, pszValueName, dwDefault);
}

// A value already stored as given is not written again: the board is built far more
// often than the display mode changes, and a write is a commit of the hive.
BOOL VC_WriteProfile(PROFILE_INFO* pProfile, LPCWSTR pszValueName, DWORD dwValue) {
    WCHAR szPath[PROFILE_PATH_CHARS];
    DWORD dwStored;
    // When the comparison cannot be made (no key, no value, another type), the value is written,
    // and DrvSetDeviceParameter creates the Parameters key if it is missing.
    if (ServiceParametersPath(pProfile, szPath) && StoredDword(HKEY_LOCAL_MACHINE, szPath, pszValueName, &dwStored) &&
        dwStored == dwValue)
        return TRUE;
    return DrvSetDeviceParameter(pProfile, pszValueName, dwValue) == ERROR_SUCCESS ? TRUE : FALSE;
}

DWORD VC_ReadProfileUser(PROFILE_INFO* pProfile, LPCWSTR pszValueName, DWORD dwDefault) {
    WCHAR szPath[PROFILE_PATH_CHARS];
    // The user path has no Parameters level: HKEY_CURRENT_USER\Software\Microsoft\Multimedia\Video
    // Capture\<name>.
    if (!UserPath(pProfile, szPath)) return dwDefault;
    return ReadDword(HKEY_CURRENT_USER, szPath, pszValueName, dwDefault);
}

BOOL VC_WriteProfileUser(PROFILE_INFO* pProfile, LPCWSTR pszValueName, DWORD dwValue) {
    WCHAR szPath[PROFILE_PATH_CHARS];
    if (!UserPath(pProfile, szPath)) return FALSE;
    HKEY hKey;
    // Creates the per-user key when it is missing, so the first save succeeds.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, szPath, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_WRITE, NULL, &hKey, NULL) !=
        ERROR_SUCCESS)
        return FALSE;
    const LONG lResult = RegSetValueExW(hKey, pszValueName, 0, REG_DWORD, (const BYTE*)&dwValue, sizeof(dwValue));
    RegCloseKey(hKey);
    return lResult == ERROR_SUCCESS ? TRUE : FALSE;
}

BOOL VC_ReadProfileString(PROFILE_INFO* pProfile, LPCWSTR pszValueName, LPWSTR pBuffer, DWORD cbBuffer) {
    // cbBuffer counts bytes. The buffer is cleared first so that every failure leaves an empty
    // string.
    for (DWORD i = 0; i < cbBuffer; i++) ((LPBYTE)pBuffer)[i] = 0;
    WCHAR szPath[PROFILE_PATH_CHARS];
    if (!ServiceParametersPath(pProfile, szPath)) return FALSE;
    HKEY hKey;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, szPath, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) return FALSE;
    DWORD dwType = 0;
    DWORD cbData = cbBuffer;
    const LONG lResult = RegQueryValueExW(hKey, pszValueName, NULL, &dwType, (LPBYTE)pBuffer, &cbData);
    RegCloseKey(hKey);
    // A REG_EXPAND_SZ or REG_MULTI_SZ value still answers FALSE even though its data was copied
    // into the buffer.
    return (lResult == ERROR_SUCCESS && dwType == REG_SZ) ? TRUE : FALSE;
}

HKEY DrvOpenRegKey(LPCWSTR pszServiceName) {
    WCHAR szPath[PROFILE_PATH_CHARS];
    if (!BuildPath(szPath, gszServicesPath, pszServiceName, NULL)) return NULL;
    HKEY hKey;
    // Opens the service key itself, not Parameters. The caller owns the handle and must close it;
    // null on any failure.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, szPath, 0, KEY_ALL_ACCESS, &hKey) != ERROR_SUCCESS) return NULL;
    return hKey;
}

LONG DrvSetDeviceParameter(PROFILE_INFO* pProfile, LPCWSTR pszValueName, DWORD dwValue) {
    if (pProfile == NULL) return ERROR_FILE_NOT_FOUND;
    HKEY hServiceKey = DrvOpenRegKey(pProfile->pszServiceName);
    if (hServiceKey == NULL) return ERROR_FILE_NOT_FOUND;
    HKEY hParmsKey;
    // Opens Parameters or creates it. The service key is no longer needed once this call returns.
    const LONG lCreate = RegCreateKeyW(hServiceKey, gszParametersKey, &hParmsKey);
    RegCloseKey(hServiceKey);
    if (lCreate != ERROR_SUCCESS) return lCreate;
    const LONG lResult = RegSetValueExW(hParmsKey, pszValueName, 0, REG_DWORD, (const BYTE*)&dwValue, sizeof(dwValue));
    RegCloseKey(hParmsKey);
    return lResult;
}

void DrvCloseServiceManager(PROFILE_INFO* pProfile) {
    // The handle is reset so that a second call does nothing.
    if (pProfile->hSCManager != NULL) {
        CloseServiceHandle(pProfile->hSCManager);
        pProfile->hSCManager = NULL;
    }
}
