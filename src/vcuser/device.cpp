// The kernel capture device: opening and closing it, and the thin wrappers that send
// one configuration or control request each and wait for it to complete.
#include <cstring>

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

// A request in flight: its overlapped block and the output the kernel writes on completion.
// It lives in the global heap rather than on the sender's stack, since a request that not
// even a cancellation ends may still complete after its sender has given up.
typedef struct tagVC_REQUEST {
    OVERLAPPED ov;
    BYTE bOutput[sizeof(VIDEOHDR)];
} VC_REQUEST;

// Waits up to dwWaitMs for a request to end; answers whether it has, and how.
static BOOL VC_RequestDone(VC_DEVICE* pDevice, VC_REQUEST* pRequest, DWORD dwWaitMs, BOOL* pfSucceeded,
                           DWORD* pcbReturned) {
    WaitForSingleObject(pRequest->ov.hEvent, dwWaitMs);
    *pfSucceeded = GetOverlappedResult(pDevice->hDevice, &pRequest->ov, pcbReturned, FALSE);
    return *pfSucceeded || GetLastError() != ERROR_IO_INCOMPLETE;
}

BOOL VC_DeviceRequest(VC_DEVICE* pDevice, DWORD dwCode, LPVOID pIn, DWORD cbIn, LPVOID pOut, DWORD cbOut,
                      DWORD dwWaitMs) {
    DWORD cbReturned = 0;
    DWORD dwError = ERROR_SUCCESS;
    BOOL fSucceeded;

    if (cbOut > sizeof(((VC_REQUEST*)NULL)->bOutput) || (cbOut != 0 && pOut == NULL)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HGLOBAL hMem = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, sizeof(VC_REQUEST));
    if (hMem == NULL) return FALSE;
    VC_REQUEST* pRequest = (VC_REQUEST*)GlobalLock(hMem);
    pRequest->ov.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (pRequest->ov.hEvent == NULL) {
        dwError = GetLastError();
        GlobalUnlock(hMem);
        GlobalFree(hMem);
        SetLastError(dwError);
        return FALSE;
    }

    fSucceeded = DeviceIoControl(pDevice->hDevice, dwCode, pIn, cbIn, cbOut != 0 ? pRequest->bOutput : NULL, cbOut,
                                 &cbReturned, &pRequest->ov);
    BOOL fEnded = fSucceeded || GetLastError() != ERROR_IO_PENDING;
    if (!fEnded) fEnded = VC_RequestDone(pDevice, pRequest, dwWaitMs, &fSucceeded, &cbReturned);
    if (!fEnded) {
        CancelIo(pDevice->hDevice);
        fEnded = VC_RequestDone(pDevice, pRequest, VC_END_WAIT_MS, &fSucceeded, &cbReturned);
    }
    if (!fSucceeded) dwError = GetLastError();
    // The request holds its own reference to the event: closing it here is safe either way.
    CloseHandle(pRequest->ov.hEvent);
    if (!fEnded) {
        // The kernel keeps the request even though it was cancelled: its block stays
        // where the completion writes, for good, and the caller hears of a failure.
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    if (fSucceeded && cbReturned != 0) memcpy(pOut, pRequest->bOutput, cbReturned <= cbOut ? cbReturned : cbOut);
    GlobalUnlock(hMem);
    GlobalFree(hMem);
    SetLastError(dwError);
    return fSucceeded;
}

static BOOL SendRequest(VC_DEVICE* pDevice, DWORD dwCode, LPVOID pIn, DWORD cbIn, LPVOID pOut, DWORD cbOut) {
    return VC_DeviceRequest(pDevice, dwCode, pIn, cbIn, pOut, cbOut, VC_REQUEST_WAIT_MS);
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

// The length is 1012 bytes (the record less one rectangle) plus 16 for each rectangle in
// use: 1028, the whole record, for the one rectangle its sender fills. A count of 0 sends
// nothing.
BOOL VC_SetOverlayRect(VC_DEVICE* pDevice, OVERLAY_REGION* pRegion) {
    if (pRegion->dwCount == 0) return FALSE;
    return SendRequest(pDevice, IOCTL_VC_SET_OVERLAY_RECT, pRegion,
                       (DWORD)(sizeof(OVERLAY_REGION) - sizeof(RECT) + sizeof(RECT) * pRegion->dwCount), NULL, 0);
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
