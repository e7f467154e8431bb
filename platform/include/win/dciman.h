// Display-control interface (DCI): the display driver's provider and window watches.
#pragma once
#include "wintypes.h"

PLATFORM_API HDC DCIOpenProvider(void);
PLATFORM_API void DCICloseProvider(HDC hdc);

// Window watches: a watch on a window calls its notification procedure (once one is
// registered) on the thread that destroys or moves the window, without any platform
// lock held, so the procedure may close the watch.
DECLARE_HANDLE(HWINWATCH);
typedef void(CALLBACK* WINWATCHNOTIFYPROC)(HWINWATCH hww, HWND hwnd, DWORD code, LPARAM lParam);
#define WINWATCHNOTIFY_START 0
#define WINWATCHNOTIFY_STOP 1
#define WINWATCHNOTIFY_DESTROY 2  // the window is being destroyed
#define WINWATCHNOTIFY_CHANGING 3 // the window's visible region is about to change (a move)
#define WINWATCHNOTIFY_CHANGED 4  // ... and has changed

// Null (ERROR_INVALID_WINDOW_HANDLE) for a window that does not exist.
PLATFORM_API HWINWATCH WinWatchOpen(HWND hwnd);
// Registers (or replaces, or with a null procedure removes) the watch's procedure and
// the parameter it is given. FALSE for an unknown watch.
PLATFORM_API BOOL WinWatchNotify(HWINWATCH hww, WINWATCHNOTIFYPROC callback, LPARAM notifyparam);
// Ends the watch; an unknown or already closed watch is ignored.
PLATFORM_API void WinWatchClose(HWINWATCH hww);
