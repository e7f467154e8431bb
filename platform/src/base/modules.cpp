// Libraries and module handles.
#include "base/modules.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/machine.h"
#include "base/resources.h"
#include "win/winbase.h"

namespace platform::modules {
namespace {

// One entry per base address. loads counts Load calls not yet matched by Unload; dl is the single
// dlopen reference the entry keeps.
struct Module {
    void* dl = nullptr;  // dlopen handle when loaded through Load
    int loads = 0;
    std::string fileName;
};

struct Registry {
    std::mutex mutex;
    std::map<uintptr_t, Module> byBase;
};

Registry& TheRegistry() {
    // Allocated once and never deleted, so calls made while the process exits still find it.
    static Registry* r = new Registry;
    return *r;
}

// Returns 0 when no mapped object contains the address; the file name is written only when one is
// found and asked for.
uintptr_t BaseOfAddress(const void* address, std::string* fileName) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fbase) return 0;
    if (fileName && info.dli_fname) *fileName = info.dli_fname;
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

}  // namespace

HMODULE Load(const std::string& path) {
    // RTLD_NOW resolves every symbol at load, so a missing one fails here with ERROR_MOD_NOT_FOUND
    // rather than at its first use.
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    link_map* map = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        dlclose(dl);
        SetLastError(ERROR_BAD_FORMAT);
        return nullptr;
    }
    // The load bias of a shared object is its base address, the same value dladdr reports.
    const uintptr_t base = static_cast<uintptr_t>(map->l_addr);
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    // A new base gets an empty entry here.
    Module& m = r.byBase[base];
    if (m.dl) {
        // A second Load of one library returns the same handle. After two Loads, the entry keeps
        // one dlopen reference with loads 2, and it takes two Unloads to close it.
        dlclose(dl);  // already held once: keep a single dlopen reference per load count
    } else {
        m.dl = dl;
    }
    ++m.loads;
    // The latest path wins, so a library loaded through two paths reports the second.
    m.fileName = path;
    return reinterpret_cast<HMODULE>(base);
}

void Unload(HMODULE module) {
    void* dl = nullptr;
    {
        Registry& r = TheRegistry();
        std::lock_guard lock(r.mutex);
        auto it = r.byBase.find(reinterpret_cast<uintptr_t>(module));
        // An unknown handle is ignored, with no last error set.
        if (it == r.byBase.end() || it->second.loads == 0) return;
        if (--it->second.loads == 0) {
            dl = it->second.dl;
            r.byBase.erase(it);
        }
    }
    // dlclose runs after the mutex is released, so finalizers in the library can call Load or
    // Unload without blocking on the lock.
    if (dl) {
        dlclose(dl);
        // Another library may be mapped at this base later: its resources are its own.
        platform::resources::ForgetModule(module);
    }
}

void* Symbol(HMODULE module, const char* name) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.byBase.find(reinterpret_cast<uintptr_t>(module));
    // Only modules loaded through Load have a dlopen handle; the program and the libraries it
    // links give null.
    if (it == r.byBase.end() || !it->second.dl) return nullptr;
    return dlsym(it->second.dl, name);
}

HMODULE ProgramModule() {
    // The program headers lie inside the program's first mapping, whose start is its base.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<const void*>(getauxval(AT_PHDR)), &info)) return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

std::string FileName(HMODULE module) {
    // A null handle means the program itself.
    if (!module) module = ProgramModule();
    {
        Registry& r = TheRegistry();
        std::lock_guard lock(r.mutex);
        auto it = r.byBase.find(reinterpret_cast<uintptr_t>(module));
        // The registry is checked first, then the program, then the dynamic loader.
        if (it != r.byBase.end()) return it->second.fileName;
    }
    if (module && module == ProgramModule()) {
        char exe[4096];
        // readlink writes no terminator; the count it returns bounds the string, and a failure
        // gives an empty name.
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
    }
    std::string fileName;
    Dl_info info{};
    // Only the start of a module names it; an address inside one does not.
    if (dladdr(module, &info) && info.dli_fbase == module && info.dli_fname) fileName = info.dli_fname;
    return fileName;
}

}  // namespace platform::modules

using namespace platform::modules;

HMODULE PlatformModuleFromAddress(const void* addressInModule) {
    // Any address inside a mapped object gives that object's base, and an unmapped address gives
    // null.
    return reinterpret_cast<HMODULE>(BaseOfAddress(addressInModule, nullptr));
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::string name = FileName(hModule);
    if (name.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    const std::u16string wide = platform::FromUtf8(name);
    // Lengths are counted in UTF-16 units. With nSize 5 and a seven-unit name, four units and a
    // terminator are copied, 5 is returned and ERROR_INSUFFICIENT_BUFFER is set; a name that fits
    // returns its length without the terminator.
    if (wide.size() >= nSize) {
        wide.copy(lpFilename, nSize - 1);
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    wide.copy(lpFilename, wide.size());
    lpFilename[wide.size()] = 0;
    return static_cast<DWORD>(wide.size());
}

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    if (!lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::filesystem::path path(platform::ToUtf8(lpLibFileName));
    // A relative name is looked up under the system directory only; "x.so" becomes
    // SystemDirectory()/x.so.
    if (path.is_relative()) path = platform::SystemDirectory() / path;
    return Load(path.string());
}

BOOL FreeLibrary(HMODULE hLibModule) {
    if (!hLibModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Any handle that is not null gives TRUE, even one that Load never returned.
    Unload(hLibModule);
    return TRUE;
}

void* GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    void* p = Symbol(hModule, lpProcName);
    // On success the last error is left as it was.
    if (!p) SetLastError(ERROR_PROC_NOT_FOUND);
    return p;
}
