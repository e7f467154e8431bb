// Multimedia layer: installable drivers and driver callbacks.
#pragma once
#include "wintypes.h"

// Standard driver messages.
#define DRV_LOAD 0x0001u
#define DRV_ENABLE 0x0002u
#define DRV_OPEN 0x0003u
#define DRV_CLOSE 0x0004u
#define DRV_DISABLE 0x0005u
#define DRV_FREE 0x0006u
#define DRV_CONFIGURE 0x0007u
#define DRV_QUERYCONFIGURE 0x0008u
#define DRV_INSTALL 0x0009u
#define DRV_REMOVE 0x000Au
#define DRV_EXITSESSION 0x000Bu
#define DRV_POWER 0x000Fu
#define DRV_RESERVED 0x0800u
#define DRV_USER 0x4000u

// Answers of DRV_CONFIGURE, DRV_INSTALL and DRV_REMOVE.
#define DRVCNF_CANCEL 0x0000
#define DRVCNF_OK 0x0001
#define DRVCNF_RESTART 0x0002

typedef LRESULT(CALLBACK* DRIVERPROC)(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg, LPARAM lParam1, LPARAM lParam2);

// Where OpenDriver finds the library that serves a driver name: the values of this
// key map a driver name ("msvideo", "msvideo1", ...) to a library file name. A
// relative file name is looked up in the machine's system directory.
#define DRIVERS32_KEY u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32"

PLATFORM_API HDRVR OpenDriver(LPCWSTR szDriverName, LPCWSTR szSectionName, LPARAM lParam2);
PLATFORM_API LRESULT CloseDriver(HDRVR hDriver, LPARAM lParam1, LPARAM lParam2);
PLATFORM_API LRESULT SendDriverMessage(HDRVR hDriver, UINT message, LPARAM lParam1, LPARAM lParam2);
PLATFORM_API LRESULT DefDriverProc(DWORD_PTR dwDriverIdentifier, HDRVR hdrvr, UINT uMsg, LPARAM lParam1,
                                   LPARAM lParam2);
PLATFORM_API HMODULE GetDriverModuleHandle(HDRVR hDriver);

// Driver callbacks.
#define DCB_NULL 0x0000u
#define DCB_WINDOW 0x0001u
#define DCB_TASK 0x0002u
#define DCB_FUNCTION 0x0003u
#define DCB_EVENT 0x0005u
#define DCB_TYPEMASK 0x0007u
#define DCB_NOSWITCH 0x0008u

#define CALLBACK_TYPEMASK 0x00070000u
#define CALLBACK_NULL 0x00000000u
#define CALLBACK_WINDOW 0x00010000u
#define CALLBACK_TASK 0x00020000u
#define CALLBACK_THREAD CALLBACK_TASK
#define CALLBACK_FUNCTION 0x00030000u
#define CALLBACK_EVENT 0x00050000u

typedef void(CALLBACK DRVCALLBACK)(HDRVR hdrvr, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);
typedef DRVCALLBACK* LPDRVCALLBACK;

PLATFORM_API BOOL DriverCallback(DWORD_PTR dwCallback, DWORD dwFlags, HDRVR hDevice, DWORD dwMsg, DWORD_PTR dwUser,
                                 DWORD_PTR dwParam1, DWORD_PTR dwParam2);

#define MM_DRVM_OPEN 0x3D0u
#define MM_DRVM_CLOSE 0x3D1u
#define MM_DRVM_DATA 0x3D2u
#define MM_DRVM_ERROR 0x3D3u

// Time formats.
#define TIME_MS 0x0001u
#define TIME_SAMPLES 0x0002u
#define TIME_BYTES 0x0004u
#define TIME_SMPTE 0x0008u
#define TIME_MIDI 0x0010u
#define TIME_TICKS 0x0020u

typedef struct mmtime_tag {
    UINT wType;
    union {
        DWORD ms;
        DWORD sample;
        DWORD cb;
        DWORD ticks;
        struct {
            BYTE hour;
            BYTE min;
            BYTE sec;
            BYTE frame;
            BYTE fps;
            BYTE dummy;
            BYTE pad[2];
        } smpte;
        struct {
            DWORD songptrpos;
        } midi;
    } u;
} MMTIME, *PMMTIME, *LPMMTIME;

typedef DWORD FOURCC;
#define mmioFOURCC(c0, c1, c2, c3) \
    ((DWORD)(BYTE)(c0) | ((DWORD)(BYTE)(c1) << 8) | ((DWORD)(BYTE)(c2) << 16) | ((DWORD)(BYTE)(c3) << 24))
