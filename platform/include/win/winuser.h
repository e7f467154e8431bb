// User interface: string resources, message boxes, windows and dialogs.
#pragma once
#include "wintypes.h"

// ---- string resources ----
// The string with the given id from the module's string table (RT_STRING block id / 16 + 1,
// sixteen counted strings each). Copies at most cchBufferMax - 1 characters and always ends
// them with a null; answers the number copied, or 0 when the id has no string (the buffer
// then holds an empty string). With cchBufferMax 0 the buffer receives instead a read-only
// pointer to the string inside the resource, which is not null-terminated, and the answer
// is its length.
PLATFORM_API int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

// ---- message boxes ----
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_ICONHAND 0x00000010u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

PLATFORM_API int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

// ---- messages and queues ----
typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *LPMSG;

#define WM_NULL 0x0000u
#define WM_QUIT 0x0012u
#define WM_USER 0x0400u
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

PLATFORM_API BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
PLATFORM_API BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
PLATFORM_API BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
PLATFORM_API BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);

// Message-only windows (until the window manager exists): a window that only receives
// posted messages. It belongs to the calling thread (whose message queue this creates)
// and names that thread's queue: PostMessageW to it lands there with MSG.hwnd set to it,
// and GetMessageW/PeekMessageW of that thread can filter on it. It is destroyed by
// PlatformDestroyMessageWindow on its own thread (dropping its waiting messages) or
// when the thread ends. Posting to a thread that has no queue yet fails with
// ERROR_INVALID_THREAD_ID; a thread creates its queue by calling PeekMessageW.
PLATFORM_API HWND PlatformCreateMessageWindow(void);
PLATFORM_API BOOL PlatformDestroyMessageWindow(HWND hWnd);
