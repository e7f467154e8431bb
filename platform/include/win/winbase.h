// Kernel32-style calls: errors, global heap, threads, events, waits, files,
// device I/O, modules and the 8-bit file functions.
#pragma once
#include "wintypes.h"
#include "winerror.h"

// ---- last error (per thread) ----
PLATFORM_API DWORD GetLastError(void);
PLATFORM_API void SetLastError(DWORD dwErrCode);

// ---- global heap: every block lies below 4 GiB, so its address fits 32 bits ----
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GMEM_SHARE 0x2000u
#define GMEM_DDESHARE GMEM_SHARE
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
PLATFORM_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
PLATFORM_API LPVOID GlobalLock(HGLOBAL hMem);
PLATFORM_API BOOL GlobalUnlock(HGLOBAL hMem);
PLATFORM_API HGLOBAL GlobalFree(HGLOBAL hMem);
PLATFORM_API HGLOBAL GlobalHandle(LPCVOID pMem);
PLATFORM_API SIZE_T GlobalSize(HGLOBAL hMem);
PLATFORM_API UINT GlobalFlags(HGLOBAL hMem);

// ---- handles, threads, events, waits ----
PLATFORM_API BOOL CloseHandle(HANDLE hObject);

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
#define CREATE_SUSPENDED 0x00000004u
PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                 LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                 DWORD dwCreationFlags, LPDWORD lpThreadId);
PLATFORM_API DWORD GetCurrentThreadId(void);
PLATFORM_API __attribute__((noreturn)) void ExitThread(DWORD dwExitCode);
PLATFORM_API BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
#define STILL_ACTIVE 259u

PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                 LPCWSTR lpName);
PLATFORM_API BOOL SetEvent(HANDLE hEvent);
PLATFORM_API BOOL ResetEvent(HANDLE hEvent);

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
PLATFORM_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
PLATFORM_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
PLATFORM_API void Sleep(DWORD dwMilliseconds);
PLATFORM_API DWORD GetTickCount(void);

// ---- files and devices ----
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;      // status of the request
    ULONG_PTR InternalHigh;  // bytes transferred
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

PLATFORM_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
PLATFORM_API BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                  LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                  LPOVERLAPPED lpOverlapped);
PLATFORM_API BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                      BOOL bWait);
PLATFORM_API BOOL CancelIo(HANDLE hFile);
// Files of the host's file system (any path that does not start with "\\.\"): reads
// and writes at the file pointer, or at the OVERLAPPED's offset (after which a synchronous
// handle's file pointer stands at the end of the transfer). On a handle opened
// with FILE_FLAG_OVERLAPPED a request always goes pending (ERROR_IO_PENDING) and ends
// on a thread of its own: the OVERLAPPED's status and byte count, then its event and
// the file handle are set. A read that starts at or past the end fails with
// ERROR_HANDLE_EOF, except a synchronous read without OVERLAPPED (0 bytes, TRUE).
// Share modes hold among the opens of the process (ERROR_SHARING_VIOLATION). Devices take
// I/O control requests only (ERROR_INVALID_FUNCTION).
PLATFORM_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                           LPOVERLAPPED lpOverlapped);
PLATFORM_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                            LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);

// ---- device control codes ----
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DWORD)(DeviceType) << 16) | ((DWORD)(Access) << 14) | ((DWORD)(Function) << 2) | (DWORD)(Method))
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

// ---- modules ----
PLATFORM_API DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
PLATFORM_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
PLATFORM_API BOOL FreeLibrary(HMODULE hLibModule);
PLATFORM_API void* GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// The module handle of the library (or program) that contains the given address.
PLATFORM_API HMODULE PlatformModuleFromAddress(const void* addressInModule);

// ---- resources of a module ----
// A module's resources are the binary resource file (.res) that its build compiled from
// its resource script; the build carries it in the module file's ".rsrc" section, and
// these calls read it from there (platform/src/resources.cpp says how). A null module
// handle means the program itself. Resources stay valid while the module is loaded and
// are read-only. Any thread may call these.
#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(12)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)

#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01
#define MAKELANGID(primary, sub) ((WORD)((((WORD)(sub)) << 10) | (WORD)(primary)))
#define PRIMARYLANGID(lang) ((WORD)(lang) & 0x3ff)
#define SUBLANGID(lang) ((WORD)(lang) >> 10)
#define LANG_USER_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)

// Names and types are ordinals (MAKEINTRESOURCEW) or strings, which match without regard
// to case; "#123" is the ordinal 123. Errors: ERROR_RESOURCE_DATA_NOT_FOUND (the module
// has no resources, or there is no module there), ERROR_RESOURCE_TYPE_NOT_FOUND,
// ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_RESOURCE_LANG_NOT_FOUND, ERROR_BAD_FORMAT (the
// module's resources are malformed: none of them is served).
// FindResourceW takes the language as FindResourceExW does for LANG_NEUTRAL.
PLATFORM_API HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
// Language order: the one asked for, its primary language (sublanguage neutral, then
// default), LANG_NEUTRAL, the user's default, U.S. English (this platform's language);
// for LANG_NEUTRAL or a default language, then any language.
PLATFORM_API HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
// The resource's data (an HGLOBAL that LockResource turns into its address) and size.
PLATFORM_API HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
PLATFORM_API LPVOID LockResource(HGLOBAL hResData);
PLATFORM_API DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);

// ---- 8-bit file functions ----
#define OF_READ 0x0000
#define OF_WRITE 0x0001
#define OF_READWRITE 0x0002
#define HFILE_ERROR ((HFILE)-1)
PLATFORM_API HFILE _lopen(LPCSTR lpPathName, int iReadWrite);
PLATFORM_API UINT _lread(HFILE hFile, LPVOID lpBuffer, UINT uBytes);
PLATFORM_API UINT _lwrite(HFILE hFile, LPCSTR lpBuffer, UINT uBytes);
PLATFORM_API HFILE _lclose(HFILE hFile);

// ---- wide-string helpers the platform offers (the driver uses these in place of the C runtime's) ----
PLATFORM_API int wsprintfW(LPWSTR out, LPCWSTR fmt, ...);  // %s (wide), %d, %u, %x, %X, %c, %%; max 1024 characters
PLATFORM_API int lstrlenW(LPCWSTR s);
PLATFORM_API LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
PLATFORM_API LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);
PLATFORM_API int lstrcmpiW(LPCWSTR a, LPCWSTR b);
