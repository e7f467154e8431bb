// Handlers whose subsystems are not built yet. Each answers what the router answers
// for a message it does not serve (DV_ERR_NOTSUPPORTED), or failure. A subsystem that
// is built removes its entries from this file.
#include "dialogs/dialogs.h"
#include "display/display.h"
#include "driver/driver.h"
#include "format/format.h"
#include "service/service.h"
#include "vcuser/vcuser.h"

// Channel open and close.
DWORD_PTR VideoOpen(PROFILE_INFO*, VIDEO_OPEN_PARMS* pOpenParms) {
    pOpenParms->dwError = DV_ERR_NOTSUPPORTED;
    return 0;
}
DWORD VideoClose(DWORD_PTR) { return 0; }
DWORD VideoChannelCaps(DWORD_PTR, CHANNEL_CAPS*, DWORD) { return DV_ERR_NOTSUPPORTED; }

// Configure messages and the settings file.
DWORD dvmPaletteRGB555(DWORD_PTR, UINT, LPARAM, LPVIDEOCONFIGPARMS) { return DV_ERR_NOTSUPPORTED; }
DWORD dvmSrcRect(DWORD_PTR, LPRECT, LPARAM) { return DV_ERR_NOTSUPPORTED; }
DWORD dvmDstRect(DWORD_PTR, LPRECT, LPARAM) { return DV_ERR_NOTSUPPORTED; }
DWORD dvmConfigureStorage(DWORD_PTR, LPCSTR, LPARAM) { return DV_ERR_NOTSUPPORTED; }

// Overlay update.
DWORD dvmUpdate(HWND, HDC) { return DV_ERR_NOTSUPPORTED; }

// Single frame and streams.
BOOL VC_Frame(VC_DEVICE*, LPVIDEOHDR) { return FALSE; }
DWORD VideoStreamMessage(DWORD_PTR, UINT, LPARAM, LPARAM) { return DV_ERR_NOTSUPPORTED; }

// Dialogs.
DWORD dvmDialog(DWORD_PTR, HWND, LPARAM) { return DV_ERR_NOTSUPPORTED; }
LRESULT Config(HWND, HMODULE, PROFILE_INFO*) { return DRVCNF_CANCEL; }

// Kernel driver service management.
LRESULT VC_ConfigAccess(PROFILE_INFO*) { return 0; }
LRESULT VC_RemoveDriver(PROFILE_INFO*) { return 0; }
