// Driver callbacks: a function called, an event set, or a message posted to a window
// or a thread (window.cpp keeps the message queues).
#include "win/winbase.h"
#include "win/winuser.h"
#include "win/mmsystem.h"

// The callback kind is in the low bits of the flags. A window or thread gets the
// message posted with the device handle as wParam and the first parameter as lParam;
// a function is called on the calling thread; an event is set.
BOOL DriverCallback(DWORD_PTR dwCallback, DWORD dwFlags, HDRVR hDevice, DWORD dwMsg, DWORD_PTR dwUser,
                    DWORD_PTR dwParam1, DWORD_PTR dwParam2) {
    switch (dwFlags & DCB_TYPEMASK) {
        case DCB_WINDOW:
            if (dwCallback == 0) return FALSE;
            return PostMessageW(reinterpret_cast<HWND>(dwCallback), dwMsg, reinterpret_cast<WPARAM>(hDevice),
                                static_cast<LPARAM>(dwParam1));
        case DCB_TASK:
            return PostThreadMessageW(static_cast<DWORD>(dwCallback), dwMsg, reinterpret_cast<WPARAM>(hDevice),
                                      static_cast<LPARAM>(dwParam1));
        case DCB_FUNCTION:
            if (dwCallback == 0) return FALSE;
            reinterpret_cast<LPDRVCALLBACK>(dwCallback)(hDevice, dwMsg, dwUser, dwParam1, dwParam2);
            return TRUE;
        case DCB_EVENT:
            return SetEvent(reinterpret_cast<HANDLE>(dwCallback));
        default:  // DCB_NULL and the kinds this platform does not have
            return FALSE;
    }
}
