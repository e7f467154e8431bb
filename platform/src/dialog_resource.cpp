// Dialog templates among a module's resources.
#include "dialog_template.h"
#include "win/winbase.h"

namespace platform::wm {

bool FindDialogResource(HINSTANCE, LPCWSTR, std::span<const BYTE>& bytes) {
    bytes = {};
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return false;
}

}  // namespace platform::wm
