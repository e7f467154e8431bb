// Dialogs and the library's resources.
#pragma once
#include "driver/board.h"

DWORD dvmDialog(DWORD_PTR dwChannel, HWND hWndParent, LPARAM dwFlags);
LRESULT Config(HWND hWndParent, HMODULE hModule, PROFILE_INFO* pProfile);
