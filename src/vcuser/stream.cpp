// Stream messages and stream control: channel 4 runs the stream through its worker
// thread; channels 1 and 2 only switch capture or overlay.
#include "driver/driver.h"
#include "vcuser/vcuser.h"

static_assert(sizeof(MMTIME) == 12, "the position record is 12 bytes");

// The client's stream callback calls back into the driver on the worker thread.
static BOOL VC_OnWorkerThread(VC_DEVICE* pDevice) {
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

BOOL VC_StreamFini(VC_DEVICE* pDevice) {
    // Not from the client's callback: the worker would wait for itself.
    if (VC_OnWorkerThread(pDevice)) return FALSE;
    if (pDevice->hThread == NULL) return FALSE;
    pDevice->dwCommand = VC_CMD_FINI;
    SetEvent(pDevice->hCommandEvent);
    WaitForSingleObject(pDevice->hThread, INFINITE);
    CloseHandle(pDevice->hThread);
    pDevice->hThread = NULL;
    pDevice->dwThreadId = 0;
    return TRUE;
}

BOOL VC_StreamStart(VC_DEVICE* pDevice) { return VC_HandOff(pDevice, VC_CMD_START, 0) ? TRUE : FALSE; }

BOOL VC_StreamStop(VC_DEVICE* pDevice) { return VC_HandOff(pDevice, VC_CMD_STOP, 0) ? TRUE : FALSE; }

BOOL VC_StreamReset(VC_DEVICE* pDevice) { return VC_HandOff(pDevice, VC_CMD_RESET, 0) ? TRUE : FALSE; }

DWORD VC_GetStreamError(VC_DEVICE* pDevice) { return VC_HandOff(pDevice, VC_CMD_GETERROR, 0); }

BOOL VC_StreamAddBuffer(VC_DEVICE* pDevice, LPVIDEOHDR pHeader) {
    return VC_HandOff(pDevice, VC_CMD_ADDBUFFER, (DWORD_PTR)pHeader) ? TRUE : FALSE;
}

BOOL VC_GetStreamPos(VC_DEVICE* pDevice, LPMMTIME pTime) {
    DWORD dwPosition = 0;
    DWORD cbReturned;

    if (!VC_StreamExists(pDevice)) return FALSE;
    if (!DeviceIoControl(pDevice->hDevice, IOCTL_VC_GET_POSITION, NULL, 0, &dwPosition, sizeof(dwPosition),
                         &cbReturned, NULL))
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
            if (lParam1 == 0) return DV_ERR_PARAM1;
            return VC_StreamAddBuffer(pDevice, (LPVIDEOHDR)lParam1) ? DV_ERR_OK : DV_ERR_NONSPECIFIC;
        case DVM_STREAM_FINI:
            return VC_StreamFini(pDevice) ? DV_ERR_OK : DV_ERR_NONSPECIFIC;
        case DVM_STREAM_GETERROR:
            return VideoStreamError(pDevice, (LPDWORD)lParam1, (LPDWORD)lParam2);
        case DVM_STREAM_GETPOSITION:
            if (lParam2 != (LPARAM)sizeof(MMTIME)) return DV_ERR_NOTSUPPORTED;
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
