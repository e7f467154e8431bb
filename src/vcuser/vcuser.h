// The kernel capture device: its control requests, single frames and streams.
#pragma once
#include "board/board.h"

// Control requests of the kernel capture driver: CTL_CODE(0x1D, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
#define VC_IOCTL(function) CTL_CODE(0x1D, (function), METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_VC_CONFIG_FORMAT VC_IOCTL(0x201)       // 0x1D0804
#define IOCTL_VC_CONFIG_SOURCE VC_IOCTL(0x202)       // 0x1D0808
#define IOCTL_VC_CONFIG_DISPLAY VC_IOCTL(0x203)      // 0x1D080C
#define IOCTL_VC_GET_OVERLAY_MODE VC_IOCTL(0x204)    // 0x1D0810
#define IOCTL_VC_GET_KEY_COLOUR VC_IOCTL(0x207)      // 0x1D081C
#define IOCTL_VC_SET_OVERLAY_RECT VC_IOCTL(0x208)    // 0x1D0820
#define IOCTL_VC_SET_OVERLAY_OFFSET VC_IOCTL(0x209)  // 0x1D0824
#define IOCTL_VC_CAPTURE_ON VC_IOCTL(0x20A)          // 0x1D0828
#define IOCTL_VC_CAPTURE_OFF VC_IOCTL(0x20B)         // 0x1D082C
#define IOCTL_VC_OVERLAY_ON VC_IOCTL(0x20C)          // 0x1D0830
#define IOCTL_VC_OVERLAY_OFF VC_IOCTL(0x20D)         // 0x1D0834
#define IOCTL_VC_STREAM_INIT VC_IOCTL(0x20E)         // 0x1D0838
#define IOCTL_VC_STREAM_FINI VC_IOCTL(0x20F)         // 0x1D083C
#define IOCTL_VC_STREAM_START VC_IOCTL(0x210)        // 0x1D0840
#define IOCTL_VC_STREAM_STOP VC_IOCTL(0x211)         // 0x1D0844
#define IOCTL_VC_STREAM_RESET VC_IOCTL(0x212)        // 0x1D0848
#define IOCTL_VC_WAIT_ERROR VC_IOCTL(0x213)          // 0x1D084C: skipped-frame report (ours, function 0x213)
#define IOCTL_VC_ADD_BUFFER VC_IOCTL(0x214)          // 0x1D0850
#define IOCTL_VC_GET_POSITION VC_IOCTL(0x215)        // 0x1D0854
#define IOCTL_VC_CAP_TO_SYSBUF VC_IOCTL(0x216)       // 0x1D0858
#define IOCTL_VC_PARTIAL_CAPTURE VC_IOCTL(0x217)     // 0x1D085C
#define IOCTL_VC_RELEASE_SYSBUF VC_IOCTL(0x218)      // 0x1D0860
#define IOCTL_VC_SET_ALLOC_MEM VC_IOCTL(0x221)       // 0x1D0884

static_assert(IOCTL_VC_CONFIG_FORMAT == 0x1D0804 && IOCTL_VC_GET_KEY_COLOUR == 0x1D081C &&
                  IOCTL_VC_ADD_BUFFER == 0x1D0850 && IOCTL_VC_RELEASE_SYSBUF == 0x1D0860 &&
                  IOCTL_VC_SET_ALLOC_MEM == 0x1D0884 && IOCTL_VC_WAIT_ERROR == 0x1D084C,
              "control codes");

// Stream commands handed to the worker thread.
#define VC_CMD_ADDBUFFER 0
#define VC_CMD_GETERROR 1
#define VC_CMD_RESET 2
#define VC_CMD_FINI 3
#define VC_CMD_START 4
#define VC_CMD_STOP 5
#define VC_CMD_NONE 6
#define VC_CMD_RUNNING 7  // ours: answers 1 while the stream runs (start given, no stop or reset since)

// Result of the add-buffer command for a header that is already the stream's (queued, in a
// capture slot, or being returned by a reset): nothing changes.
#define VC_ADD_REFUSED 2

// The longest wait for the kernel to end a capture request that a reset or finalisation
// ended (or a cancellation, after which the same wait is allowed again), in milliseconds.
#define VC_END_WAIT_MS 1000

// The longest wait for a request sent and waited for (a configuration or control request,
// the stream's init, start, stop, reset and finalisation, the position, the steps of a
// single frame) before it is cancelled, in milliseconds; a capture of a single frame is
// given one frame interval more. A cancelled request is given VC_END_WAIT_MS again.
#define VC_REQUEST_WAIT_MS 1000

// The kernel device object and the whole state of the stream engine.
typedef struct VC_DEVICE {
    HANDLE hDevice;                 // the kernel device
    STREAM_CALLBACK* pCallback;     // the board's StreamCallback, set at stream initialisation
    DWORD dwThreadId;               // worker thread id
    HANDLE hThread;                 // worker thread; 0 while no stream is initialised
    DWORD dwCommand;                // stream command for the worker; VC_CMD_NONE when none
    DWORD_PTR dwCommandArg;         // VIDEOHDR of an add-buffer command; frame interval at initialisation
    DWORD dwCommandResult;          // answer of the last command
    HANDLE hCommandEvent;           // auto-reset
    HANDLE hReplyEvent;             // auto-reset
    HANDLE hWaitHandles[4];         // slot 0, slot 1, skip report (manual-reset, the worker's), command event
    LPVIDEOHDR pSlotBuffer[2];      // the header in flight in each capture slot, or null
    LONG nInFlight;                 // capture requests in flight, 0..2
    DWORD fSkipReportPending;       // a skip report is outstanding
    DWORD fStopped;                 // the stream is not running
    DWORD fFallback;                // capturing through the kernel's system buffer
    DWORD fSysBufPending;           // a system-buffer capture is pending
    DWORD dwReportedSkips;          // output word of the skip report
    DWORD dwSkipCount;              // frames skipped since the last error query
    OVERLAPPED ovSlot[2];           // slot 0 also carries the system-buffer capture
    OVERLAPPED ovSkipReport;
    LPVIDEOHDR pQueueHead;          // first header waiting to be sent
    LPVIDEOHDR pQueueTail;
    DWORD dwSlotOrder[2];           // the slots in flight in the order their requests went out (nInFlight of them)
    DWORD fFinalising;              // finalisation is returning the buffers, or the kernel refused the
                                    // stream: no command but finalise is taken
    DWORD dwSlotSeq[2];             // send number of each slot's request
    DWORD dwNextSeq;                // send number of the next capture request
    LPVIDEOHDR pReturning;          // headers a reset has taken off the queue and not yet returned
    LPVIDEOHDR pCopyFailed;         // the header whose last copy from the system buffer failed
    DWORD dwFrameInterval;          // microseconds per frame of the initialised stream
} VC_DEVICE;

#define VC_SLOT0_EVENT 0
#define VC_SLOT1_EVENT 1
#define VC_SKIP_EVENT 2
#define VC_COMMAND_EVENT 3

// The overlay rectangle record.
typedef struct tagOVERLAY_REGION {
    DWORD dwCount;
    RECT rcRects[64];
} OVERLAY_REGION;
static_assert(sizeof(OVERLAY_REGION) == 4 + 64 * 16, "OVERLAY_REGION layout");

struct tagALLOC_MEM;

VC_DEVICE* VC_OpenDevice(LPCWSTR pszServiceName, DWORD dwIndex);
// Sends one request and waits for it, at most dwWaitMs; one that has not ended then is
// cancelled (CancelIo: every request the calling thread has pending on the device) and
// waited for VC_END_WAIT_MS more, so a kernel that never ends a request cannot hold the
// caller. The output (at most sizeof(VIDEOHDR) bytes) is written only when the request
// ends. Answers 1 when it completed successfully, else 0 with the last error set
// (ERROR_OPERATION_ABORTED when cancelled, ERROR_TIMEOUT when not even the cancellation
// ended it). Any thread.
BOOL VC_DeviceRequest(VC_DEVICE* pDevice, DWORD dwCode, LPVOID pIn, DWORD cbIn, LPVOID pOut, DWORD cbOut,
                      DWORD dwWaitMs);
void VC_CloseDevice(VC_DEVICE* pDevice);
BOOL VC_ConfigFormat(VC_DEVICE* pDevice, CONFIG_FORMAT* pFormat);
BOOL VC_ConfigSource(VC_DEVICE* pDevice, CONFIG_SOURCE* pSource);
BOOL VC_ConfigDisplay(VC_DEVICE* pDevice, CONFIG_DISPLAY* pDisplay);
DWORD VC_GetOverlayMode(VC_DEVICE* pDevice);
DWORD VC_GetKeyColour(VC_DEVICE* pDevice);
BOOL VC_SetOverlayRect(VC_DEVICE* pDevice, OVERLAY_REGION* pRegion);
BOOL VC_SetOverlayOffset(VC_DEVICE* pDevice, RECT* prcSrc);
BOOL VC_Overlay(VC_DEVICE* pDevice, BOOL fOn);
BOOL VC_Capture(VC_DEVICE* pDevice, BOOL fOn);
BOOL SCU_SetAllocMem(VC_DEVICE* pDevice, struct tagALLOC_MEM* pAllocMem);

// Single frame.
BOOL VC_Frame(VC_DEVICE* pDevice, LPVIDEOHDR pHeader);

// Streams. The stream functions may be called on an application thread or, from the
// client's callback, on the worker thread itself.
DWORD VideoStreamMessage(DWORD_PTR dwChannel, UINT uMsg, LPARAM lParam1, LPARAM lParam2);
BOOL VC_OnWorkerThread(VC_DEVICE* pDevice);
BOOL VC_StreamInit(VC_DEVICE* pDevice, STREAM_CALLBACK* pCallback, DWORD dwMicroSecPerFrame);
// 1 when the stream has ended. 0 without a stream, on the worker thread, or when the kernel
// refused the finalisation: the stream then stays initialised and stopped, every buffer
// returned, and the finalisation may be sent again.
BOOL VC_StreamFini(VC_DEVICE* pDevice);
// Ends the stream whatever the kernel answers (device close: closing the handle ends the
// kernel's stream). Not on the worker thread.
void VC_StreamEnd(VC_DEVICE* pDevice);
BOOL VC_StreamRunning(VC_DEVICE* pDevice);
BOOL VC_StreamStart(VC_DEVICE* pDevice);
BOOL VC_StreamStop(VC_DEVICE* pDevice);
BOOL VC_StreamReset(VC_DEVICE* pDevice);
DWORD VC_GetStreamError(VC_DEVICE* pDevice);
// 1 added, 0 without a stream, VC_ADD_REFUSED for a header the stream holds already.
DWORD VC_StreamAddBuffer(VC_DEVICE* pDevice, LPVIDEOHDR pHeader);
BOOL VC_GetStreamPos(VC_DEVICE* pDevice, LPMMTIME pTime);

// The stream's worker thread and its buffer pipeline: everything below runs on the
// worker thread only.
DWORD WINAPI VC_ThreadInit(LPVOID pParam);
BOOL VC_ProcessFunction(VC_DEVICE* pDevice, DWORD dwCommand, DWORD_PTR dwArg, DWORD* pdwResult);
void VC_TrySendBuffer(VC_DEVICE* pDevice);
void VC_ProcessBuffer(VC_DEVICE* pDevice, DWORD dwSlot);
void VC_InitCapToSysBuf(VC_DEVICE* pDevice);
void VC_ProcessPartials(VC_DEVICE* pDevice);
void VC_ResetQueue(VC_DEVICE* pDevice);
void VC_SkipCount(VC_DEVICE* pDevice, DWORD dwSkipped);
void VC_SendWaitError(VC_DEVICE* pDevice);
void VC_CompleteWaitError(VC_DEVICE* pDevice);
void VC_Callback(STREAM_CALLBACK* pCallback, UINT uMsg, DWORD_PTR dwParam1);
void VC_AddTail(VC_DEVICE* pDevice, LPVIDEOHDR pHeader);
LPVIDEOHDR VC_RemoveHead(VC_DEVICE* pDevice);
void VC_ReplaceHead(VC_DEVICE* pDevice, LPVIDEOHDR pHeader);
