// The board record that all channels share, its settings records, and the module globals.
#pragma once
#include <cstddef>

#include "board/profile.h"
#include "win32.h"

struct VC_DEVICE;

// Settings records. They cross the kernel boundary and are written raw into the
// settings file, so their layout is fixed: 32-bit little-endian fields, the first
// being the record's own size (also the length of the request that sends it).
typedef struct tagCONFIG_FORMAT {
    DWORD dwSize;            // 24
    DWORD dwWidth;           // capture width in pixels
    DWORD dwHeight;          // capture height in pixels
    DWORD dwFormat;          // format code 0..8
    DWORD dwTransTable;      // 32-bit address of the colour translation table, or 0
    DWORD dwTransTableSize;  // 32768 once the table exists, else 0
} CONFIG_FORMAT;

typedef struct tagCONFIG_SOURCE {
    DWORD dwSize;       // 12
    DWORD dwVideoStd;   // 0 NTSC, 1 PAL, 2 SECAM
    DWORD dwConnector;  // 0 TV tuner, 1 AV video, 2 S-Video, 3 MPEG
} CONFIG_SOURCE;

typedef struct tagCONFIG_DISPLAY {
    DWORD dwSize;        // 28
    DWORD dwBrightness;
    DWORD dwSaturation;
    DWORD dwContrast;
    LONG lHue;           // signed
    DWORD dwHFilter;     // 0..7
    DWORD dwVFilter;     // 0..3
} CONFIG_DISPLAY;

static_assert(sizeof(CONFIG_FORMAT) == 24 && offsetof(CONFIG_FORMAT, dwFormat) == 12 &&
                  offsetof(CONFIG_FORMAT, dwTransTable) == 16 && offsetof(CONFIG_FORMAT, dwTransTableSize) == 20,
              "CONFIG_FORMAT layout");
static_assert(sizeof(CONFIG_SOURCE) == 12 && offsetof(CONFIG_SOURCE, dwVideoStd) == 4 &&
                  offsetof(CONFIG_SOURCE, dwConnector) == 8,
              "CONFIG_SOURCE layout");
static_assert(sizeof(CONFIG_DISPLAY) == 28 && offsetof(CONFIG_DISPLAY, dwBrightness) == 4 &&
                  offsetof(CONFIG_DISPLAY, dwSaturation) == 8 && offsetof(CONFIG_DISPLAY, dwContrast) == 12 &&
                  offsetof(CONFIG_DISPLAY, lHue) == 16 && offsetof(CONFIG_DISPLAY, dwHFilter) == 20 &&
                  offsetof(CONFIG_DISPLAY, dwVFilter) == 24,
              "CONFIG_DISPLAY layout");

// The client's stream callback, filled at stream initialisation.
typedef struct tagSTREAM_CALLBACK {
    DWORD_PTR dwCallback;      // window, thread or function
    DWORD dwFlags;             // high 16 bits: the flags given to DriverCallback
    DWORD_PTR hDriver;         // the driver handle given to DriverCallback
    DWORD_PTR dwCallbackInst;  // the client's instance value
} STREAM_CALLBACK;

// A LOGPALETTE with room for 256 entries.
typedef struct tagBOARD_PALETTE {
    WORD palVersion;
    WORD palNumEntries;
    PALETTEENTRY palPalEntry[256];
} BOARD_PALETTE;
static_assert(sizeof(BOARD_PALETTE) == 4 + 4 * 256, "palette layout");

typedef struct tagBOARD_INFO {
    VC_DEVICE* pDevice;        // the open kernel device; owned by the board
    DWORD fExtInOpen;          // channel 1 is open
    DWORD fExtOutOpen;         // channel 2 is open
    DWORD fInOpen;             // channel 4 is open
    LONG nOpenCount;           // channel opens that hold the board
    RECT rcDst;                // last overlay rectangle the kernel driver accepted
    RECT rcSrc;                // last overlay offset the kernel driver accepted
    STREAM_CALLBACK StreamCallback;
    BOARD_PALETTE palDest;     // destination palette for palettised capture
    CONFIG_FORMAT cfgFormat;
    CONFIG_SOURCE cfgSource;
    CONFIG_DISPLAY cfgDisplay;
    BITMAPINFOHEADER biDest;   // the destination format the application sees
    PROFILE_INFO* pProfile;    // not owned
} BOARD_INFO;

// Module globals.
extern HMODULE ghModule;
extern PROFILE_INFO* pProfileInfo;
extern BOARD_INFO* pBoardInfo;
extern HDC hDCDCI;
extern HWND hWndDCI;
extern DWORD gScreenWidth;
extern DWORD gScreenHeight;
extern WORD gwDspDepth;
extern DWORD dwIPAddrOffset;
extern DWORD dwIPMemSize;
extern DWORD FBSize;
extern DWORD ZelVgaChipIs;
extern DWORD I2C_Decoder;
extern DWORD I2C_Scaler;
extern DWORD TvTunerExists;
extern DWORD fTessaroBoard;

extern const WCHAR gszServiceName[];  // "zelcap"

BOOL VideoSetDefaultPalette(BOARD_INFO* pBoard);
