// Service control manager. Services are kept in the registry under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name>.
#pragma once
#include "wintypes.h"
#include "winerror.h"

// This is a char16_t literal (u"..."), so it can be passed directly as the LPCWSTR database name.
#define SERVICES_ACTIVE_DATABASEW u"ServicesActive"
// Within a dependency list, an entry that begins with this '+' character names a load-order group
// rather than a single service.
#define SC_GROUP_IDENTIFIERW u'+'  // a dependency on a load-order group

#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_LOCK 0x0008u
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010u
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020u
// Worked value: 0xF0000 | 0x3F = 0xF003F.
#define SC_MANAGER_ALL_ACCESS                                                                         \
    (STANDARD_RIGHTS_REQUIRED | SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE |                      \
     SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_LOCK | SC_MANAGER_QUERY_LOCK_STATUS |                  \
     SC_MANAGER_MODIFY_BOOT_CONFIG)

#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_PAUSE_CONTINUE 0x0040u
#define SERVICE_INTERROGATE 0x0080u
#define SERVICE_USER_DEFINED_CONTROL 0x0100u
// Worked value: 0xF0000 | 0x1FF = 0xF01FF.
#define SERVICE_ALL_ACCESS                                                                              \
    (STANDARD_RIGHTS_REQUIRED | SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS |   \
     SERVICE_ENUMERATE_DEPENDENTS | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |             \
     SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL)

// The type values are bits. SERVICE_INTERACTIVE_PROCESS is ORed onto one of the two process types;
// for example, 0x10 | 0x100 = 0x110.
#define SERVICE_KERNEL_DRIVER 0x00000001u
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002u
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u
#define SERVICE_INTERACTIVE_PROCESS 0x00000100u

// Start types run as plain values from 0 to 4, not bits, and are compared for equality.
#define SERVICE_BOOT_START 0x00000000u
#define SERVICE_SYSTEM_START 0x00000001u
#define SERVICE_AUTO_START 0x00000002u
#define SERVICE_DEMAND_START 0x00000003u
#define SERVICE_DISABLED 0x00000004u

// Error-control levels also run as plain values, from 0 to 3.
#define SERVICE_ERROR_IGNORE 0x00000000u
#define SERVICE_ERROR_NORMAL 0x00000001u
#define SERVICE_ERROR_SEVERE 0x00000002u
#define SERVICE_ERROR_CRITICAL 0x00000003u

// When passed to ChangeServiceConfigW for a DWORD parameter, this value leaves that setting as it
// stands. String parameters are left unchanged with a null pointer instead.
#define SERVICE_NO_CHANGE 0xffffffffu

// Control codes and the state values below both start at 1, so the same number means different
// things in dwControl and dwCurrentState; the two must not be mixed.
#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_PAUSE 0x00000002u
#define SERVICE_CONTROL_CONTINUE 0x00000003u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u

#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u

// Accept values are bits for dwControlsAccepted, tested with &.
#define SERVICE_ACCEPT_STOP 0x00000001u

// The record is seven DWORDs, 7 × 4 = 28 bytes, with no pointer-sized members. dwCheckPoint and
// dwWaitHint report progress while a start or stop is pending.
typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;

// The manager handle must be opened first, since CreateServiceW, OpenServiceW and
// LockServiceDatabase all take it. Both manager and service handles are released with
// CloseServiceHandle.
PLATFORM_API SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
PLATFORM_API SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                                      DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                      DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                      LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                      LPCWSTR lpPassword);
PLATFORM_API SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
PLATFORM_API BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors);
PLATFORM_API BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
PLATFORM_API BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
PLATFORM_API BOOL ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                                       DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                                       LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                                       LPCWSTR lpPassword, LPCWSTR lpDisplayName);
PLATFORM_API BOOL DeleteService(SC_HANDLE hService);
// The SC_LOCK returned here is released with UnlockServiceDatabase, not with CloseServiceHandle.
PLATFORM_API SC_LOCK LockServiceDatabase(SC_HANDLE hSCManager);
PLATFORM_API BOOL UnlockServiceDatabase(SC_LOCK ScLock);
PLATFORM_API BOOL CloseServiceHandle(SC_HANDLE hSCObject);
