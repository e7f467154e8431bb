// The multimedia layer's installable drivers: OpenDriver loads the library that
// serves a driver name and sends DRV_LOAD, DRV_ENABLE and DRV_OPEN; CloseDriver sends
// DRV_CLOSE and, after the library's last instance, DRV_DISABLE and DRV_FREE. A driver
// that answers DRV_CLOSE with 0 refuses the close: its instance and handle stay.
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/modules.h"
#include "platform/machine.h"
#include "win/mmsystem.h"
#include "win/winbase.h"
#include "win/winreg.h"

namespace {

// A library shared by every instance opened from the same path. instances counts the handles still
// holding it, and proc is its "DriverProc" entry, looked up once by the open that loads the
// library.
struct DriverLibrary {
    std::string path;
    HMODULE module = nullptr;
    DRIVERPROC proc = nullptr;
    int instances = 0;
};

// What an HDRVR points at: the handle value is this object's address. driverId is the driver's
// nonzero answer to DRV_OPEN, passed as the first argument of every later message for this
// instance.
struct DriverInstance {
    std::shared_ptr<DriverLibrary> library;
    DWORD_PTR driverId = 0;
};

// libraries maps each normalised path to its shared library, so a second open of the same path
// reuses it. instances is the set of live handles that Validate checks.
struct DriverTable {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<DriverLibrary>> libraries;  // by path
    std::set<DriverInstance*> instances;
};

// Allocated once and never deleted, so no static destructor runs on it at exit.
DriverTable& Table() {
    static DriverTable* t = new DriverTable;
    return *t;
}

// The library file that serves a driver name: the value of that name under the
// installable-drivers key, else the name itself taken as a file name.
std::string LibraryPathFor(LPCWSTR driverName) {
    // The name itself is kept when the key or the value is missing, is not a string type or is
    // empty.
    std::u16string file = driverName;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, DRIVERS32_KEY, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        char16_t buffer[MAX_PATH] = {};
        // The size leaves the last char16_t unused, so the zero-filled buffer stays terminated
        // even when a stored value fills it without a terminator of its own.
        DWORD type = 0, size = sizeof(buffer) - sizeof(char16_t);
        if (RegQueryValueExW(key, driverName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
                ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ) && buffer[0] != 0) {
            file = buffer;
        }
        RegCloseKey(key);
    }
    std::filesystem::path path(platform::ToUtf8(file));
    // A relative name, such as a bare file name, is taken from the system directory. Lexical
    // normalisation removes "." and ".." parts, so two spellings of one file share one
    // DriverLibrary entry.
    if (path.is_relative()) path = platform::SystemDirectory() / path;
    return path.lexically_normal().string();
}

// The pointer is only compared with the set, never dereferenced, so any value may be passed as a
// handle.
DriverInstance* Validate(HDRVR h) {
    DriverTable& t = Table();
    std::lock_guard lock(t.mutex);
    auto* inst = reinterpret_cast<DriverInstance*>(h);
    return t.instances.count(inst) ? inst : nullptr;
}

// Drops one instance from the library. The call that drops the last one erases the path, so a
// later OpenDriver loads the library afresh. That call then sends DRV_DISABLE and DRV_FREE with
// hdrvr and unloads the module.
void ReleaseLibraryIfUnused(const std::shared_ptr<DriverLibrary>& lib, HDRVR hdrvr) {
    bool last = false;
    {
        DriverTable& t = Table();
        std::lock_guard lock(t.mutex);
        if (--lib->instances == 0) {
            last = true;
            t.libraries.erase(lib->path);
        }
    }
    if (!last) return;
    // The driver is called with the table's mutex released, so a driver that calls these functions
    // while handling DRV_DISABLE or DRV_FREE does not block on a lock its own thread holds.
    lib->proc(0, hdrvr, DRV_DISABLE, 0, 0);
    lib->proc(0, hdrvr, DRV_FREE, 0, 0);
    platform::modules::Unload(lib->module);
}

}  // namespace

// Returns the instance's address as its handle, or null with the last error set. The open that
// creates the library entry also loads the module and sends DRV_LOAD and DRV_ENABLE; every open
// sends DRV_OPEN.
HDRVR OpenDriver(LPCWSTR szDriverName, LPCWSTR szSectionName, LPARAM lParam2) {
    if (!szDriverName || !*szDriverName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A null section name is accepted; any other name is compared with Drivers32 without regard to
    // case.
    if (szSectionName && lstrcmpiW(szSectionName, u"Drivers32") != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);  // only the installable-drivers section exists here
        return nullptr;
    }
    platform::BootMachine();
    const std::string path = LibraryPathFor(szDriverName);

    // The instance exists before the library is loaded because its address is the handle sent with
    // DRV_LOAD, DRV_ENABLE and DRV_OPEN.
    auto* instance = new DriverInstance;
    const HDRVR hdrvr = reinterpret_cast<HDRVR>(instance);
    std::shared_ptr<DriverLibrary> lib;
    bool fresh = false;
    {
        DriverTable& t = Table();
        std::lock_guard lock(t.mutex);
        auto it = t.libraries.find(path);
        if (it != t.libraries.end()) {
            lib = it->second;
        } else {
            lib = std::make_shared<DriverLibrary>();
            lib->path = path;
            t.libraries[path] = lib;
            fresh = true;
        }
        // The instance is counted and entered in the set before the library loads, so every
        // failure below must undo both, which fail does.
        ++lib->instances;
        instance->library = lib;
        t.instances.insert(instance);
    }
    // Undoes the registration: the handle leaves the set first, then the count drops. loaded is
    // true only after DRV_LOAD has succeeded, and then the last release also sends DRV_DISABLE and
    // DRV_FREE and unloads the module. Otherwise the count only drops, and each caller has already
    // unloaded any module it loaded.
    auto fail = [&](DWORD error, bool loaded) {
        {
            DriverTable& t = Table();
            std::lock_guard lock(t.mutex);
            t.instances.erase(instance);
        }
        if (loaded) {
            ReleaseLibraryIfUnused(lib, hdrvr);
        } else {
            DriverTable& t = Table();
            std::lock_guard lock(t.mutex);
            if (--lib->instances == 0) t.libraries.erase(lib->path);
        }
        delete instance;
        SetLastError(error);
        return static_cast<HDRVR>(nullptr);
    };

    if (fresh) {
        lib->module = platform::modules::Load(path);
        if (!lib->module) return fail(ERROR_FILE_NOT_FOUND, false);
        lib->proc = reinterpret_cast<DRIVERPROC>(platform::modules::Symbol(lib->module, "DriverProc"));
        if (!lib->proc) {
            platform::modules::Unload(lib->module);
            return fail(ERROR_PROC_NOT_FOUND, false);
        }
        // A zero answer to DRV_LOAD refuses the load; the answer to DRV_ENABLE is not checked.
        if (lib->proc(0, hdrvr, DRV_LOAD, 0, 0) == 0) {
            platform::modules::Unload(lib->module);
            return fail(ERROR_GEN_FAILURE, false);
        }
        lib->proc(0, hdrvr, DRV_ENABLE, 0, 0);
    }
    // DRV_OPEN receives a pointer to an empty wide string as lParam1, and the caller's lParam2
    // unchanged.
    static const char16_t kNoParameters[] = u"";
    const LRESULT id = lib->proc(0, hdrvr, DRV_OPEN, reinterpret_cast<LPARAM>(kNoParameters), lParam2);
    // Traced: on the only open of a library, a driver answering 0 here drops the count from 1 to
    // 0. The library then gets DRV_DISABLE and DRV_FREE and is unloaded before ERROR_OPEN_FAILED
    // is returned.
    if (id == 0) return fail(ERROR_OPEN_FAILED, true);
    instance->driverId = static_cast<DWORD_PTR>(id);
    return hdrvr;
}

LRESULT CloseDriver(HDRVR hDriver, LPARAM lParam1, LPARAM lParam2) {
    DriverInstance* inst = Validate(hDriver);
    if (!inst) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // DRV_CLOSE is sent while the handle is still in the set, so the driver sees a valid handle
    // while it closes, and a refusal leaves everything as it was.
    const LRESULT result = inst->library->proc(inst->driverId, hDriver, DRV_CLOSE, lParam1, lParam2);
    if (result == 0) return 0;  // the driver refused: the instance stays open, to be closed later
    {
        DriverTable& t = Table();
        std::lock_guard lock(t.mutex);
        if (t.instances.erase(inst) == 0) return result;  // a close on another thread ended it first
    }
    // inst still owns a reference to the library, so the library object outlives the erasing of
    // its path from the table.
    ReleaseLibraryIfUnused(inst->library, hDriver);
    delete inst;
    return result;
}

// Forwards any message to the instance's driver with its driver id. An invalid handle answers 0
// and sets ERROR_INVALID_HANDLE.
LRESULT SendDriverMessage(HDRVR hDriver, UINT message, LPARAM lParam1, LPARAM lParam2) {
    DriverInstance* inst = Validate(hDriver);
    if (!inst) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return inst->library->proc(inst->driverId, hDriver, message, lParam1, lParam2);
}

// Default answers for a driver proc: nonzero for load, free, enable and disable, DRVCNF_OK for
// install and remove, and 0 for anything else. That includes DRV_OPEN, which OpenDriver takes as a
// refused open.
LRESULT DefDriverProc(DWORD_PTR, HDRVR, UINT uMsg, LPARAM, LPARAM) {
    switch (uMsg) {
        case DRV_LOAD:
        case DRV_FREE:
        case DRV_ENABLE:
        case DRV_DISABLE:
            return 1;
        case DRV_INSTALL:
        case DRV_REMOVE:
            return DRVCNF_OK;
        default:
            return 0;
    }
}

// Null for an invalid handle; otherwise the module shared by every instance of the same library.
HMODULE GetDriverModuleHandle(HDRVR hDriver) {
    DriverInstance* inst = Validate(hDriver);
    return inst ? inst->library->module : nullptr;
}
