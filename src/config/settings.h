// Capture settings records: defaults, the user's profile, and the installation settings.
#pragma once
#include "board/board.h"

typedef struct tagCONFIG_LOCATION {
    DWORD dwIOBase;       // "IOBase"
    DWORD dwInterrupt;    // "Interrupt"
    DWORD dwMemBase;      // "FrameBF"
    DWORD dwAutoChk;      // "AutoChk"
    DWORD dwIntTestFlag;  // "IntTestFlag"
} CONFIG_LOCATION;

// The context the installation passes to vidWriteConfig.
typedef struct tagINSTALL_CONTEXT {
    PROFILE_INFO* pProfile;
    CONFIG_LOCATION* pLocation;
} INSTALL_CONTEXT;

DWORD cfg_InitDefaults(BOARD_INFO* pBoard);
void cfg_SetDefaultFormat(CONFIG_FORMAT* pFormat, PROFILE_INFO* pProfile);
void cfg_SetDefaultSource(CONFIG_SOURCE* pSource, PROFILE_INFO* pProfile);
void cfg_SetDefaultDisplay(CONFIG_DISPLAY* pDisplay, PROFILE_INFO* pProfile);
BOOL cfg_SaveFormat(BOARD_INFO* pBoard);
BOOL cfg_SaveSource(BOARD_INFO* pBoard);
BOOL cfg_SaveDisplay(BOARD_INFO* pBoard);
DWORD cfg_InitLocation(PROFILE_INFO* pProfile, CONFIG_LOCATION* pLocation);
// The installation callback (an INSTALL_CONTEXT): stores the settings; answers 1.
DWORD vidWriteConfig(LPVOID pContext);
