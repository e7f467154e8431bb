/*
 * Kernel capture driver "zelcap" (module zelcap.SYS): its request codes, the records
 * that travel with them, and the test control that the module exports for tests and
 * tools. Plain C so that any caller can use it.
 *
 * Requests (DeviceIoControl on "\\.\zelcap", all METHOD_BUFFERED, FILE_ANY_ACCESS,
 * code = 0x1D0000 + 4 * function). "in"/"out" are the exact lengths required; any other
 * length, or a bad record, is refused with ERROR_INVALID_PARAMETER and changes nothing
 * (lengths and records are checked before anything else). STREAM_FINI, _START, _STOP,
 * _RESET, ADD_BUFFER, GET_POSITION, CAP_TO_SYSBUF and WAIT_ERROR need an initialised
 * stream and fail with ERROR_NOT_READY without one. An unknown code fails with
 * ERROR_INVALID_FUNCTION.
 *
 *   CONFIG_FORMAT    in 24 (ZELCAP_CONFIG_FORMAT, first u32 = 24)
 *                    width 1..1024, height 1..768 (whatever the frame buffer's size: the
 *                    largest size the capture dialogs offer); code 0..8. Code 0 (8 bit)
 *                    takes the translation table at the 32-bit address given (size
 *                    32768; copied now, so every change of the table needs a new
 *                    CONFIG_FORMAT); address 0 with
 *                    size 0 means "no table": 8-bit frames then carry a 64-step grey scale
 *                    (index 0..63, the default grey palette). An address without size 32768
 *                    or a size without an address is refused.
 *   CONFIG_SOURCE    in 12; standard 0 NTSC, 1 PAL, 2 SECAM; connector 0 tuner (refused
 *                    when the hardware has no tuner), 1 composite, 2 S-Video, 3 MPEG.
 *   CONFIG_DISPLAY   in 28; brightness 0..255, saturation 0..127, contrast 0..127,
 *                    hue -128..127, horizontal filter 0..7, vertical filter 0..3.
 *   GET_OVERLAY_MODE out 4; 1 while the last ALLOC_MEM announced a block of non-zero size
 *                    (the overlay needs off-screen memory), else 0.
 *   GET_KEY_COLOUR   out 4; always 0x00FF00FF (magenta as a COLORREF).
 *   SET_OVERLAY_RECT in 1012 + 16 * count, count 1..64 (u32 count, 64 slots of four i32);
 *                    the first count rectangles must not be inverted (right >= left,
 *                    bottom >= top).
 *   SET_OVERLAY_OFFSET in 16 (four i32, not inverted).
 *   CAPTURE_ON/OFF, OVERLAY_ON/OFF: no input, no output; switches that are only recorded.
 *   STREAM_INIT      in 4: frame interval in microseconds. 0 = the video standard's rate
 *                    (NTSC 33367, PAL and SECAM 40000); 1..999 run at 1000 (the fastest
 *                    clock); above 10000000 (10 s) refused. Refused with ERROR_BUSY while
 *                    a stream is initialised. The stream belongs to the handle that
 *                    initialised it: closing that handle finalises it.
 *   STREAM_FINI      ends the stream: every pending capture, system-buffer capture, skip
 *                    report and held request is cancelled, the system buffer is emptied.
 *   STREAM_START     initialised or stopped -> running (running stays running).
 *   STREAM_STOP      -> stopped (also from initialised); pending captures stay pending.
 *   STREAM_RESET     -> stopped; pending captures, system-buffer captures and held requests
 *                    are cancelled (ERROR_OPERATION_ABORTED, header not written back) before
 *                    the reset completes; the system buffer is emptied. Skip reports stay.
 *   ADD_BUFFER       in = out = sizeof(VIDEOHDR); lpData non-null and dwBufferLength > 0.
 *                    Pends (oldest first) until a frame is produced while the stream runs;
 *                    then lpData gets the frame (at most dwBufferLength bytes), dwBytesUsed
 *                    the bytes written and dwTimeCaptured the stream time in ms.
 *   GET_POSITION     out 4: stream time in ms: the time the stream has been running since
 *                    STREAM_INIT (it stands still while stopped). dwTimeCaptured is the
 *                    stream time at which the frame was produced.
 *   CAP_TO_SYSBUF    pends until the next frame is produced into the system buffer.
 *   PARTIAL_CAPTURE  in = out = sizeof(VIDEOHDR): copies bytes [dwReserved[0],
 *                    dwReserved[0] + n) of the frame in the system buffer into lpData, with
 *                    n = min(dwReserved[1], rest of the frame); dwReserved[1] must be
 *                    1..dwBufferLength and dwReserved[0] inside the frame. Fails with
 *                    ERROR_NOT_READY when no frame waits.
 *   RELEASE_SYSBUF   empties the system buffer; always succeeds.
 *   WAIT_ERROR       out 4: pends until frames have been skipped (produced while no capture
 *                    waited), then answers their number since the last answer. Skips that
 *                    happen while no report waits are kept for the next one.
 *   SET_ALLOC_MEM    in 24 (ZELCAP_ALLOC_MEM, first u32 = 24); a block of non-zero size must
 *                    lie inside the frame buffer.
 *
 * Frames come from a clock on the driver's own thread: one frame per interval while the
 * stream runs (a host that stalls loses the periods it missed; they are not made up in a
 * burst and not counted as skips). Each frame carries the next frame number in its
 * pattern, skipped frames included. A frame goes to the oldest pending capture and to
 * every pending system-buffer capture; with neither it is skipped. Closing a handle
 * cancels every pending request that came through it.
 *
 * At load the driver creates its device under the hardware description's device name
 * (default "zelcap"), writes "DeviceName", "FBSize", "ZelVgaChip", "Decoder", "Scaler" and
 * "TunerExist" under the service's Parameters key, and reads the installation settings
 * "IOBase" (default 990), "Interrupt" (11) and "FrameBF" (10) from there.
 */
#ifndef ZELCAP_CONTROL_H
#define ZELCAP_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZELCAP_IOCTL_CONFIG_FORMAT = 0x1D0804,
    ZELCAP_IOCTL_CONFIG_SOURCE = 0x1D0808,
    ZELCAP_IOCTL_CONFIG_DISPLAY = 0x1D080C,
    ZELCAP_IOCTL_GET_OVERLAY_MODE = 0x1D0810,
    ZELCAP_IOCTL_GET_KEY_COLOUR = 0x1D081C,
    ZELCAP_IOCTL_SET_OVERLAY_RECT = 0x1D0820,
    ZELCAP_IOCTL_SET_OVERLAY_OFFSET = 0x1D0824,
    ZELCAP_IOCTL_CAPTURE_ON = 0x1D0828,
    ZELCAP_IOCTL_CAPTURE_OFF = 0x1D082C,
    ZELCAP_IOCTL_OVERLAY_ON = 0x1D0830,
    ZELCAP_IOCTL_OVERLAY_OFF = 0x1D0834,
    ZELCAP_IOCTL_STREAM_INIT = 0x1D0838,
    ZELCAP_IOCTL_STREAM_FINI = 0x1D083C,
    ZELCAP_IOCTL_STREAM_START = 0x1D0840,
    ZELCAP_IOCTL_STREAM_STOP = 0x1D0844,
    ZELCAP_IOCTL_STREAM_RESET = 0x1D0848,
    ZELCAP_IOCTL_WAIT_ERROR = 0x1D084C,
    ZELCAP_IOCTL_ADD_BUFFER = 0x1D0850,
    ZELCAP_IOCTL_GET_POSITION = 0x1D0854,
    ZELCAP_IOCTL_CAP_TO_SYSBUF = 0x1D0858,
    ZELCAP_IOCTL_PARTIAL_CAPTURE = 0x1D085C,
    ZELCAP_IOCTL_RELEASE_SYSBUF = 0x1D0860,
    ZELCAP_IOCTL_SET_ALLOC_MEM = 0x1D0884
};

enum {
    ZELCAP_MAX_WIDTH = 1024,
    ZELCAP_MAX_HEIGHT = 768,
    ZELCAP_MAX_OVERLAY_RECTS = 64,
    ZELCAP_TRANSLATION_TABLE_SIZE = 32768,
    ZELCAP_KEY_COLOUR = 0x00FF00FF,
    ZELCAP_MIN_FRAME_INTERVAL = 1000,      /* microseconds */
    ZELCAP_MAX_FRAME_INTERVAL = 10000000,  /* microseconds */
    ZELCAP_NTSC_FRAME_INTERVAL = 33367,
    ZELCAP_PAL_FRAME_INTERVAL = 40000
};

typedef struct ZELCAP_CONFIG_FORMAT {
    uint32_t size; /* 24 */
    uint32_t width;
    uint32_t height;
    uint32_t code;
    uint32_t tableAddress;
    uint32_t tableSize;
} ZELCAP_CONFIG_FORMAT;

typedef struct ZELCAP_CONFIG_SOURCE {
    uint32_t size; /* 12 */
    uint32_t standard;
    uint32_t connector;
} ZELCAP_CONFIG_SOURCE;

typedef struct ZELCAP_CONFIG_DISPLAY {
    uint32_t size; /* 28 */
    uint32_t brightness;
    uint32_t saturation;
    uint32_t contrast;
    int32_t hue;
    uint32_t hfilter;
    uint32_t vfilter;
} ZELCAP_CONFIG_DISPLAY;

typedef struct ZELCAP_RECT {
    int32_t left, top, right, bottom;
} ZELCAP_RECT;

typedef struct ZELCAP_OVERLAY_REGION {
    uint32_t count;
    ZELCAP_RECT rects[ZELCAP_MAX_OVERLAY_RECTS];
} ZELCAP_OVERLAY_REGION;

typedef struct ZELCAP_ALLOC_MEM {
    uint32_t size; /* 24 */
    uint32_t addrOffset;
    uint32_t memSize;
    uint32_t screenWidth;
    uint32_t screenHeight;
    uint32_t displayDepth;
} ZELCAP_ALLOC_MEM;

/* ------------------------------------------------------------------------------------
 * Test control. The module exports
 *     const ZELCAP_TEST_CONTROL* ZelcapTestControl(void);
 * (reach it with platform::KernelModuleSymbol(u"zelcap", ZELCAP_TEST_CONTROL_SYMBOL)).
 * Every function works on the device of the loaded driver; without one, they do nothing
 * and answer 0. Not to be called while the driver unloads.
 * ------------------------------------------------------------------------------------ */
#define ZELCAP_TEST_CONTROL_SYMBOL "ZelcapTestControl"
#define ZELCAP_TEST_CONTROL_VERSION 4

/* The environment variable that turns the request log on for a process from the
 * driver's load on (any value but "0"); test programs set it so that every request of
 * the process is logged, the board's set-up included. */
#define ZELCAP_REQUEST_LOG_ENV "ZELCAP_REQUEST_LOG"

enum {
    ZELCAP_STREAM_NONE = 0,
    ZELCAP_STREAM_INITIALISED = 1, /* initialised, not yet started */
    ZELCAP_STREAM_RUNNING = 2,
    ZELCAP_STREAM_STOPPED = 3
};

/* Fault injection, per request code. The fault is applied before anything else (the
 * request is still logged); a request handled by a fault changes nothing else.
 *  FAIL      completes at once with the given status (a status that is not an error
 *            becomes STATUS_UNSUCCESSFUL).
 *  PEND      pends and never completes by itself; STREAM_RESET, STREAM_FINI, closing the
 *            handle and driver unload cancel it.
 *  COMPLETE  completes at once with success. ADD_BUFFER (with a valid header) gets a frame
 *            rendered into its buffer now; CAP_TO_SYSBUF gets a frame into the system
 *            buffer now; WAIT_ERROR answers the skips not yet reported (possibly 0); any
 *            other request does nothing and answers a zero-filled output.
 *  STUCK     pends and is ended only by CancelIo or closing the handle (a kernel that
 *            never ends the request: STREAM_RESET and STREAM_FINI leave it pending).
 * Every pending request can be cancelled with CancelIo (it completes with
 * ERROR_OPERATION_ABORTED, header not written back). */
enum {
    ZELCAP_FAULT_NONE = 0,
    ZELCAP_FAULT_FAIL = 1,
    ZELCAP_FAULT_PEND = 2,
    ZELCAP_FAULT_COMPLETE = 3,
    ZELCAP_FAULT_STUCK = 4
};

typedef struct ZELCAP_STATE {
    uint32_t captureOn;
    uint32_t overlayOn;
    uint32_t streamState;          /* ZELCAP_STREAM_* */
    uint32_t frameInterval;        /* as given with STREAM_INIT, microseconds */
    uint32_t effectiveInterval;    /* the clock's interval now, microseconds */
    uint32_t manualClock;
    ZELCAP_CONFIG_FORMAT format;   /* last accepted; at power-on 320 x 240, code 1, no table */
    ZELCAP_CONFIG_SOURCE source;   /* at power-on NTSC, composite */
    ZELCAP_CONFIG_DISPLAY display; /* at power-on 128, 64, 64, 0, filters bypassed */
    ZELCAP_OVERLAY_REGION overlay; /* count 0 before any */
    ZELCAP_RECT overlayOffset;
    uint32_t allocMemReceived;
    ZELCAP_ALLOC_MEM allocMem;
    uint32_t ioBase;               /* installation settings read at load */
    uint32_t interrupt;
    uint32_t frameBuffer;          /* "FrameBF" */
    uint64_t nextFrameNumber;      /* the number the next frame is rendered with (the pattern's
                                      counter shows its low 16 bits) */
    uint64_t framesProduced;       /* clock periods while running (captured + skipped) */
    uint64_t framesCaptured;       /* delivered into a capture or the system buffer */
    uint64_t framesSkipped;        /* produced while nothing waited */
    uint32_t skipsUnreported;      /* kept for the next WAIT_ERROR */
    uint32_t pendingCaptures;      /* ADD_BUFFER */
    uint32_t pendingSystemBufferCaptures;
    uint32_t pendingErrorWaits;
    uint32_t pendingHeld;          /* held by ZELCAP_FAULT_PEND or ZELCAP_FAULT_STUCK */
    uint32_t systemBufferFull;
    uint32_t systemBufferBytes;
} ZELCAP_STATE;

typedef struct ZELCAP_LOG_ENTRY {
    uint32_t code;
    uint32_t inputLength;
    uint32_t outputLength;
} ZELCAP_LOG_ENTRY;

typedef struct ZELCAP_TEST_CONTROL {
    uint32_t version; /* ZELCAP_TEST_CONTROL_VERSION */
    /* Read-out of the device state; answers 0 without a device. */
    int (*GetState)(ZELCAP_STATE* state);
    /* Manual clock on (1) or off (0, the default: real time). With the manual clock no
     * frame is produced until Tick runs. Stream time then advances one interval per
     * period that passes while the stream runs. ZELCAP_CLOCK_PACED (2) is a manual clock
     * that also lets a period pass by itself whenever a capture (ADD_BUFFER or
     * CAP_TO_SYSBUF) is pending while the stream runs: the stream then runs as fast as
     * its client keeps captures pending (for benchmarks). GetState reports 1 for both. */
    void (*SetManualClock)(int manual);
    /* Lets `periods` clock periods pass on the driver's thread and returns when they are
     * done, every completion made. A period produces a frame only while the stream runs;
     * answers the frames produced. Manual clock only (answers 0 otherwise). */
    uint32_t (*Tick)(uint32_t periods);
    /* Request log: every device-control request received while the log is on, in order
     * (the most recent ZELCAP_LOG_CAPACITY are kept). The log is off unless SetRequestLog
     * or ZELCAP_REQUEST_LOG_ENV turns it on. GetLogEntry copies at most `capacity` input bytes
     * and answers 1, or 0 when there is no entry `index` (0 = oldest kept). */
    uint32_t (*LogCount)(void);
    int (*GetLogEntry)(uint32_t index, ZELCAP_LOG_ENTRY* entry, void* input, uint32_t capacity);
    void (*ClearLog)(void);
    /* Fault for a request code: action ZELCAP_FAULT_*, status for FAIL, count = how many
     * requests it affects (0 = until cleared). ZELCAP_FAULT_NONE clears it. */
    void (*SetFault)(uint32_t code, uint32_t action, int32_t status, uint32_t count);
    void (*ClearFaults)(void);
    /* Version 2: request log on (1) or off (0); turning it off also clears it. */
    void (*SetRequestLog)(int on);
    /* Fault for one request by its place rather than its code: the request `skip`
     * requests from now (0 = the next one), whatever its code, is handled by the fault
     * once. It takes precedence over a fault set for that request's code, which then
     * stays for later requests. ClearFaults clears it. A fault sweep walks every place of
     * a scripted session with this. (Version 3.) */
    void (*SetFaultAt)(uint32_t skip, uint32_t action, int32_t status);
    /* Drops the parts that move (the counter's digits, the box) which the unit's renderers
     * keep from frame to frame; the next frames render them again, the backgrounds stay.
     * It waits for a frame being delivered, so not from a request's completion. A fuzz
     * target calls it between inputs, so that what an input allocated is freed within it.
     * (Version 4.) */
    void (*ForgetPictures)(void);
} ZELCAP_TEST_CONTROL;

#define ZELCAP_LOG_CAPACITY 16384
#define ZELCAP_CLOCK_PACED 2

typedef const ZELCAP_TEST_CONTROL* (*ZELCAP_TEST_CONTROL_PROC)(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELCAP_CONTROL_H */
