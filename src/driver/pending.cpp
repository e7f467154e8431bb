// Handlers whose subsystems are not built yet. Each answers what the router answers
// for a message it does not serve (DV_ERR_NOTSUPPORTED), or failure. A subsystem that
// is built removes its entries from this file.
#include "dialogs/dialogs.h"
#include "display/display.h"
#include "driver/driver.h"
#include "format/format.h"
#include "vcuser/vcuser.h"

// Dialogs.
DWORD dvmDialog(DWORD_PTR, HWND, LPARAM) { return DV_ERR_NOTSUPPORTED; }
LRESULT Config(HWND, HMODULE, PROFILE_INFO*) { return DRVCNF_CANCEL; }
