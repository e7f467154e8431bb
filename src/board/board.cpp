// The board record's default palette.
#include "board/board.h"

// A new board gets a 64-step grey ramp and no translation table.
BOOL VideoSetDefaultPalette(BOARD_INFO* pBoard) {
    pBoard->palDest.palVersion = 0x300;
    pBoard->palDest.palNumEntries = 64;
    pBoard->cfgFormat.dwTransTable = 0;
    pBoard->cfgFormat.dwTransTableSize = 0;
    for (int i = 0; i < 64; i++) {
        const BYTE level = static_cast<BYTE>((255 * i) / 63);
        pBoard->palDest.palPalEntry[i].peRed = level;
        pBoard->palDest.palPalEntry[i].peGreen = level;
        pBoard->palDest.palPalEntry[i].peBlue = level;
        pBoard->palDest.palPalEntry[i].peFlags = 0;
    }
    return TRUE;
}
