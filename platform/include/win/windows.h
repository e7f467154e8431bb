// The whole Win32 subset.
#pragma once
#include "wintypes.h"
#include "winerror.h"
#include "winbase.h"
#include "winreg.h"
#include "winsvc.h"
#include "wingdi.h"
#include "winuser.h"
#include "winver.h"
#include "mmsystem.h"
#include "vfw.h"
#include "dciman.h"
