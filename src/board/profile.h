// Registry profiles: the service's Parameters key and the per-user key.
#pragma once
#include "win32.h"

typedef struct tagPROFILE_INFO {
    SC_HANDLE hSCManager;     // service control manager, or null
    LPCWSTR pszServiceName;   // the kernel driver's service name (not copied)
} PROFILE_INFO, *PPROFILE_INFO;

extern const WCHAR gszUserParmsPath[];  // "Software\Microsoft\Multimedia\Video Capture\"

PROFILE_INFO* VC_OpenProfileAccess(LPCWSTR pszServiceName);
void VC_CloseProfileAccess(PROFILE_INFO* pProfile);
DWORD VC_ReadProfile(PROFILE_INFO* pProfile, LPCWSTR pszValueName, DWORD dwDefault);
BOOL VC_WriteProfile(PROFILE_INFO* pProfile, LPCWSTR pszValueName, DWORD dwValue);
DWORD VC_ReadProfileUser(PROFILE_INFO* pProfile, LPCWSTR pszValueName, DWORD dwDefault);
BOOL VC_WriteProfileUser(PROFILE_INFO* pProfile, LPCWSTR pszValueName, DWORD dwValue);
BOOL VC_ReadProfileString(PROFILE_INFO* pProfile, LPCWSTR pszValueName, LPWSTR pBuffer, DWORD cbBuffer);
HKEY DrvOpenRegKey(LPCWSTR pszServiceName);
LONG DrvSetDeviceParameter(PROFILE_INFO* pProfile, LPCWSTR pszValueName, DWORD dwValue);
void DrvCloseServiceManager(PROFILE_INFO* pProfile);
