// The operating system's interface as the driver uses it. On Windows these are the
// system's own headers, with the capture-driver declarations that its public headers
// leave to the driver kit (windows/capdrv.h); elsewhere, our Win32 subset.
#pragma once
#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>
#include <vfw.h>
#include <dciman.h>
#include <winioctl.h>

#include "windows/capdrv.h"
#else
#include "win/windows.h"
#endif

#include "windows/record_layouts.h"
