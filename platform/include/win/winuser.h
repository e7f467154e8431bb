// User interface: string resources, message boxes, windows and dialogs.
#pragma once
#include "wintypes.h"

// ---- string resources ----
PLATFORM_API int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

// Resources of a module. A library registers its resources once when it is loaded
// (from a static initialiser); the platform finds them again from the module handle.
typedef struct tagRESOURCE_STRING {
    UINT id;
    WORD language;  // 1033 = English (United States)
    LPCWSTR text;
} RESOURCE_STRING;

typedef struct tagMODULE_RESOURCES {
    DWORD cbSize;  // sizeof(MODULE_RESOURCES); lets later fields be added
    const RESOURCE_STRING* strings;
    UINT stringCount;
} MODULE_RESOURCES;

// addressInModule: any address inside the registering library (a function or a static).
PLATFORM_API BOOL PlatformRegisterModuleResources(const void* addressInModule, const MODULE_RESOURCES* resources);
// The module handle of the library that contains the given address.
PLATFORM_API HMODULE PlatformModuleFromAddress(const void* addressInModule);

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
