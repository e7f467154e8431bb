// Dialog templates among a module's resources.
#include "user/dialog_template.h"
#include "win/winbase.h"

namespace platform::wm {

// Finds a dialog-type resource called name in the module, loads and locks it, and returns its
// bytes as a span. The span is cleared first and stays empty on failure.
bool FindDialogResource(HINSTANCE instance, LPCWSTR name, std::span<const BYTE>& bytes) {
    bytes = {};
    HRSRC found = FindResourceW(instance, name, RT_DIALOG);
    if (found == nullptr) return false;
    const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(instance, found)));
    if (data == nullptr) return false;
    bytes = {data, SizeofResource(instance, found)};
    return true;
}

}  // namespace platform::wm
