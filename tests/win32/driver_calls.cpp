// The rest of what the driver calls: the global heap (the board record), 8-bit files
// (the settings file), wide strings and formats, GDI, the installable-driver calls,
// window longs, dialog item messages and scroll notifications, DCI and window watches.
#include <cstring>

#include "conformance.h"

namespace conf {
namespace {

struct NotWine {
    const char* function;
    const char* reason;
};
const NotWine kNotWine[] = {
    {"DCIOpenProvider", "DCI opens the graphics controller's display driver, which Wine's null display driver is not"},
    {"DCICloseProvider", "it closes what DCIOpenProvider opened, which Wine cannot"},
    {"WinWatchOpen", "window watches belong to DCI; Wine has no implementation"},
    {"WinWatchNotify", "window watches belong to DCI; Wine has no implementation"},
    {"WinWatchClose", "window watches belong to DCI; Wine has no implementation"},
    {"ExtEscape", "the driver's escapes go to the graphics controller's display driver (off-screen memory), not Wine's"},
};

}  // namespace

const char* NotUnderWine(const char* function) {
    for (const NotWine& entry : kNotWine)
        if (std::strcmp(entry.function, function) == 0) return entry.reason;
    return nullptr;
}

void DriverCallChecks() {
}

}  // namespace conf
