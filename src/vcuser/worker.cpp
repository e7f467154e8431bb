// The stream's worker thread: it owns the buffer queue, keeps up to two capture
// requests in flight in the kernel, returns every filled buffer to the client, and
// carries out the stream commands handed to it.
//
// Everything here runs on the worker thread (the loop, or a stream function that the
// client calls from its callback), so the stream fields of the device object need no
// lock. The kernel writes a header back and then signals the slot's event; whether a
// request has ended is read from its overlapped block, and the header only after that.
#include "vcuser/vcuser.h"

// ---- queue: the client's headers, linked through dwReserved[0] ----

void VC_AddTail(VC_DEVICE* pDevice, LPVIDEOHDR pHeader) {
    pHeader->dwReserved[0] = 0;
    if (pDevice->pQueueHead == NULL)
        pDevice->pQueueHead = pHeader;
    else
        pDevice->pQueueTail->dwReserved[0] = (DWORD_PTR)pHeader;
    pDevice->pQueueTail = pHeader;
}

LPVIDEOHDR VC_RemoveHead(VC_DEVICE* pDevice) {
    LPVIDEOHDR pHeader = pDevice->pQueueHead;
    if (pHeader == NULL) return NULL;
    pDevice->pQueueHead = (LPVIDEOHDR)pHeader->dwReserved[0];
    if (pDevice->pQueueHead == NULL) pDevice->pQueueTail = NULL;
    return pHeader;
}

void VC_ReplaceHead(VC_DEVICE* pDevice, LPVIDEOHDR pHeader) {
    if (pDevice->pQueueHead == NULL) {
        VC_AddTail(pDevice, pHeader);
        return;
    }
    pHeader->dwReserved[0] = (DWORD_PTR)pDevice->pQueueHead;
    pDevice->pQueueHead = pHeader;
}

// ---- callbacks and skipped frames ----

void VC_Callback(STREAM_CALLBACK* pCallback, UINT uMsg, DWORD_PTR dwParam1) {
    if (pCallback == NULL) return;
    DriverCallback(pCallback->dwCallback, HIWORD(pCallback->dwFlags), (HDRVR)pCallback->hDriver, uMsg,
                   pCallback->dwCallbackInst, dwParam1, 0);
}

void VC_SkipCount(VC_DEVICE* pDevice, DWORD dwSkipped) { pDevice->dwSkipCount += dwSkipped; }

// Keeps one skip report outstanding in the kernel. A report that completes at once has
// set its event already; the loop takes it in its turn.
void VC_SendWaitError(VC_DEVICE* pDevice) {
    DWORD cbReturned;

    if (pDevice->fSkipReportPending) return;
    pDevice->ovSkipReport.hEvent = pDevice->hWaitHandles[VC_SKIP_EVENT];
    if (DeviceIoControl(pDevice->hDevice, IOCTL_VC_WAIT_ERROR, NULL, 0, &pDevice->dwReportedSkips,
                        sizeof(pDevice->dwReportedSkips), &cbReturned, &pDevice->ovSkipReport) ||
        GetLastError() == ERROR_IO_PENDING)
        pDevice->fSkipReportPending = 1;
}

// The skip report's event was set: take the count, tell the client, and ask again
// while the stream runs.
void VC_CompleteWaitError(VC_DEVICE* pDevice) {
    DWORD cbReturned;

    pDevice->fSkipReportPending = 0;
    // Reset before looking, so that a completion after the look sets it again.
    ResetEvent(pDevice->hWaitHandles[VC_SKIP_EVENT]);
    if (GetOverlappedResult(pDevice->hDevice, &pDevice->ovSkipReport, &cbReturned, FALSE)) {
        VC_SkipCount(pDevice, pDevice->dwReportedSkips);
        if (pDevice->dwReportedSkips != 0) VC_Callback(pDevice->pCallback, MM_DRVM_ERROR, pDevice->dwSkipCount);
        if (!pDevice->fStopped) VC_SendWaitError(pDevice);
    } else if (GetLastError() == ERROR_IO_INCOMPLETE) {
        pDevice->fSkipReportPending = 1;
    }
    // Otherwise the report was ended without a count (the stream's finalisation); the
    // next start asks again.
}

// ---- capture slots ----

// Whether the request of an overlapped block has ended; *pfSucceeded tells how.
static BOOL VC_RequestEnded(VC_DEVICE* pDevice, OVERLAPPED* pOverlapped, BOOL* pfSucceeded) {
    DWORD cbReturned;
    BOOL fSucceeded = GetOverlappedResult(pDevice->hDevice, pOverlapped, &cbReturned, FALSE);
    if (!fSucceeded && GetLastError() == ERROR_IO_INCOMPLETE) return FALSE;
    if (pfSucceeded != NULL) *pfSucceeded = fSucceeded;
    return TRUE;
}

// Takes the header out of a slot and the slot out of the send order.
static LPVIDEOHDR VC_TakeSlot(VC_DEVICE* pDevice, DWORD dwSlot) {
    LPVIDEOHDR pHeader = pDevice->pSlotBuffer[dwSlot];
    LONG i;

    pDevice->pSlotBuffer[dwSlot] = NULL;
    for (i = 0; i < pDevice->nInFlight; i++) {
        if (pDevice->dwSlotOrder[i] != dwSlot) continue;
        for (; i + 1 < pDevice->nInFlight; i++) pDevice->dwSlotOrder[i] = pDevice->dwSlotOrder[i + 1];
        pDevice->nInFlight--;
        break;
    }
    return pHeader;
}

void VC_TrySendBuffer(VC_DEVICE* pDevice) {
    LPVIDEOHDR pHeader;
    DWORD dwSlot;
    DWORD cbReturned;

    if (pDevice->fStopped) return;
    if (pDevice->fFallback) {
        if (pDevice->nInFlight == 0 && !pDevice->fSysBufPending) VC_InitCapToSysBuf(pDevice);
        return;
    }
    if (pDevice->nInFlight >= VC_SLOT_COUNT) return;
    dwSlot = pDevice->pSlotBuffer[0] == NULL ? 0 : 1;
    pHeader = VC_RemoveHead(pDevice);
    if (pHeader == NULL) return;

    pHeader->dwBytesUsed = 0;
    pDevice->dwSlotOrder[pDevice->nInFlight++] = dwSlot;
    pDevice->dwSlotSeq[dwSlot] = pDevice->dwNextSeq++;
    pDevice->pSlotBuffer[dwSlot] = pHeader;
    pDevice->ovSlot[dwSlot].hEvent = pDevice->hWaitHandles[dwSlot];
    // A request that completes at once has set the slot's event: the loop completes it
    // in its turn, so a kernel that completes everything at once neither deepens the
    // stack nor keeps the commands waiting.
    if (DeviceIoControl(pDevice->hDevice, IOCTL_VC_ADD_BUFFER, pHeader, sizeof(VIDEOHDR), pHeader, sizeof(VIDEOHDR),
                        &cbReturned, &pDevice->ovSlot[dwSlot]))
        return;
    if (GetLastError() == ERROR_IO_PENDING) return;

    // The kernel cannot capture into the client's buffers: capture through its system
    // buffer for the rest of the stream.
    pDevice->fFallback = 1;
    VC_TakeSlot(pDevice, dwSlot);
    VC_ReplaceHead(pDevice, pHeader);
    pDevice->fSysBufPending = 0;
    // With the other slot busy, its completion starts the system-buffer capture.
    if (pDevice->nInFlight == 0) VC_InitCapToSysBuf(pDevice);
}

void VC_ProcessBuffer(VC_DEVICE* pDevice, DWORD dwSlot) {
    LPVIDEOHDR pHeader;

    ResetEvent(pDevice->hWaitHandles[dwSlot]);
    pHeader = VC_TakeSlot(pDevice, dwSlot);
    if (!pDevice->fStopped) {
        pHeader->dwFlags |= VHDR_DONE | VHDR_KEYFRAME;
        VC_Callback(pDevice->pCallback, MM_DRVM_DATA, (DWORD_PTR)pHeader);
    } else {
        // Not returned while stopped, but kept: it goes out again at the next start.
        VC_ReplaceHead(pDevice, pHeader);
    }
    VC_TrySendBuffer(pDevice);
}

// Completes the slots whose requests have ended, in the order the requests went out.
// Only the requests in flight on entry are looked at: the ones sent from here (and
// from the client's callbacks) wait for the next pass.
static void VC_CompleteSlots(VC_DEVICE* pDevice) {
    LONG nLeft = pDevice->nInFlight;
    DWORD dwSlot;
    BOOL fSucceeded;
    LPVIDEOHDR pHeader;

    while (nLeft-- > 0 && pDevice->nInFlight > 0 && !pDevice->fStopped) {
        dwSlot = pDevice->dwSlotOrder[0];
        if (!VC_RequestEnded(pDevice, &pDevice->ovSlot[dwSlot], &fSucceeded)) break;
        if (fSucceeded && pDevice->pSlotBuffer[dwSlot]->dwBytesUsed > 0) {
            VC_ProcessBuffer(pDevice, dwSlot);
            continue;
        }
        // Ended without a frame: the buffer goes back to the client empty.
        pHeader = VC_TakeSlot(pDevice, dwSlot);
        pHeader->dwFlags |= VHDR_DONE;
        VC_Callback(pDevice->pCallback, MM_DRVM_DATA, (DWORD_PTR)pHeader);
        VC_TrySendBuffer(pDevice);
    }
}

// Waits up to VC_END_WAIT_MS for the request of an overlapped block to end; answers
// whether it has. The block's event is set when the request ends; it is reset first so
// that an old signal does not count.
static BOOL VC_WaitRequest(VC_DEVICE* pDevice, OVERLAPPED* pOverlapped) {
    const DWORD dwStart = GetTickCount();
    DWORD dwWaited;

    for (;;) {
        ResetEvent(pOverlapped->hEvent);
        if (VC_RequestEnded(pDevice, pOverlapped, NULL)) return TRUE;
        dwWaited = GetTickCount() - dwStart;
        if (dwWaited >= VC_END_WAIT_MS) return FALSE;
        WaitForSingleObject(pOverlapped->hEvent, VC_END_WAIT_MS - dwWaited);
    }
}

// Sees a request ended that a reset or finalisation was to end. fKernelEnded: the kernel
// accepted it, so the request ends by itself; it is given VC_END_WAIT_MS. A request that
// the kernel does not end is cancelled (CancelIo: every request this thread has pending on
// the device) and given the same time again. *pfCancelled tells whether the cancellation
// was made already. Answers whether the request has ended: a kernel that never ends a
// capture cannot keep the worker waiting.
static BOOL VC_AwaitRequest(VC_DEVICE* pDevice, OVERLAPPED* pOverlapped, BOOL fKernelEnded, BOOL* pfCancelled) {
    if (VC_RequestEnded(pDevice, pOverlapped, NULL)) return TRUE;
    if (fKernelEnded && VC_WaitRequest(pDevice, pOverlapped)) return TRUE;
    if (!*pfCancelled) {
        CancelIo(pDevice->hDevice);
        *pfCancelled = TRUE;
    }
    return VC_WaitRequest(pDevice, pOverlapped);
}

// Ends the capture requests that were in flight when the kernel was told to reset or
// finalise (fKernelEnded: it accepted): the system-buffer capture is dropped and every
// buffer in a slot goes back to the client with VHDR_DONE, in send order. Requests the
// client sends from these callbacks are not waited for: they were sent after the kernel's
// reset. Answers 0 when a client buffer is still held by a request that did not end even
// when cancelled; it stays in its slot.
static BOOL VC_EndCaptures(VC_DEVICE* pDevice, BOOL fKernelEnded, BOOL* pfCancelled) {
    const DWORD dwLimit = pDevice->dwNextSeq;
    DWORD dwSlot;
    LPVIDEOHDR pHeader;

    if (pDevice->fSysBufPending && VC_AwaitRequest(pDevice, &pDevice->ovSlot[0], fKernelEnded, pfCancelled)) {
        ResetEvent(pDevice->hWaitHandles[VC_SLOT0_EVENT]);
        pDevice->fSysBufPending = 0;
    }

    while (pDevice->nInFlight > 0) {
        dwSlot = pDevice->dwSlotOrder[0];
        if ((LONG)(pDevice->dwSlotSeq[dwSlot] - dwLimit) >= 0) break;  // sent after the kernel's reset
        if (!VC_AwaitRequest(pDevice, &pDevice->ovSlot[dwSlot], fKernelEnded, pfCancelled)) return FALSE;
        ResetEvent(pDevice->hWaitHandles[dwSlot]);
        pHeader = VC_TakeSlot(pDevice, dwSlot);
        pHeader->dwFlags |= VHDR_DONE;
        VC_Callback(pDevice->pCallback, MM_DRVM_DATA, (DWORD_PTR)pHeader);
    }
    return TRUE;
}

// ---- system-buffer capture (fallback) ----

void VC_InitCapToSysBuf(VC_DEVICE* pDevice) {
    DWORD cbReturned;

    if (pDevice->fStopped || pDevice->fSysBufPending) return;
    pDevice->ovSlot[0].hEvent = pDevice->hWaitHandles[VC_SLOT0_EVENT];
    // Completed at once or pending alike: the slot 0 event is (or will be) set and the
    // loop continues with the copy in its turn.
    if (DeviceIoControl(pDevice->hDevice, IOCTL_VC_CAP_TO_SYSBUF, NULL, 0, NULL, 0, &cbReturned, &pDevice->ovSlot[0]) ||
        GetLastError() == ERROR_IO_PENDING)
        pDevice->fSysBufPending = 1;
    // Failed otherwise: nothing is pending; the next try to send starts a new attempt.
}

// The system-buffer capture has ended: copy its frame into the next queued buffer.
void VC_ProcessPartials(VC_DEVICE* pDevice) {
    LPVIDEOHDR pHeader;
    BOOL fCaptured = FALSE;

    ResetEvent(pDevice->hWaitHandles[VC_SLOT0_EVENT]);
    VC_RequestEnded(pDevice, &pDevice->ovSlot[0], &fCaptured);
    // The pending flag stays set until the system buffer has been released, so that a
    // buffer the client adds from its callback does not start the next capture into a
    // system buffer that is about to be emptied.
    if (fCaptured) {
        pHeader = VC_RemoveHead(pDevice);
        if (pHeader != NULL) {
            pHeader->dwReserved[0] = 0;
            pHeader->dwReserved[1] = pHeader->dwBufferLength;
            if (VC_DeviceRequest(pDevice, IOCTL_VC_PARTIAL_CAPTURE, pHeader, sizeof(VIDEOHDR), pHeader,
                                 sizeof(VIDEOHDR), VC_REQUEST_WAIT_MS)) {
                pDevice->pCopyFailed = NULL;
                pHeader->dwFlags |= VHDR_DONE | VHDR_KEYFRAME;
                VC_DeviceRequest(pDevice, IOCTL_VC_RELEASE_SYSBUF, NULL, 0, NULL, 0, VC_REQUEST_WAIT_MS);
                VC_Callback(pDevice->pCallback, MM_DRVM_DATA, (DWORD_PTR)pHeader);
            } else if (pDevice->pCopyFailed != pHeader) {
                // No frame for it: it stays first in line, once.
                pDevice->pCopyFailed = pHeader;
                VC_ReplaceHead(pDevice, pHeader);
            } else {
                // Its second copy in a row failed: it goes back to the client without a
                // frame, so that no single header holds up the buffers behind it.
                pDevice->pCopyFailed = NULL;
                pHeader->dwFlags |= VHDR_DONE;
                VC_Callback(pDevice->pCallback, MM_DRVM_DATA, (DWORD_PTR)pHeader);
            }
        }
    }
    VC_DeviceRequest(pDevice, IOCTL_VC_RELEASE_SYSBUF, NULL, 0, NULL, 0, VC_REQUEST_WAIT_MS);
    pDevice->fSysBufPending = 0;
    VC_InitCapToSysBuf(pDevice);
}

// ---- commands ----

// Waited for, boundedly: a kernel that never ends a start, stop, reset or finalisation
// has it cancelled (with the captures this thread has pending, which then come back
// empty) and answers failure.
static BOOL VC_SendRequest(VC_DEVICE* pDevice, DWORD dwCode) {
    return VC_DeviceRequest(pDevice, dwCode, NULL, 0, NULL, 0, VC_REQUEST_WAIT_MS);
}

// Returns every queued buffer with VHDR_DONE. The queue is taken whole first, onto the
// list of headers being returned: buffers the client adds from these callbacks wait in a
// fresh queue, and the headers still on the list count as the stream's (a second add of
// one is refused). A reset from one of these callbacks goes on with the same list.
void VC_ResetQueue(VC_DEVICE* pDevice) {
    LPVIDEOHDR pHeader;

    if (pDevice->pQueueHead != NULL) {
        if (pDevice->pReturning == NULL) {
            pDevice->pReturning = pDevice->pQueueHead;
        } else {
            for (pHeader = pDevice->pReturning; pHeader->dwReserved[0] != 0;)
                pHeader = (LPVIDEOHDR)pHeader->dwReserved[0];
            pHeader->dwReserved[0] = (DWORD_PTR)pDevice->pQueueHead;
        }
        pDevice->pQueueHead = NULL;
        pDevice->pQueueTail = NULL;
    }
    while ((pHeader = pDevice->pReturning) != NULL) {
        pDevice->pReturning = (LPVIDEOHDR)pHeader->dwReserved[0];
        pHeader->dwFlags |= VHDR_DONE;
        VC_Callback(pDevice->pCallback, MM_DRVM_DATA, (DWORD_PTR)pHeader);
    }
}

// Whether a header is the stream's: queued, being returned by a reset, or in a slot.
static BOOL VC_HoldsHeader(VC_DEVICE* pDevice, LPVIDEOHDR pHeader) {
    LPVIDEOHDR pList[2] = {pDevice->pQueueHead, pDevice->pReturning};
    LPVIDEOHDR p;
    int i;

    if (pDevice->pSlotBuffer[0] == pHeader || pDevice->pSlotBuffer[1] == pHeader) return TRUE;
    for (i = 0; i < 2; i++)
        for (p = pList[i]; p != NULL; p = (LPVIDEOHDR)p->dwReserved[0])
            if (p == pHeader) return TRUE;
    return FALSE;
}

BOOL VC_ProcessFunction(VC_DEVICE* pDevice, DWORD dwCommand, DWORD_PTR dwArg, DWORD* pdwResult) {
    BOOL fReset, fFini, fEnded;
    BOOL fCancelled = FALSE;

    // While finalisation returns the buffers, or after the kernel refused the stream,
    // nothing may start or queue anew; a single frame then is refused as during a run.
    if (pDevice->fFinalising && dwCommand != VC_CMD_FINI) {
        if (dwCommand != VC_CMD_NONE) *pdwResult = dwCommand == VC_CMD_RUNNING ? 1 : 0;
        return FALSE;
    }

    switch (dwCommand) {
        case VC_CMD_ADDBUFFER:
            if (VC_HoldsHeader(pDevice, (LPVIDEOHDR)dwArg)) {
                *pdwResult = VC_ADD_REFUSED;
                return FALSE;
            }
            VC_AddTail(pDevice, (LPVIDEOHDR)dwArg);
            *pdwResult = 1;
            VC_TrySendBuffer(pDevice);
            return FALSE;

        case VC_CMD_RUNNING:
            *pdwResult = pDevice->fStopped ? 0 : 1;
            return FALSE;

        case VC_CMD_GETERROR:
            *pdwResult = pDevice->dwSkipCount;
            pDevice->dwSkipCount = 0;
            return FALSE;

        case VC_CMD_RESET:
            // A refused reset still returns every buffer: its requests are cancelled.
            pDevice->fStopped = 1;
            fReset = VC_SendRequest(pDevice, IOCTL_VC_STREAM_RESET);
            VC_EndCaptures(pDevice, fReset, &fCancelled);
            VC_ResetQueue(pDevice);
            *pdwResult = fReset;
            return FALSE;

        case VC_CMD_FINI:
            // dwArg: end whatever the kernel answers (the device is being closed, and
            // closing its handle ends the kernel's stream).
            pDevice->fFinalising = 1;
            fReset = VC_SendRequest(pDevice, IOCTL_VC_STREAM_RESET);
            fFini = VC_SendRequest(pDevice, IOCTL_VC_STREAM_FINI);
            // "Not ready": the kernel has no stream left to end.
            if (!fFini && GetLastError() == ERROR_NOT_READY) fFini = TRUE;
            fEnded = VC_EndCaptures(pDevice, fReset || fFini, &fCancelled);
            VC_ResetQueue(pDevice);
            // The skip report writes into this object: it must be over before the worker ends.
            if (pDevice->fSkipReportPending && VC_AwaitRequest(pDevice, &pDevice->ovSkipReport, fFini, &fCancelled)) {
                ResetEvent(pDevice->hWaitHandles[VC_SKIP_EVENT]);
                pDevice->fSkipReportPending = 0;
            }
            if ((fFini && fEnded) || dwArg != 0) return TRUE;
            // The kernel keeps its stream (or a client buffer): so does the driver, stopped,
            // and the finalisation answers failure; it may be sent again.
            pDevice->fFinalising = 0;
            pDevice->fStopped = 1;
            *pdwResult = 0;
            return FALSE;

        case VC_CMD_START:
            pDevice->fStopped = 0;
            VC_TrySendBuffer(pDevice);
            VC_TrySendBuffer(pDevice);
            VC_SendWaitError(pDevice);
            *pdwResult = VC_SendRequest(pDevice, IOCTL_VC_STREAM_START);
            return FALSE;

        case VC_CMD_STOP:
            pDevice->fStopped = 1;
            *pdwResult = VC_SendRequest(pDevice, IOCTL_VC_STREAM_STOP);
            return FALSE;

        default:
            return FALSE;
    }
}

// ---- the thread ----

// One pass per wake-up. Every pass looks at everything that may have happened, in this
// order: the system-buffer capture, the skip report, the capture slots, and last the
// command that was waiting when the pass began. So a command's reply comes after every
// completion that happened before the command was given, and a kernel that completes
// every request at once cannot keep a command waiting.
static void VC_WaitLoop(VC_DEVICE* pDevice) {
    DWORD dwWait;
    BOOL fCommand;
    BOOL fEnd;

    for (;;) {
        dwWait = WaitForMultipleObjects(VC_WAIT_HANDLES, pDevice->hWaitHandles, FALSE, INFINITE);
        if (dwWait == WAIT_FAILED) {
            // The wait set is unusable: end the stream as finalisation does.
            VC_ProcessFunction(pDevice, VC_CMD_FINI, 1, &pDevice->dwCommandResult);
            return;
        }
        fCommand = dwWait == WAIT_OBJECT_0 + VC_COMMAND_EVENT ||
                   WaitForSingleObject(pDevice->hCommandEvent, 0) == WAIT_OBJECT_0;

        ResetEvent(pDevice->hWaitHandles[VC_SLOT0_EVENT]);
        ResetEvent(pDevice->hWaitHandles[VC_SLOT1_EVENT]);
        if (pDevice->fFallback && pDevice->fSysBufPending && VC_RequestEnded(pDevice, &pDevice->ovSlot[0], NULL))
            VC_ProcessPartials(pDevice);

        if (WaitForSingleObject(pDevice->hWaitHandles[VC_SKIP_EVENT], 0) == WAIT_OBJECT_0) {
            if (pDevice->fSkipReportPending)
                VC_CompleteWaitError(pDevice);
            else
                ResetEvent(pDevice->hWaitHandles[VC_SKIP_EVENT]);
        }

        VC_CompleteSlots(pDevice);

        if (fCommand) {
            fEnd = VC_ProcessFunction(pDevice, pDevice->dwCommand, pDevice->dwCommandArg, &pDevice->dwCommandResult);
            pDevice->dwCommand = VC_CMD_NONE;
            if (fEnd) return;
            // A capture that completed while the stream was stopped keeps its slot; after
            // a start it goes back now, with its frame.
            VC_CompleteSlots(pDevice);
            SetEvent(pDevice->hReplyEvent);
        }
    }
}

DWORD WINAPI VC_ThreadInit(LPVOID pParam) {
    VC_DEVICE* pDevice = (VC_DEVICE*)pParam;
    DWORD dwInterval;
    BOOL fInit = FALSE;
    int i;

    pDevice->hWaitHandles[VC_SLOT0_EVENT] = CreateEventW(NULL, TRUE, FALSE, NULL);
    pDevice->hWaitHandles[VC_SLOT1_EVENT] = CreateEventW(NULL, TRUE, FALSE, NULL);
    pDevice->pSlotBuffer[0] = NULL;
    pDevice->pSlotBuffer[1] = NULL;
    pDevice->nInFlight = 0;
    pDevice->hWaitHandles[VC_SKIP_EVENT] = CreateEventW(NULL, TRUE, FALSE, NULL);
    pDevice->hWaitHandles[VC_COMMAND_EVENT] = pDevice->hCommandEvent;
    pDevice->dwSkipCount = 0;
    pDevice->fFallback = 0;
    pDevice->fSysBufPending = 0;
    pDevice->fFinalising = 0;
    pDevice->dwNextSeq = 0;
    pDevice->pReturning = NULL;
    pDevice->pCopyFailed = NULL;

    // Without its events the worker cannot run a stream: it answers as a refused one.
    if (pDevice->hWaitHandles[VC_SLOT0_EVENT] != NULL && pDevice->hWaitHandles[VC_SLOT1_EVENT] != NULL &&
        pDevice->hWaitHandles[VC_SKIP_EVENT] != NULL) {
        dwInterval = (DWORD)pDevice->dwCommandArg;
        fInit = VC_DeviceRequest(pDevice, IOCTL_VC_STREAM_INIT, &dwInterval, sizeof(dwInterval), NULL, 0,
                                 VC_REQUEST_WAIT_MS);
    }
    pDevice->dwCommandResult = fInit;
    // A refused stream takes no command, not even from the client's MM_DRVM_OPEN: a buffer
    // added there would outlive it.
    pDevice->fFinalising = fInit ? 0 : 1;

    pDevice->fSkipReportPending = 0;
    pDevice->fStopped = 1;
    VC_Callback(pDevice->pCallback, MM_DRVM_OPEN, 0);
    SetEvent(pDevice->hReplyEvent);

    if (fInit) VC_WaitLoop(pDevice);

    VC_Callback(pDevice->pCallback, MM_DRVM_CLOSE, 0);
    for (i = VC_SLOT0_EVENT; i <= VC_SKIP_EVENT; i++) {
        if (pDevice->hWaitHandles[i] != NULL) CloseHandle(pDevice->hWaitHandles[i]);
        pDevice->hWaitHandles[i] = NULL;
    }
    return 0;
}
