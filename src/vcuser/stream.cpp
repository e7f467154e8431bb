// Stream messages and stream control: channel 4 runs the stream through its worker
// thread; channels 1 and 2 only switch capture or overlay.
#include "vcuser/vcuser.h"

static_assert(sizeof(MMTIME) == 12, "the position record is 12 bytes");

// The client's stream callback calls back into the driver on the worker thread.
BOOL VC_OnWorkerThread(VC_DEVICE* pDevice) {
    return pDevice->dwThreadId != 0 && GetCurrentThreadId() == pDevice->dwThreadId;
}

// A stream is initialised. Asked on the worker thread itself, the answer is yes even
// before the thread's creator has stored its handle.
static BOOL VC_StreamExists(VC_DEVICE* pDevice) { return VC_OnWorkerThread(pDevice) || pDevice->hThread != NULL; }

// Hands one command to the worker and answers its result. On the worker thread the
// command runs at once, with a result of its own so that it cannot overwrite the result
// of a handed-over command that is still running below it.
static DWORD VC_HandOff(VC_DEVICE* pDevice, DWORD dwCommand, DWORD_PTR dwArg) {
    DWORD dwResult = 0;

    if (VC_OnWorkerThread(pDevice)) {
        VC_ProcessFunction(pDevice, dwCommand, dwArg, &dwResult);
        return dwResult;
    }
    if (pDevice->hThread == NULL) return 0;
    pDevice->dwCommandArg = dwArg;
    pDevice->dwCommand = dwCommand;
    SetEvent(pDevice->hCommandEvent);
    WaitForSingleObject(pDevice->hReplyEvent, INFINITE);
    return pDevice->dwCommandResult;
}

BOOL VC_StreamInit(VC_DEVICE* pDevice, STREAM_CALLBACK* pCallback, DWORD dwMicroSecPerFrame) {
    pDevice->pCallback = pCallback;
    pDevice->dwCommandArg = dwMicroSecPerFrame;
    pDevice->dwFrameInterval = dwMicroSecPerFrame;
    pDevice->hThread = CreateThread(NULL, 0, VC_ThreadInit, pDevice, 0, &pDevice->dwThreadId);
    if (pDevice->hThread == NULL) {
        pDevice->dwThreadId = 0;
        return FALSE;
    }
    WaitForSingleObject(pDevice->hReplyEvent, INFINITE);
    if (pDevice->dwCommandResult == 1) return TRUE;

    // The kernel refused the stream; the worker ends by itself.
    WaitForSingleObject(pDevice->hThread, INFINITE);
    CloseHandle(pDevice->hThread);
    pDevice->hThread = NULL;
    pDevice->dwThreadId = 0;
    return FALSE;
}

// Hands the finalisation to the worker. It ends, or, when the kernel refused to end its
// stream and fForce is not set, it replies and stays: the driver keeps its stream as long
// as the kernel keeps its own, so that the two never part and the finalisation can be
// sent again (a new initialisation meanwhile is refused as a second one).
static BOOL VC_Finalise(VC_DEVICE* pDevice, BOOL fForce) {
    HANDLE hWait[2];

    // Not from the client's callback: the worker would wait for itself.
    if (VC_OnWorkerThread(pDevice)) return FALSE;
    if (pDevice->hThread == NULL) return FALSE;
    pDevice->dwCommandArg = fForce;
    pDevice->dwCommand = VC_CMD_FINI;
    SetEvent(pDevice->hCommandEvent);
    hWait[0] = pDevice->hThread;
    hWait[1] = pDevice->hReplyEvent;
    if (WaitForMultipleObjects(2, hWait, FALSE, INFINITE) != WAIT_OBJECT_0) return FALSE;
    CloseHandle(pDevice->hThread);
    pDevice->hThread = NULL;
    pDevice->dwThreadId = 0;
    return TRUE;
}

BOOL VC_StreamFini(VC_DEVICE* pDevice) { return VC_Finalise(pDevice, FALSE); }

void VC_StreamEnd(VC_DEVICE* pDevice) { VC_Finalise(pDevice, TRUE); }

BOOL VC_StreamRunning(VC_DEVICE* pDevice) { return VC_HandOff(pDevice, VC_CMD_RUNNING, 0) ? TRUE : FALSE; }

BOOL VC_StreamStart(VC_DEVICE* pDevice) { return VC_HandOff(pDevice, VC_CMD_START, 0) ? TRUE : FALSE; }

BOOL VC_StreamStop(VC_DEVICE* pDevice) { return VC_HandOff(pDevice, VC_CMD_STOP, 0) ? TRUE : FALSE; }

BOOL VC_StreamReset(VC_DEVICE* pDevice) { return VC_HandOff(pDevice, VC_CMD_RESET, 0) ? TRUE : FALSE; }

DWORD VC_GetStreamError(VC_DEVICE* pDevice) { return VC_HandOff(pDevice, VC_CMD_GETERROR, 0); }

DWORD VC_StreamAddBuffer(VC_DEVICE* pDevice, LPVIDEOHDR pHeader) {
    return VC_HandOff(pDevice, VC_CMD_ADDBUFFER, (DWORD_PTR)pHeader);
}

BOOL VC_GetStreamPos(VC_DEVICE* pDevice, LPMMTIME pTime) {
    DWORD dwPosition = 0;

    if (!VC_StreamExists(pDevice)) return FALSE;
    if (!VC_DeviceRequest(pDevice, IOCTL_VC_GET_POSITION, NULL, 0, &dwPosition, sizeof(dwPosition),
                          VC_REQUEST_WAIT_MS))
        return FALSE;
    pTime->wType = TIME_MS;
    pTime->u.ms = dwPosition;
    return TRUE;
}

// Channels 1 and 2: initialisation and finalisation switch capture or overlay; the
// kernel's answer is not passed on.
static DWORD VideoStreamSwitch(VC_DEVICE* pDevice, DWORD_PTR dwChannel, UINT uMsg) {
    BOOL fOn;

    if (uMsg != DVM_STREAM_INIT && uMsg != DVM_STREAM_FINI) return DV_ERR_NOTSUPPORTED;
    fOn = uMsg == DVM_STREAM_INIT;
    if (dwChannel == CHANNEL_EXTERNALIN)
        VC_Capture(pDevice, fOn);
    else
        VC_Overlay(pDevice, fOn);
    return DV_ERR_OK;
}

static DWORD VideoStreamInit(VC_DEVICE* pDevice, LPVIDEO_STREAM_INIT_PARMS pParms) {
    STREAM_CALLBACK* pCallback;

    if (pParms == NULL) return DV_ERR_PARAM1;
    // One stream at a time: a second one would take over the first one's fields.
    if (VC_StreamExists(pDevice)) return DV_ERR_ALLOCATED;

    pCallback = &pBoardInfo->StreamCallback;
    pCallback->dwCallback = pParms->dwCallback;
    pCallback->dwFlags = pParms->dwFlags;
    pCallback->hDriver = pParms->hVideo;
    pCallback->dwCallbackInst = pParms->dwCallbackInst;
    return VC_StreamInit(pDevice, pCallback, pParms->dwMicroSecPerFrame) ? DV_ERR_OK : DV_ERR_NONSPECIFIC;
}

// Without a stream the header is not looked at. A header the kernel would refuse (no
// data, or length 0) is refused here: in the stream it would send the stream into the
// system-buffer fallback for good. So is a header the stream holds already: linked into
// the queue twice, it would make the queue a loop.
static DWORD VideoStreamAddBuffer(VC_DEVICE* pDevice, LPVIDEOHDR pHeader) {
    if (!VC_StreamExists(pDevice)) return DV_ERR_NONSPECIFIC;
    if (pHeader == NULL || pHeader->lpData == NULL || pHeader->dwBufferLength == 0) return DV_ERR_PARAM1;
    switch (VC_StreamAddBuffer(pDevice, pHeader)) {
        case 1:
            return DV_ERR_OK;
        case VC_ADD_REFUSED:
            return DV_ERR_PARAM1;
        default:
            return DV_ERR_NONSPECIFIC;
    }
}

// Either pointer may be null.
static DWORD VideoStreamError(VC_DEVICE* pDevice, LPDWORD pdwError, LPDWORD pdwSkipped) {
    DWORD dwSkipped = VC_GetStreamError(pDevice);
    if (pdwError != NULL) *pdwError = dwSkipped != 0 ? DV_ERR_NO_BUFFERS : DV_ERR_OK;
    if (pdwSkipped != NULL) *pdwSkipped = dwSkipped;
    return DV_ERR_OK;
}

DWORD VideoStreamMessage(DWORD_PTR dwChannel, UINT uMsg, LPARAM lParam1, LPARAM lParam2) {
    VC_DEVICE* pDevice;

    // Stream messages come only for an open channel, which holds the board.
    if (pBoardInfo == NULL) return DV_ERR_NONSPECIFIC;
    pDevice = pBoardInfo->pDevice;

    if (dwChannel == CHANNEL_EXTERNALIN || dwChannel == CHANNEL_EXTERNALOUT)
        return VideoStreamSwitch(pDevice, dwChannel, uMsg);

    switch (uMsg) {
        case DVM_STREAM_ADDBUFFER:
            return VideoStreamAddBuffer(pDevice, (LPVIDEOHDR)lParam1);
        case DVM_STREAM_FINI:
            return VC_StreamFini(pDevice) ? DV_ERR_OK : DV_ERR_NONSPECIFIC;
        case DVM_STREAM_GETERROR:
            return VideoStreamError(pDevice, (LPDWORD)lParam1, (LPDWORD)lParam2);
        case DVM_STREAM_GETPOSITION:
            if (lParam2 != (LPARAM)sizeof(MMTIME)) return DV_ERR_NOTSUPPORTED;
            // Without a stream the record is not looked at.
            if (!VC_StreamExists(pDevice)) return DV_ERR_NONSPECIFIC;
            if (lParam1 == 0) return DV_ERR_PARAM1;
            return VC_GetStreamPos(pDevice, (LPMMTIME)lParam1) ? DV_ERR_OK : DV_ERR_NONSPECIFIC;
        case DVM_STREAM_INIT:
            return VideoStreamInit(pDevice, (LPVIDEO_STREAM_INIT_PARMS)lParam1);
        case DVM_STREAM_RESET:
            return VC_StreamReset(pDevice) ? DV_ERR_OK : DV_ERR_NONSPECIFIC;
        case DVM_STREAM_START:
            return VC_StreamStart(pDevice) ? DV_ERR_OK : DV_ERR_NONSPECIFIC;
        case DVM_STREAM_STOP:
            return VC_StreamStop(pDevice) ? DV_ERR_OK : DV_ERR_NONSPECIFIC;
        default:  // prepare and unprepare header, and the rest of the range
            return DV_ERR_NOTSUPPORTED;
    }
}
