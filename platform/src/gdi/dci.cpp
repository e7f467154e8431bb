// The display-control interface: the display driver's DCI provider and window watches.
#include <map>
#include <mutex>
#include <vector>

#include "display/display_adapter.h"
#include "gdi/gdi_internal.h"
#include "win/dciman.h"
#include "win/winbase.h"
#include "user/windows_internal.h"

namespace {

struct Watch {
    HWND window = nullptr;
    WINWATCHNOTIFYPROC proc = nullptr;
    LPARAM param = 0;
};

// Watch handles are values from 0x50000000 up, never reused within a process, so a
// closed watch names nothing.
struct WatchTable {
    std::mutex mutex;
    std::map<uintptr_t, Watch> watches;
    uintptr_t next = 0x50000000;
};

WatchTable& Watches() {
    static WatchTable* table = new WatchTable;  // never destroyed: windows may go at exit
    return *table;
}

}  // namespace

HDC DCIOpenProvider(void) {
    // A display driver without a DCI provider gives nothing to open.
    if (!platform::detail::DisplayAdapter::Instance().DciPresent()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return platform::detail::CreateProviderDc();
}

void DCICloseProvider(HDC hdc) { platform::detail::DestroyProviderDc(hdc); }

HWINWATCH WinWatchOpen(HWND hwnd) {
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    WatchTable& table = Watches();
    std::lock_guard lock(table.mutex);
    const uintptr_t value = table.next++;
    table.watches.emplace(value, Watch{hwnd, nullptr, 0});
    return reinterpret_cast<HWINWATCH>(value);
}

BOOL WinWatchNotify(HWINWATCH hww, WINWATCHNOTIFYPROC callback, LPARAM notifyparam) {
    WatchTable& table = Watches();
    std::lock_guard lock(table.mutex);
    auto it = table.watches.find(reinterpret_cast<uintptr_t>(hww));
    if (it == table.watches.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    it->second.proc = callback;
    it->second.param = notifyparam;
    return TRUE;
}

void WinWatchClose(HWINWATCH hww) {
    WatchTable& table = Watches();
    std::lock_guard lock(table.mutex);
    table.watches.erase(reinterpret_cast<uintptr_t>(hww));
}

namespace platform {

size_t DciProviderOpenCount() { return detail::ProviderDcCount(); }

size_t WindowWatchCount() {
    WatchTable& table = Watches();
    std::lock_guard lock(table.mutex);
    return table.watches.size();
}

}  // namespace platform

namespace platform::wm {

void NotifyWindowWatches(HWND hWnd, DWORD code) {
    struct Call {
        uintptr_t handle;
        WINWATCHNOTIFYPROC proc;
        LPARAM param;
    };
    std::vector<Call> calls;
    {
        WatchTable& table = Watches();
        std::lock_guard lock(table.mutex);
        for (const auto& [value, watch] : table.watches)
            if (watch.window == hWnd && watch.proc != nullptr) calls.push_back({value, watch.proc, watch.param});
    }
    // A procedure may close its own watch (or another): each is called only while it is open.
    for (const Call& call : calls) {
        {
            WatchTable& table = Watches();
            std::lock_guard lock(table.mutex);
            if (table.watches.count(call.handle) == 0) continue;
        }
        call.proc(reinterpret_cast<HWINWATCH>(call.handle), hWnd, code, call.param);
    }
}

}  // namespace platform::wm
