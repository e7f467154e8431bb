// The driver's entry point and the routing of video-device messages.
#include "board/profile.h"
#include "dialogs/dialogs.h"
#include "display/display.h"
#include "driver/driver.h"
#include "format/format.h"
#include "service/service.h"
#include "vcuser/vcuser.h"

// The library's description.
extern "C" __attribute__((used)) const char gszDescription[] = "Video Capture driver for CORVANE";

// Copies the text of error dwError into the caller's buffer. A null record or text pointer gives
// DV_ERR_PARAM1, and a length of 0 gives DV_ERR_SIZEFIELD before anything is written.
static DWORD VideoGetErrorText(LPVIDEO_GETERRORTEXT_PARMS pParms) {
    if (pParms == NULL || pParms->lpText == NULL) return DV_ERR_PARAM1;
    // LoadStringW treats a zero-length buffer as a request for a pointer to the
    // resource, which would be written into the caller's text buffer.
    if (pParms->dwLength == 0) return DV_ERR_SIZEFIELD;
    // LoadStringW returns the count of characters copied, cutting the text to fit dwLength with
    // its terminator. A result of 0 means there is no string for that id, which is reported as
    // DV_ERR_PARAM1.
    if (LoadStringW(ghModule, pParms->dwError, pParms->lpText, (int)pParms->dwLength) > 0) return DV_ERR_OK;
    return DV_ERR_PARAM1;
}

// dwChannel is the id that VideoOpen returned for this open.
DWORD VideoProcessMessage(DWORD_PTR dwChannel, UINT uMsg, LPARAM lParam1, LPARAM lParam2) {
    switch (uMsg) {
        // These three messages share one handler, which is given uMsg to tell them apart.
        case DVM_PALETTE:
        case DVM_FORMAT:
        case DVM_PALETTERGB555:
            return dvmPaletteRGB555(dwChannel, uMsg, lParam1, (LPVIDEOCONFIGPARMS)lParam2);
        case DVM_SRC_RECT:
            return dvmSrcRect(dwChannel, (LPRECT)lParam1, lParam2);
        case DVM_DST_RECT:
            return dvmDstRect(dwChannel, (LPRECT)lParam1, lParam2);
        case DVM_GETERRORTEXT:
            return VideoGetErrorText((LPVIDEO_GETERRORTEXT_PARMS)lParam1);
        case DVM_DIALOG:
            return dvmDialog(dwChannel, (HWND)lParam1, lParam2);
        case DVM_CONFIGURESTORAGE:
            return dvmConfigureStorage(dwChannel, (LPCSTR)lParam1, lParam2);
        case DVM_GET_CHANNEL_CAPS:
            return VideoChannelCaps(dwChannel, (CHANNEL_CAPS*)lParam1, (DWORD)lParam2);
        // Only channel 2 (CHANNEL_EXTERNALOUT) paints an overlay window; every other channel
        // answers not supported.
        case DVM_UPDATE:
            if (dwChannel != CHANNEL_EXTERNALOUT) return DV_ERR_NOTSUPPORTED;
            return dvmUpdate((HWND)lParam1, (HDC)lParam2);
        // Only channel 4 (CHANNEL_IN) captures a single frame, and it needs a header pointer and a
        // board. A failed capture reads as DV_ERR_NONSPECIFIC.
        case DVM_FRAME:
            if (dwChannel != CHANNEL_IN) return DV_ERR_NOTSUPPORTED;
            if (lParam1 == 0) return DV_ERR_PARAM1;
            if (pBoardInfo == NULL) return DV_ERR_NONSPECIFIC;
            return VC_Frame(pBoardInfo->pDevice, (LPVIDEOHDR)lParam1) ? DV_ERR_OK : DV_ERR_NONSPECIFIC;
        default:
            // Messages in the stream range go to VideoStreamMessage. Any other message is not
            // supported.
            if (uMsg >= DVM_STREAM_MSG_START && uMsg <= DVM_STREAM_MSG_END)
                return VideoStreamMessage(dwChannel, uMsg, lParam1, lParam2);
            return DV_ERR_NOTSUPPORTED;
    }
}

extern "C" __attribute__((visibility("default"))) LRESULT WINAPI DriverProc(DWORD_PTR dwDriverId, HDRVR hDriver,
                                                                            UINT uMsg, LPARAM lParam1,
                                                                            LPARAM lParam2) {
    // This is answered before the switch, for any driver id, the configuration instance included.
    if (uMsg == DVM_GETVIDEOAPIVER) {
        if (lParam1 == 0) return DV_ERR_PARAM1;
        *(LPDWORD)lParam1 = VIDEOAPIVERSION;
        return DV_ERR_OK;
    }

    switch (uMsg) {
        case DRV_LOAD:
            // The module handle is taken only on the first load. A load fails (0) when profile
            // access cannot be opened.
            if (ghModule == NULL) ghModule = GetDriverModuleHandle(hDriver);
            pProfileInfo = VC_OpenProfileAccess(gszServiceName);
            return pProfileInfo != NULL ? 1 : 0;

        case DRV_ENABLE:
        case DRV_DISABLE:
        case DRV_INSTALL:
            return 1;

        case DRV_OPEN: {
            LPVIDEO_OPEN_PARMS pOpen = (LPVIDEO_OPEN_PARMS)lParam2;
            // An open without parameters is the configuration instance: id 9999 routes its later
            // messages to DefDriverProc below. Only the 'vcap' type opens a channel; VideoOpen's
            // result becomes the driver id, which later arrives as dwChannel.
            if (pOpen == NULL) return CONFIG_INSTANCE_ID;
            if (pOpen->fccType != mmioFOURCC('v', 'c', 'a', 'p')) return 0;
            return (LRESULT)VideoOpen(pProfileInfo, pOpen);
        }

        case DRV_CLOSE:
            // Closing id 0 or the configuration instance always succeeds and touches no channel.
            if (dwDriverId == 0 || dwDriverId == CONFIG_INSTANCE_ID) return 1;
            return VideoClose(dwDriverId);

        case DRV_FREE:
            // Closes the profile access that DRV_LOAD opened.
            VC_CloseProfileAccess(pProfileInfo);
            return 1;

        case DRV_CONFIGURE:
            return Config((HWND)lParam1, ghModule, pProfileInfo);

        case DRV_QUERYCONFIGURE:
            return VC_ConfigAccess(pProfileInfo);

        case DRV_REMOVE:
            // Removal is refused (0) unless configuration access is granted.
            if (VC_ConfigAccess(pProfileInfo) == 0) return 0;
            return VC_RemoveDriver(pProfileInfo);

        default:
            // Driver ids other than 0 and 9999 are open channels.
            if (dwDriverId == 0 || dwDriverId == CONFIG_INSTANCE_ID)
                return DefDriverProc(dwDriverId, hDriver, uMsg, lParam1, lParam2);
            return VideoProcessMessage(dwDriverId, uMsg, lParam1, lParam2);
    }
}
