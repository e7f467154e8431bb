// Driver entry, routing, and channel open and close.
#pragma once
#include "board/board.h"

extern "C" LRESULT WINAPI DriverProc(DWORD_PTR dwDriverId, HDRVR hDriver, UINT uMsg, LPARAM lParam1, LPARAM lParam2);
DWORD VideoProcessMessage(DWORD_PTR dwChannel, UINT uMsg, LPARAM lParam1, LPARAM lParam2);

DWORD_PTR VideoOpen(PROFILE_INFO* pProfile, VIDEO_OPEN_PARMS* pOpenParms);
DWORD VideoClose(DWORD_PTR dwChannel);
void VideoRelease(void);
DWORD VideoChannelCaps(DWORD_PTR dwChannel, CHANNEL_CAPS* pCaps, DWORD dwSize);

// Channel ids and the configuration instance.
#define CHANNEL_EXTERNALIN 1
#define CHANNEL_EXTERNALOUT 2
#define CHANNEL_IN 4
#define CONFIG_INSTANCE_ID 9999
