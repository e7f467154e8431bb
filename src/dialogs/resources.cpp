// The library's resources: string table (error texts).
#include "win/windows.h"

// Each row holds a string id, language 1033 and its text. These ids are the error numbers that
// VideoGetErrorText hands to LoadStringW. Ids 13 to 15 have no row, so asking for one finds no
// string and is answered DV_ERR_PARAM1.
static const RESOURCE_STRING gStringTable[] = {
    {1, 1033,
     u"A configuration or hardware problem has occurred.\nUse the Drivers option in the Control Panel\nto "
     u"re-configure the driver."},
    {2, 1033,
     u"The port and/or interrupt settings do not match those on the card. Check your hardware settings, and then "
     u"try again."},
    {3, 1033, u"This is an error test"},
    {4, 1033, u"No Corvane capture device found.\nCheck your display adapter then try again."},
    {5, 1033, u"This capture driver only works with Corvane display drivers.\nCheck your display settings then try again."},
    {6, 1033, u"Please set Windows graphic to VIDEO mode (32K or 16M colors)."},
    {7, 1033, u"Please set Windows graphic to VIDEO mode (32K colors)."},
    {8, 1033, u"Video Input is not supported at this display resolution."},
    {9, 1033,
     u"Cannot support video port due to either memory shortage or not enough video bandwidth.\nAdd more memory or "
     u"close another video application then try again."},
    {10, 1033, u"Unknown or NO decoder found."},
    {11, 1033, u"Unknown or NO scaler found."},
    {12, 1033, u"Fail to allocate DOS memory for PCI Bus_mastering capture."},
    {16, 1033, u"Corvane Video Capture"},
};

// The record opens with its own size, then gives the table and its row count. The count is worked
// out from the array, so a row added to gStringTable needs no other change here.
static const MODULE_RESOURCES gResources = {
    sizeof(MODULE_RESOURCES),
    gStringTable,
    sizeof(gStringTable) / sizeof(gStringTable[0]),
};

// Registered when the library is loaded, so that LoadStringW finds them from the module handle.
[[maybe_unused]] static const BOOL gfResourcesRegistered = PlatformRegisterModuleResources(&gResources, &gResources);
