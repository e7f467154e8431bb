// Display-control interface (DCI).
#pragma once
#include "wintypes.h"

PLATFORM_API HDC DCIOpenProvider(void);
PLATFORM_API void DCICloseProvider(HDC hdc);
