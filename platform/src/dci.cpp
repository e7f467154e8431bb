// The display-control interface: the display driver's DCI provider.
#include "display_adapter.h"
#include "gdi_internal.h"
#include "win/dciman.h"
#include "win/winbase.h"

HDC DCIOpenProvider(void) {
    // A display driver without a DCI provider gives nothing to open.
    if (!platform::detail::DisplayAdapter::Instance().DciPresent()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return platform::detail::CreateProviderDc();
}

void DCICloseProvider(HDC hdc) { platform::detail::DestroyProviderDc(hdc); }

namespace platform {

size_t DciProviderOpenCount() { return detail::ProviderDcCount(); }

}  // namespace platform
