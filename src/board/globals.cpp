// Module globals, all 0 when the library is loaded.
#include "board/board.h"

// Handle of this library's module; the dialogs load their resources from it and read its version
// information through it.
HMODULE ghModule = nullptr;
PROFILE_INFO* pProfileInfo = nullptr;
BOARD_INFO* pBoardInfo = nullptr;
HDC hDCDCI = nullptr;
HWND hWndDCI = nullptr;
DWORD gScreenWidth = 0;
DWORD gScreenHeight = 0;
WORD gwDspDepth = 0;
DWORD dwIPAddrOffset = 0;
DWORD dwIPMemSize = 0;
// Compared with LARGE_FRAME_BUFFER to pick the default capture size, 320x240 at or above it and
// 160x120 below.
DWORD FBSize = 0;
// Values below KALLIX_CHIP select format 1 and the plain Video Format dialog.
DWORD ZelVgaChipIs = 0;
DWORD I2C_Decoder = 0;
DWORD I2C_Scaler = 0;
DWORD TvTunerExists = 0;
DWORD fTessaroBoard = 0;

// VC_OpenProfileAccess keeps only the pointer, so a profile opened with this name can rely on it
// for the library's lifetime.
const WCHAR gszServiceName[] = TEXT("zelcap");
