// Single-frame capture, on the calling thread, with requests that wait for completion.
// It borrows the kernel's stream, initialising one around the frame when none exists.
#include "vcuser/vcuser.h"

// The frame interval of the stream made for one frame, in microseconds.
#define VC_FRAME_INTERVAL 30

// Every step is waited for, boundedly (VC_DeviceRequest): a kernel that never ends one
// fails the frame instead of holding the application.
static BOOL VC_FrameRequest(VC_DEVICE* pDevice, DWORD dwCode, LPVOID pBuffer, DWORD cbBuffer) {
    return VC_DeviceRequest(pDevice, dwCode, pBuffer, cbBuffer, pBuffer, cbBuffer, VC_REQUEST_WAIT_MS);
}

// The capture itself waits for the next frame: one frame interval of the stream it runs
// in more than the other steps.
static BOOL VC_FrameCapture(VC_DEVICE* pDevice, DWORD dwCode, LPVOID pBuffer, DWORD cbBuffer, DWORD dwInterval) {
    return VC_DeviceRequest(pDevice, dwCode, pBuffer, cbBuffer, pBuffer, cbBuffer,
                            VC_REQUEST_WAIT_MS + dwInterval / 1000);
}

BOOL VC_Frame(VC_DEVICE* pDevice, LPVIDEOHDR pHeader) {
    DWORD dwInterval = VC_FRAME_INTERVAL;
    BOOL fResult = FALSE;

    // A running stream is refused and left alone: the frame's stop would halt the kernel
    // under the worker, with its captures still pending.
    if (VC_StreamRunning(pDevice)) return FALSE;

    // Whether a stream exists is asked anew at each step.
    if (pDevice->hThread == NULL &&
        !VC_DeviceRequest(pDevice, IOCTL_VC_STREAM_INIT, &dwInterval, sizeof(dwInterval), NULL, 0, VC_REQUEST_WAIT_MS))
        return FALSE;
    // A stream of the application's runs at its own interval.
    if (pDevice->hThread != NULL) dwInterval = pDevice->dwFrameInterval;

    if (!VC_FrameRequest(pDevice, IOCTL_VC_STREAM_START, NULL, 0)) {
        if (pDevice->hThread == NULL) VC_FrameRequest(pDevice, IOCTL_VC_STREAM_FINI, NULL, 0);
        return FALSE;
    }

    if (VC_FrameCapture(pDevice, IOCTL_VC_ADD_BUFFER, pHeader, sizeof(VIDEOHDR), dwInterval)) {
        fResult = TRUE;
    } else if (VC_FrameCapture(pDevice, IOCTL_VC_CAP_TO_SYSBUF, NULL, 0, dwInterval)) {
        // The kernel cannot capture into the client's buffer: copy the frame from its
        // system buffer instead.
        pHeader->dwReserved[0] = 0;
        pHeader->dwReserved[1] = pHeader->dwBufferLength;
        if (VC_FrameRequest(pDevice, IOCTL_VC_PARTIAL_CAPTURE, pHeader, sizeof(VIDEOHDR))) fResult = TRUE;
        VC_FrameRequest(pDevice, IOCTL_VC_RELEASE_SYSBUF, NULL, 0);
    }

    VC_FrameRequest(pDevice, IOCTL_VC_STREAM_STOP, NULL, 0);
    if (pDevice->hThread == NULL) VC_FrameRequest(pDevice, IOCTL_VC_STREAM_FINI, NULL, 0);

    if (fResult) pHeader->dwFlags |= VHDR_DONE;
    return fResult;
}
