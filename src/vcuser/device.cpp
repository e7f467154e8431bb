// The kernel capture device: opening and closing it, and the thin wrappers that send
// one configuration or control request each and wait for it to complete.
#include "display/display.h"
#include "vcuser/vcuser.h"

// "DeviceName" is read into 44 bytes: at most 21 characters and the terminator.
#define DEVICE_NAME_CHARS 22
#define DEVICE_PATH_CHARS 64

static const WCHAR gszDeviceNameValue[] = TEXT("DeviceName");

// Reads the device name of a service from its hardware parameters. A name that is
// missing, not a string, too long for the buffer or empty is unusable; so is one that
// fills the whole buffer without its terminator.
static BOOL ReadDeviceName(LPCWSTR pszServiceName, LPWSTR pszName) {
    PROFILE_INFO* pProfile = VC_OpenProfileAccess(pszServiceName);
    if (pProfile == NULL) return FALSE;
    const BOOL fRead = VC_ReadProfileString(pProfile, gszDeviceNameValue, pszName, DEVICE_NAME_CHARS * sizeof(WCHAR));
    VC_CloseProfileAccess(pProfile);
    if (!fRead) return FALSE;
    if (pszName[DEVICE_NAME_CHARS - 1] != 0) return FALSE;
    if (pszName[0] == 0) return FALSE;
    return TRUE;
}

static void FreeDeviceObject(VC_DEVICE* pDevice) {
    HGLOBAL hMem = GlobalHandle(pDevice);
    GlobalUnlock(hMem);
    GlobalFree(hMem);
}

VC_DEVICE* VC_OpenDevice(LPCWSTR pszServiceName, DWORD dwIndex) {
    WCHAR szName[DEVICE_NAME_CHARS];
    WCHAR szPath[DEVICE_PATH_CHARS];

    if (pszServiceName != NULL) {
        // A service has one device only.
        if (dwIndex != 0) return NULL;
        if (!ReadDeviceName(pszServiceName, szName)) return NULL;
    } else {
        wsprintfW(szName, TEXT("%s%d"), TEXT("VidCap"), dwIndex);
    }
    wsprintfW(szPath, TEXT("\\\\.\\%s"), szName);

    HGLOBAL hMem = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, sizeof(VC_DEVICE));
    if (hMem == NULL) return NULL;
    VC_DEVICE* pDevice = (VC_DEVICE*)GlobalLock(hMem);
    if (pDevice == NULL) {
        GlobalFree(hMem);
        return NULL;
    }

    HANDLE hDevice = CreateFileW(szPath, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    if (hDevice == INVALID_HANDLE_VALUE) {
        FreeDeviceObject(pDevice);
        return NULL;
    }

    pDevice->hDevice = hDevice;
    pDevice->hThread = NULL;
    pDevice->dwCommand = VC_CMD_NONE;
    pDevice->hCommandEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    pDevice->hReplyEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (pDevice->hCommandEvent == NULL || pDevice->hReplyEvent == NULL) {
        VC_CloseDevice(pDevice);
        return NULL;
    }
    return pDevice;
}

void VC_CloseDevice(VC_DEVICE* pDevice) {
    if (pDevice == NULL) return;
    // A stream still initialised is ended first, whatever the kernel answers: closing the
    // handle below ends the kernel's stream too. Its worker closes its own events.
    if (pDevice->hThread != NULL) VC_StreamEnd(pDevice);
    if (pDevice->hDevice != NULL) CloseHandle(pDevice->hDevice);
    if (pDevice->hCommandEvent != NULL) CloseHandle(pDevice->hCommandEvent);
    if (pDevice->hReplyEvent != NULL) CloseHandle(pDevice->hReplyEvent);
    FreeDeviceObject(pDevice);
}

// One request, without an overlapped block: the call returns when it has completed.
static BOOL SendRequest(VC_DEVICE* pDevice, DWORD dwCode, LPVOID pIn, DWORD cbIn, LPVOID pOut, DWORD cbOut) {
    DWORD cbReturned = 0;
    return DeviceIoControl(pDevice->hDevice, dwCode, pIn, cbIn, pOut, cbOut, &cbReturned, NULL) ? TRUE : FALSE;
}

// Each settings record carries its own size in its first word; that is the request length.
BOOL VC_ConfigFormat(VC_DEVICE* pDevice, CONFIG_FORMAT* pFormat) {
    return SendRequest(pDevice, IOCTL_VC_CONFIG_FORMAT, pFormat, pFormat->dwSize, NULL, 0);
}

BOOL VC_ConfigSource(VC_DEVICE* pDevice, CONFIG_SOURCE* pSource) {
    return SendRequest(pDevice, IOCTL_VC_CONFIG_SOURCE, pSource, pSource->dwSize, NULL, 0);
}

BOOL VC_ConfigDisplay(VC_DEVICE* pDevice, CONFIG_DISPLAY* pDisplay) {
    return SendRequest(pDevice, IOCTL_VC_CONFIG_DISPLAY, pDisplay, pDisplay->dwSize, NULL, 0);
}

DWORD VC_GetOverlayMode(VC_DEVICE* pDevice) {
    DWORD dwMode = 0;
    if (!SendRequest(pDevice, IOCTL_VC_GET_OVERLAY_MODE, NULL, 0, &dwMode, sizeof(dwMode))) return 0;
    return dwMode;
}

DWORD VC_GetKeyColour(VC_DEVICE* pDevice) {
    DWORD dwColour = 0;
    if (!SendRequest(pDevice, IOCTL_VC_GET_KEY_COLOUR, NULL, 0, &dwColour, sizeof(dwColour))) return 0;
    return dwColour;
}

// The length is 1012 bytes plus 16 for each rectangle in use: 1028, the whole record,
// for the one rectangle its sender fills. A count of 0 sends nothing.
BOOL VC_SetOverlayRect(VC_DEVICE* pDevice, OVERLAY_REGION* pRegion) {
    if (pRegion->dwCount == 0) return FALSE;
    return SendRequest(pDevice, IOCTL_VC_SET_OVERLAY_RECT, pRegion, 16 * pRegion->dwCount + 1012, NULL, 0);
}

BOOL VC_SetOverlayOffset(VC_DEVICE* pDevice, RECT* prcSrc) {
    return SendRequest(pDevice, IOCTL_VC_SET_OVERLAY_OFFSET, prcSrc, sizeof(RECT), NULL, 0);
}

BOOL VC_Overlay(VC_DEVICE* pDevice, BOOL fOn) {
    return SendRequest(pDevice, fOn ? IOCTL_VC_OVERLAY_ON : IOCTL_VC_OVERLAY_OFF, NULL, 0, NULL, 0);
}

BOOL VC_Capture(VC_DEVICE* pDevice, BOOL fOn) {
    return SendRequest(pDevice, fOn ? IOCTL_VC_CAPTURE_ON : IOCTL_VC_CAPTURE_OFF, NULL, 0, NULL, 0);
}

BOOL SCU_SetAllocMem(VC_DEVICE* pDevice, ALLOC_MEM* pAllocMem) {
    return SendRequest(pDevice, IOCTL_VC_SET_ALLOC_MEM, pAllocMem, pAllocMem->dwSize, NULL, 0);
}
