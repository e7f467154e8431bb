// Off-screen video memory for the capture unit, obtained from the display driver
// through its private escape. The capture hardware writes into this block; the
// kernel driver learns where it lies through ALLOC_MEM, sent by the callers.
#include "display/display.h"

// Asks the display driver for a block. Non-zero when one was granted; the block's
// offset and size are then in dwIPAddrOffset and dwIPMemSize. On failure both
// keep their values. A display driver that neither reports the escape nor answers
// it does not know it at all: it is not the capture unit's graphics controller, so
// there is no warning, and *pfUnknownEscape (when given) tells the caller.
BOOL AllocOffscreenBuffer(BOOL* pfUnknownEscape) {
    MEMALLOC_REQUEST request;
    MEMALLOC_REPLY reply;
    DWORD dwEscape = ESCAPE_MEMALLOC;
    HDC hDC;
    BOOL fReported;
    int nResult;

    if (pfUnknownEscape != NULL) *pfUnknownEscape = FALSE;
    hDC = GetDC(NULL);

    fReported = ExtEscape(hDC, QUERYESCSUPPORT, sizeof(dwEscape), (LPCSTR)&dwEscape, 0, NULL) != 0;

    request.dwReserved = 0;
    request.dwParam = MEMALLOC_SIZE;
    request.dwFunction = MEMALLOC_ALLOCATE;
    reply.dwReserved = 0;
    reply.dwBlockSize = 0;
    reply.dwBlockOffset = 0;
    // Only the reply decides: a driver that did not fill it granted nothing.
    nResult = ExtEscape(hDC, ESCAPE_MEMALLOC, sizeof(request), (LPCSTR)&request, sizeof(reply), (LPSTR)&reply);

    ReleaseDC(NULL, hDC);

    if (!fReported) {
        if (nResult <= 0 && reply.dwBlockSize == 0) {
            if (pfUnknownEscape != NULL) *pfUnknownEscape = TRUE;
            return FALSE;
        }
        // Some display drivers serve the escape without reporting it: warn, and take
        // what it granted.
        MessageBoxW(NULL, TEXT("Couldn't Query Escape-MemAlloc !"), NULL, MB_OK | MB_ICONEXCLAMATION);
    }

    if (reply.dwBlockSize == 0) return FALSE;

    dwIPAddrOffset = reply.dwBlockOffset;
    dwIPMemSize = reply.dwBlockSize;
    return TRUE;
}

// Gives the block back, if one is held. A refused free is reported, and the block
// counts as returned all the same; its offset stays in dwIPAddrOffset.
void FreeOffscreenBuffer(void) {
    MEMALLOC_REQUEST request;
    MEMALLOC_REPLY reply;
    HDC hDC;

    if (dwIPMemSize == 0) return;

    hDC = GetDC(NULL);

    request.dwReserved = 0;
    request.dwParam = dwIPAddrOffset;
    request.dwFunction = MEMALLOC_FREE;
    reply.dwReserved = 0;
    reply.dwBlockSize = 0;
    reply.dwBlockOffset = 0;
    if (ExtEscape(hDC, ESCAPE_MEMALLOC, sizeof(request), (LPCSTR)&request, sizeof(reply), (LPSTR)&reply) == 0)
        MessageBoxW(NULL, TEXT("Free Memory Failed !"), NULL, MB_OK | MB_ICONEXCLAMATION);

    ReleaseDC(NULL, hDC);
    dwIPMemSize = 0;
}
