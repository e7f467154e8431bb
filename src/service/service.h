// Kernel driver service management: creating, starting, stopping and deleting the
// kernel driver's service through the service control manager. Every function runs
// on the thread that sent the driver message or pressed OK in the setup dialog, and
// works on the profile's service-manager handle, which is opened on first use and
// closed with the profile (or at once when the service proves not to be a kernel
// driver).
#pragma once
#include "board/profile.h"

// The installation callback: stores the settings while the driver is stopped.
// Answers non-zero for success.
typedef DWORD (*VC_INSTALL_CALLBACK)(LPVOID pContext);

// How long creation and deletion wait for the service database lock, in
// milliseconds (tried every 100 ms); when it is still held, they fail as if the
// lock had been refused. 30 seconds, so that another installer that holds the
// lock can finish, while an application's thread is never held for ever.
extern DWORD dwServiceLockWait;

LRESULT VC_InstallDriver(PROFILE_INFO* pProfile, VC_INSTALL_CALLBACK pfnCallback, LPVOID pContext);
LRESULT VC_RemoveDriver(PROFILE_INFO* pProfile);
LRESULT VC_ConfigAccess(PROFILE_INFO* pProfile);

BOOL DrvCreateServicesNode(LPCWSTR pszServiceName, PROFILE_INFO* pProfile, BOOL fCreate);
BOOL DrvLoadKernelDriver(PROFILE_INFO* pProfile);
BOOL DrvUnloadKernelDriver(PROFILE_INFO* pProfile);
BOOL DrvIsDriverLoaded(PROFILE_INFO* pProfile);
BOOL DrvDeleteServicesNode(PROFILE_INFO* pProfile);
BOOL DrvRemoveDriver(PROFILE_INFO* pProfile);
SC_HANDLE DrvOpenService(PROFILE_INFO* pProfile);
void DrvCloseService(PROFILE_INFO* pProfile, SC_HANDLE hService);
