// The kernel driver modules loaded in this process: loading a module from its
// service's image path and running its entry, and unloading it.
#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kernel/kernel_modules.h"
#include "registry/registry_key.h"
#include "base/objects.h"
#include "platform/machine.h"
#include "win/winbase.h"
#include "win/winreg.h"
#include "win/winsvc.h"

namespace platform {
namespace {

constexpr std::u16string_view kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";

// Upper-cases only ASCII a to z and leaves every other code unit as it is, so "Beep" and "BEEP"
// fold to the same key while non-ASCII letters still differ by case.
std::u16string FoldName(std::u16string_view name) {
    std::u16string folded(name);
    for (auto& c : folded)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return folded;
}

// Checks the length first, so substr never clips and a text shorter than the prefix never matches;
// e.g. "\SYSTEMROOT\x" starts with "\SystemRoot\".
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && FoldName(text.substr(0, prefix.size())) == FoldName(prefix);
}

// The driver object's ServiceName points into serviceName, and registryPath is handed to
// DriverEntry, so each module sits behind a unique_ptr and keeps its address when the pointer
// moves from the local into the map.
struct LoadedModule {
    std::u16string serviceName;
    std::u16string registryPath;
    void* library = nullptr;
    DRIVER_OBJECT driver{};
};

// Loading and unloading are serialised by one lock; it is recursive so that a
// DriverEntry may look up its own module's symbols.
struct ModuleTable {
    std::recursive_mutex mutex;
    std::map<std::u16string, std::unique_ptr<LoadedModule>> modules;  // by folded service name
};

ModuleTable& Modules() {
    // Allocated once and never deleted, so static destructors at exit never destroy the table.
    static ModuleTable* table = new ModuleTable;
    return *table;
}

// Finds each component of a relative Windows path under base, ignoring case where
// the exact name is not there.
std::filesystem::path ResolveUnder(std::filesystem::path base, std::u16string_view relative) {
    size_t start = 0;
    // Uses <= so a last component with no trailing backslash is still visited;
    // "System32\drivers\x.SYS" yields three parts, then start passes the size and the loop ends.
    // Empty input returns base unchanged.
    while (start <= relative.size()) {
        size_t end = relative.find(u'\\', start);
        if (end == std::u16string_view::npos) end = relative.size();
        const std::u16string_view part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == u".") continue;
        std::filesystem::path next = base / ToUtf8(part);
        std::error_code ec;
        // When no entry matches even without case, next keeps the literal name, so later
        // components are appended beneath a path that does not exist and the caller's file check
        // then fails.
        if (!std::filesystem::exists(next, ec)) {
            const std::u16string folded = FoldName(part);
            for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
                if (FoldName(FromUtf8(entry.path().filename().string())) == folded) {
                    next = entry.path();
                    break;
                }
            }
        }
        base = std::move(next);
    }
    return base;
}

}  // namespace

std::filesystem::path ResolveImagePath(std::u16string_view imagePath) {
    if (!imagePath.empty() && imagePath.front() == u'/') return std::filesystem::path(ToUtf8(imagePath));
    // Removes at most one of the two roots, ignoring case; "\SystemRoot\System32\drivers\x.sys"
    // becomes "System32\drivers\x.sys" under the machine directory.
    for (std::u16string_view root : {u"\\SystemRoot\\", u"%SystemRoot%\\"}) {
        if (StartsWithNoCase(imagePath, root)) {
            imagePath.remove_prefix(root.size());
            break;
        }
    }
    return ResolveUnder(MachineDirectory(), imagePath);
}

DWORD LoadKernelDriver(std::u16string_view serviceName, std::string* detail) {
    ModuleTable& table = Modules();
    std::lock_guard lock(table.mutex);
    const std::u16string folded = FoldName(serviceName);
    if (serviceName.empty()) return ERROR_SERVICE_DOES_NOT_EXIST;
    // Duplicates are found by folded name, so loading "beep" while "Beep" is loaded is refused.
    if (table.modules.count(folded)) return ERROR_SERVICE_ALREADY_RUNNING;

    auto module = std::make_unique<LoadedModule>();
    module->serviceName = serviceName;
    module->registryPath = std::u16string(kServicesKey) + u"\\" + module->serviceName;
    RegistryKey key;
    // Returns before the module enters the table, so the unique_ptr frees it and nothing else
    // needs undoing.
    if (key.Open(HKEY_LOCAL_MACHINE, module->registryPath) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
    // A missing Type reads as 0 and is refused; a missing Start counts as demand start, so only an
    // explicit SERVICE_DISABLED blocks loading.
    const DWORD type = key.Dword(u"Type").value_or(0);
    if (!(type & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER))) return ERROR_NOT_SUPPORTED;
    if (key.Dword(u"Start").value_or(SERVICE_DEMAND_START) == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    // Without ImagePath, service "beep" gets "System32\drivers\beep.sys".
    const std::u16string imagePath =
        key.Text(u"ImagePath").value_or(u"System32\\drivers\\" + module->serviceName + u".sys");

    const std::filesystem::path file = ResolveImagePath(imagePath);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        if (detail) *detail = file.string() + ": no such file";
        return ERROR_FILE_NOT_FOUND;
    }
    module->library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module->library) {
        if (detail) *detail = dlerror();
        return ERROR_BAD_FORMAT;
    }
    auto entry = reinterpret_cast<PDRIVER_ENTRY>(dlsym(module->library, "DriverEntry"));
    if (!entry) {
        dlclose(module->library);
        return ERROR_PROC_NOT_FOUND;
    }
    module->driver.ServiceName = module->serviceName.c_str();
    LoadedModule& loaded = *module;
    // Entered before DriverEntry runs, so lookups by this service's name from inside the entry
    // find it; other threads wait on the lock until loading ends.
    table.modules.emplace(folded, std::move(module));

    NTSTATUS status;
    {
        SystemRightsScope kernel;  // a driver's entry runs with the machine's rights
        status = entry(&loaded.driver, loaded.registryPath.c_str());
    }
    // Undoes in this order because loaded refers to the map's object, which the erase destroys, so
    // the devices and library must be released first.
    if (!NT_SUCCESS(status)) {
        io::DeleteDriverDevices(&loaded.driver);
        dlclose(loaded.library);
        table.modules.erase(folded);
        if (detail) *detail = "DriverEntry failed";
        return RtlNtStatusToDosError(status);
    }
    return ERROR_SUCCESS;
}

DWORD UnloadKernelDriver(std::u16string_view serviceName) {
    ModuleTable& table = Modules();
    std::lock_guard lock(table.mutex);
    auto it = table.modules.find(FoldName(serviceName));
    if (it == table.modules.end()) return ERROR_SERVICE_NOT_ACTIVE;
    LoadedModule& module = *it->second;
    // A driver without DriverUnload can never be unloaded here; it stays in the table.
    if (!module.driver.DriverUnload) return ERROR_INVALID_SERVICE_CONTROL;
    if (io::DriverHasOpenFiles(&module.driver)) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    {
        SystemRightsScope kernel;
        module.driver.DriverUnload(&module.driver);
    }
    io::DeleteDriverDevices(&module.driver);
    dlclose(module.library);
    // Erased last because module refers to the object this erase destroys.
    table.modules.erase(it);
    return ERROR_SUCCESS;
}

bool IsKernelDriverLoaded(std::u16string_view serviceName) {
    ModuleTable& table = Modules();
    std::lock_guard lock(table.mutex);
    return table.modules.count(FoldName(serviceName)) != 0;
}

void* KernelModuleSymbol(std::u16string_view serviceName, const char* symbol) {
    ModuleTable& table = Modules();
    std::lock_guard lock(table.mutex);
    auto it = table.modules.find(FoldName(serviceName));
    // A null symbol returns null instead of reaching dlsym.
    if (it == table.modules.end() || symbol == nullptr) return nullptr;
    return dlsym(it->second->library, symbol);
}

}  // namespace platform
