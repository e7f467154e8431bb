// Kernel driver service management.
#include "service/service.h"

#define SERVICE_PATH_CHARS 260
#define LOCK_RETRY_MS 100

// DrvLockServiceDatabase reads this at each retry. With 30000 the lock is tried 301 times, at 0,
// 100, ... 30000 ms, before it gives up.
DWORD dwServiceLockWait = 30000;
// VC_InstallDriver clears this at its start. InstallFailed fills it only while step is INSTALL_OK,
// so after a failure it holds the first failing step.
INSTALL_FAILURE gInstallFailure = {INSTALL_OK, 0};

// Keeps the failing step and the error its call answered (the first failure counts).
static void InstallFailed(INSTALL_STEP step, DWORD dwError) {
    if (gInstallFailure.step != INSTALL_OK) return;
    gInstallFailure.step = step;
    gInstallFailure.dwError = dwError;
}

static const WCHAR gszImagePathStart[] = TEXT("\\SystemRoot\\SYSTEM32\\DRIVERS\\");
static const WCHAR gszImagePathEnd[] = TEXT(".SYS");
static const WCHAR gszLoadOrderGroup[] = TEXT("Base");
static const WCHAR gszNoDependencies[2] = {0, 0};  // an empty list: its two terminating zeros

// Takes the service database lock, trying every 100 ms for at most dwServiceLockWait
// milliseconds. Answers null when it is still held then, or refused for another reason.
static SC_LOCK DrvLockServiceDatabase(SC_HANDLE hSCManager) {
    DWORD dwWaited = 0;
    for (;;) {
        SC_LOCK hLock = LockServiceDatabase(hSCManager);
        if (hLock != NULL) return hLock;
        // Any refusal other than a held lock ends the loop at once. On timeout the last error is
        // still ERROR_SERVICE_DATABASE_LOCKED, which callers record as the lock step's error.
        if (GetLastError() != ERROR_SERVICE_DATABASE_LOCKED || dwWaited >= dwServiceLockWait) return NULL;
        Sleep(LOCK_RETRY_MS);
        dwWaited += LOCK_RETRY_MS;
    }
}

// Opens with full access on the profile's manager handle. Callers read GetLastError on null, for
// example ERROR_SERVICE_DOES_NOT_EXIST.
SC_HANDLE DrvOpenService(PROFILE_INFO* pProfile) {
    return OpenServiceW(pProfile->hSCManager, pProfile->pszServiceName, SERVICE_ALL_ACCESS);
}

void DrvCloseService(PROFILE_INFO* pProfile, SC_HANDLE hService) {
    (void)pProfile;
    CloseServiceHandle(hService);
}

// Stores the name in the profile first, so every later DrvOpenService uses it. Opens the manager
// only when the profile has none and leaves it there. Answers TRUE only when the service exists,
// or was created under fCreate, and is a kernel driver. Every service handle opened here is closed
// before return.
BOOL DrvCreateServicesNode(LPCWSTR pszServiceName, PROFILE_INFO* pProfile, BOOL fCreate) {
    pProfile->pszServiceName = pszServiceName;
    if (pProfile->hSCManager == NULL) {
        pProfile->hSCManager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
        if (pProfile->hSCManager == NULL) {
            InstallFailed(INSTALL_OPEN_MANAGER, GetLastError());
            return FALSE;
        }
    }

    SC_HANDLE hService = DrvOpenService(pProfile);
    // An open failure other than a missing service is recorded, and the creation block below is
    // skipped because its error differs.
    if (hService == NULL && GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) InstallFailed(INSTALL_OPEN, GetLastError());
    if (hService == NULL && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST && fCreate) {
        WCHAR szImagePath[SERVICE_PATH_CHARS];
        // The three lengths must leave room for the terminator. The prefix is 29 characters and
        // the suffix 4, so a name of at most 226 characters fits. A longer name creates nothing
        // and records no step.
        if (lstrlenW(gszImagePathStart) + lstrlenW(pszServiceName) + lstrlenW(gszImagePathEnd) < SERVICE_PATH_CHARS) {
            lstrcpyW(szImagePath, gszImagePathStart);
            lstrcatW(szImagePath, pszServiceName);
            lstrcatW(szImagePath, gszImagePathEnd);
            // Creation runs under the database lock, which is released whether creation succeeds
            // or not.
            SC_LOCK hLock = DrvLockServiceDatabase(pProfile->hSCManager);
            if (hLock != NULL) {
                // Creates a demand-start kernel driver in the Base load order group, with the
                // built image path and an empty dependency list. DrvLoadKernelDriver later
                // switches it to auto-start.
                hService = CreateServiceW(pProfile->hSCManager, pszServiceName, NULL, SERVICE_ALL_ACCESS,
                                          SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                          szImagePath, gszLoadOrderGroup, NULL, gszNoDependencies, NULL, NULL);
                // Another installer created it while this one waited for the lock.
                if (hService == NULL && GetLastError() == ERROR_SERVICE_EXISTS) hService = DrvOpenService(pProfile);
                if (hService == NULL) InstallFailed(INSTALL_CREATE, GetLastError());
                UnlockServiceDatabase(hLock);
            } else {
                InstallFailed(INSTALL_LOCK, GetLastError());
            }
        }
    }
    if (hService == NULL) return FALSE;

    SERVICE_STATUS status;
    // A service under this name that is not a kernel driver fails here. The profile's manager
    // handle is closed as well.
    if (!QueryServiceStatus(hService, &status) || status.dwServiceType != SERVICE_KERNEL_DRIVER) {
        InstallFailed(INSTALL_QUERY, status.dwServiceType != SERVICE_KERNEL_DRIVER ? 0 : GetLastError());
        DrvCloseServiceManager(pProfile);
        DrvCloseService(pProfile, hService);
        return FALSE;
    }
    DrvCloseService(pProfile, hService);
    return TRUE;
}

BOOL DrvIsDriverLoaded(PROFILE_INFO* pProfile) {
    SC_HANDLE hService = DrvOpenService(pProfile);
    if (hService == NULL) return FALSE;
    SERVICE_STATUS status;
    const BOOL fQueried = QueryServiceStatus(hService, &status);
    DrvCloseService(pProfile, hService);
    // TRUE only when the query succeeded and shows a kernel driver in the running state. The
    // status is a local copy, so it can be read after the handle is closed.
    return fQueried && status.dwServiceType == SERVICE_KERNEL_DRIVER && status.dwCurrentState == SERVICE_RUNNING;
}

BOOL DrvLoadKernelDriver(PROFILE_INFO* pProfile) {
    SC_HANDLE hService = DrvOpenService(pProfile);
    if (hService == NULL) {
        InstallFailed(INSTALL_OPEN, GetLastError());
        return FALSE;
    }
    // Auto-start is set only after a successful start, so a driver that fails to start stays
    // demand start. The answer is FALSE if either step fails.
    BOOL fResult = StartServiceW(hService, 0, NULL);
    if (!fResult) InstallFailed(INSTALL_START, GetLastError());
    if (fResult) {
        fResult = ChangeServiceConfigW(hService, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, NULL, NULL,
                                       NULL, NULL, NULL, NULL, NULL);
        if (!fResult) InstallFailed(INSTALL_AUTO_START, GetLastError());
    }
    DrvCloseService(pProfile, hService);
    return fResult;
}

// Does not wait for the stopped state: the platform's drivers stop within the call.
BOOL DrvUnloadKernelDriver(PROFILE_INFO* pProfile) {
    SC_HANDLE hService = DrvOpenService(pProfile);
    // A service that does not exist counts as unloaded. Any other open failure answers FALSE.
    if (hService == NULL) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? TRUE : FALSE;
    BOOL fResult = ChangeServiceConfigW(hService, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, NULL,
                                        NULL, NULL, NULL, NULL, NULL, NULL);
    // DrvIsDriverLoaded opens a second handle to check the state. Only a running driver is sent
    // the stop, so an already stopped one answers TRUE.
    if (fResult && DrvIsDriverLoaded(pProfile)) {
        SERVICE_STATUS status;
        fResult = ControlService(hService, SERVICE_CONTROL_STOP, &status);
    }
    DrvCloseService(pProfile, hService);
    return fResult;
}

BOOL DrvDeleteServicesNode(PROFILE_INFO* pProfile) {
    // The settings go first, even if the service cannot be deleted.
    HKEY hKey = DrvOpenRegKey(pProfile->pszServiceName);
    if (hKey != NULL) {
        // Removes the Parameters subkey under the key DrvOpenRegKey gives for the service name.
        // The result of the delete is not checked.
        RegDeleteKeyW(hKey, TEXT("Parameters"));
        RegFlushKey(hKey);
        RegCloseKey(hKey);
    }

    SC_HANDLE hService = DrvOpenService(pProfile);
    if (hService == NULL) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? TRUE : FALSE;
    BOOL fResult = FALSE;
    // A lock not taken within dwServiceLockWait leaves the service in place and answers FALSE.
    SC_LOCK hLock = DrvLockServiceDatabase(pProfile->hSCManager);
    if (hLock != NULL) {
        fResult = DeleteService(hService);
        UnlockServiceDatabase(hLock);
    }
    DrvCloseService(pProfile, hService);
    return fResult;
}

BOOL DrvRemoveDriver(PROFILE_INFO* pProfile) {
    // Unloading is tried only for a running driver. A failed stop leaves both the service and its
    // settings untouched.
    if (DrvIsDriverLoaded(pProfile) && !DrvUnloadKernelDriver(pProfile)) return FALSE;
    return DrvDeleteServicesNode(pProfile) ? TRUE : FALSE;
}

LRESULT VC_InstallDriver(PROFILE_INFO* pProfile, VC_INSTALL_CALLBACK pfnCallback, LPVOID pContext) {
    gInstallFailure.step = INSTALL_OK;
    gInstallFailure.dwError = 0;
    if (pProfile == NULL) return 0;
    if (!DrvCreateServicesNode(pProfile->pszServiceName, pProfile, TRUE)) return 0;
    // Its result is not checked, so a failed stop does not end the installation.
    DrvUnloadKernelDriver(pProfile);  // demand start and stopped, whatever it was
    // A callback answering 0 records INSTALL_SETTINGS with error 0, and the driver is never
    // started.
    if (pfnCallback != NULL && pfnCallback(pContext) == 0) {
        InstallFailed(INSTALL_SETTINGS, 0);
        return 0;
    }
    // 1 only when both the start and the switch to auto-start succeeded.
    return DrvLoadKernelDriver(pProfile) ? 1 : 0;
}

LRESULT VC_RemoveDriver(PROFILE_INFO* pProfile) {
    if (pProfile == NULL) return 0;
    return DrvRemoveDriver(pProfile);
}

LRESULT VC_ConfigAccess(PROFILE_INFO* pProfile) {
    if (pProfile == NULL) return 0;
    // Passes FALSE, so a missing service is never created. The answer reflects only whether the
    // manager handle is open.
    DrvCreateServicesNode(pProfile->pszServiceName, pProfile, FALSE);
    return pProfile->hSCManager != NULL ? 1 : 0;
}
