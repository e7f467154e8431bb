// Off-screen capture memory and the overlay.
#pragma once
#include "board/board.h"

#define ESCAPE_MEMALLOC 3077
#define MEMALLOC_ALLOCATE 1
#define MEMALLOC_FREE 2
#define MEMALLOC_SIZE 153600  // 320 x 240 x 2

typedef struct tagMEMALLOC_REQUEST {
    DWORD dwReserved;
    DWORD dwParam;     // size wanted, or the offset to give back
    DWORD dwFunction;  // MEMALLOC_ALLOCATE or MEMALLOC_FREE
} MEMALLOC_REQUEST;

typedef struct tagMEMALLOC_REPLY {
    DWORD dwReserved;
    DWORD dwBlockSize;    // 0 = no block
    DWORD dwBlockOffset;
} MEMALLOC_REPLY;

typedef struct tagALLOC_MEM {
    DWORD dwSize;  // 24
    DWORD dwAddrOffset;
    DWORD dwMemSize;
    DWORD dwScreenWidth;
    DWORD dwScreenHeight;
    DWORD dwDspDepth;
} ALLOC_MEM;
static_assert(sizeof(MEMALLOC_REQUEST) == 12 && sizeof(MEMALLOC_REPLY) == 12 && sizeof(ALLOC_MEM) == 24,
              "escape and kernel records");

// pfUnknownEscape: set non-zero when the display driver does not know the escape at all.
BOOL AllocOffscreenBuffer(BOOL* pfUnknownEscape = NULL);
void FreeOffscreenBuffer(void);
// DVM_UPDATE (channel 2 only): follows display-mode changes, watches the first overlay
// window and paints the given window's client area in the key colour. Answers 0.
DWORD dvmUpdate(HWND hWnd, HDC hDC);
// The key-colour fill of the window's client area (the DC given is not used).
void HandleRect(HWND hWnd, HDC hDC);
// The window-watch procedure: code 2 (the window is being destroyed) closes the watch.
void CALLBACK NotifyDCI(HWINWATCH hww, HWND hWnd, DWORD code, LPARAM lParam);
