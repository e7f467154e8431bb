// Libraries, module handles and string resources.
#include "modules.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/machine.h"
#include "win/winbase.h"

namespace platform::modules {
namespace {

// One loaded object, keyed by its base address. loads counts the Load calls not yet matched by
// Unload, and dl is the one dlopen handle held for them. resources is set only by
// PlatformRegisterModuleResources, so an entry can have resources without dl, or dl without
// resources.
struct Module {
    void* dl = nullptr;  // dlopen handle when loaded through Load
    int loads = 0;
    std::string fileName;
    const MODULE_RESOURCES* resources = nullptr;
};

// byBase holds every module that Load or the resource registration has seen. Entries are never
// erased, so a module's file name and resources outlast its unloading.
struct Registry {
    std::mutex mutex;
    std::map<uintptr_t, Module> byBase;
};

// Allocated once and never deleted, like the driver table.
Registry& TheRegistry() {
    static Registry* r = new Registry;
    return *r;
}

// Returns 0 when the address lies in no loaded object; fileName is filled only when dladdr reports
// a file name.
uintptr_t BaseOfAddress(const void* address, std::string* fileName) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fbase) return 0;
    if (fileName && info.dli_fname) *fileName = info.dli_fname;
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

}  // namespace

HMODULE Load(const std::string& path) {
    // RTLD_NOW resolves every symbol at load, so a library with an unresolved import fails here
    // with ERROR_MOD_NOT_FOUND rather than at a later call. RTLD_LOCAL keeps its symbols out of
    // the lookup for libraries loaded after it.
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
    // A library registered earlier, by Load or by its own resource registration, is found under
    // the same base and shares that entry.
    Module& m = r.byBase[base];
    // Worked example: two Loads of one path. The second dlclose undoes the second dlopen, loads
    // becomes 2, and only the second Unload closes the library.
    if (m.dl) {
        dlclose(dl);  // already held once: keep a single dlopen reference per load count
    } else {
        m.dl = dl;
    }
    ++m.loads;
    // Each Load records the path it was given, so the last path used names the module.
    m.fileName = path;
    return reinterpret_cast<HMODULE>(base);
}

// Unknown handles and modules already at zero loads are ignored. dlclose runs after the lock is
// released, so code that dlclose runs inside the library can call these functions without waiting
// on a lock its own thread holds.
void Unload(HMODULE module) {
    void* dl = nullptr;
    {
        Registry& r = TheRegistry();
        std::lock_guard lock(r.mutex);
        auto it = r.byBase.find(reinterpret_cast<uintptr_t>(module));
        if (it == r.byBase.end() || it->second.loads == 0) return;
        if (--it->second.loads == 0) {
            dl = it->second.dl;
            // The resources stay registered: a library that really goes away registers
            // them again from its static initialiser when it is loaded anew.
            it->second.dl = nullptr;
        }
    }
    if (dl) dlclose(dl);
}

// Only a module currently held through Load is searched. A module known only from resource
// registration, or one fully unloaded, answers null.
void* Symbol(HMODULE module, const char* name) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.byBase.find(reinterpret_cast<uintptr_t>(module));
    if (it == r.byBase.end() || !it->second.dl) return nullptr;
    return dlsym(it->second.dl, name);
}

// Empty for an unknown handle.
std::string FileName(HMODULE module) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.byBase.find(reinterpret_cast<uintptr_t>(module));
    return it == r.byBase.end() ? std::string() : it->second.fileName;
}

// Null for an unknown module or one that registered no resources.
const MODULE_RESOURCES* Resources(HMODULE module) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.byBase.find(reinterpret_cast<uintptr_t>(module));
    return it == r.byBase.end() ? nullptr : it->second.resources;
}

}  // namespace platform::modules

using namespace platform::modules;

// The library's entry is found from any address inside it, so this entry is the same one Load
// uses. cbSize must cover at least a DWORD. A later call replaces the resources, but a file name
// already recorded by Load is kept.
BOOL PlatformRegisterModuleResources(const void* addressInModule, const MODULE_RESOURCES* resources) {
    std::string fileName;
    const uintptr_t base = BaseOfAddress(addressInModule, &fileName);
    if (!base || !resources || resources->cbSize < sizeof(DWORD)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    Module& m = r.byBase[base];
    m.resources = resources;
    if (m.fileName.empty()) m.fileName = fileName;
    return TRUE;
}

// Null for an address outside every loaded object; the module need not be in the registry.
HMODULE PlatformModuleFromAddress(const void* addressInModule) {
    return reinterpret_cast<HMODULE>(BaseOfAddress(addressInModule, nullptr));
}

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const MODULE_RESOURCES* res = Resources(hInstance);
    if (!res) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    // The last entry with language 1033 wins, else the first entry with the id. For example,
    // entries in 1031, 1033 and 1036 give the 1033 one, and entries in 1031 and 1036 alone give
    // 1031.
    const RESOURCE_STRING* found = nullptr;
    for (UINT i = 0; i < res->stringCount; ++i) {
        const RESOURCE_STRING& s = res->strings[i];
        if (s.id != uID) continue;
        if (!found || s.language == 1033) found = &s;
    }
    // An empty string is treated as a missing one.
    if (!found || !found->text || found->text[0] == 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        if (cchBufferMax > 0) lpBuffer[0] = 0;
        return 0;
    }
    const int length = lstrlenW(found->text);
    // The returned length does not count a terminator, and lpBuffer must have room for a pointer.
    if (cchBufferMax == 0) {
        // Documented form: the buffer receives a read-only pointer to the resource itself.
        *reinterpret_cast<LPCWSTR*>(lpBuffer) = found->text;
        return length;
    }
    if (cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Worked example: for a 10-character text, a buffer of 4 gets 3 characters plus the terminator
    // and 3 is returned. A buffer of 1 gets only the terminator and 0 is returned.
    const int copied = length < cchBufferMax - 1 ? length : cchBufferMax - 1;
    for (int i = 0; i < copied; ++i) lpBuffer[i] = found->text[i];
    lpBuffer[copied] = 0;
    return copied;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::string name;
    // A null module means the running executable. readlink writes no terminator, so only the n
    // bytes it reports are taken.
    if (hModule) {
        name = FileName(hModule);
    } else {
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) name.assign(exe, static_cast<size_t>(n));
    }
    if (name.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    const std::u16string wide = platform::FromUtf8(name);
    // On truncation the answer is nSize, not the number of characters copied. A 10-character name
    // with nSize 4 writes 3 characters and a terminator, returns 4 and sets
    // ERROR_INSUFFICIENT_BUFFER.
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
    // A relative name is resolved against the system directory before it reaches Load.
    std::filesystem::path path(platform::ToUtf8(lpLibFileName));
    if (path.is_relative()) path = platform::SystemDirectory() / path;
    return Load(path.string());
}

// TRUE for any non-null handle, even one Load never returned, since Unload ignores unknown
// handles.
BOOL FreeLibrary(HMODULE hLibModule) {
    if (!hLibModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Unload(hLibModule);
    return TRUE;
}

// Null with ERROR_PROC_NOT_FOUND for an unknown or unloaded module as well as for a missing
// symbol.
void* GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    void* p = Symbol(hModule, lpProcName);
    if (!p) SetLastError(ERROR_PROC_NOT_FOUND);
    return p;
}
