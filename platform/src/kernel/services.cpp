// The service control manager: services, their handles, the database lock and
// machine start-up.
//
// A service is the registry key HKLM\SYSTEM\CurrentControlSet\Services\<name> with a
// REG_DWORD "Type"; its configuration is that key's values ("Type", "Start",
// "ErrorControl", "ImagePath", "DisplayName", "Group", "Tag", "DependOnService",
// "DependOnGroup", "ObjectName"), so the registry and the service calls agree in
// every process of the machine. Only kernel and file-system drivers can run here.
//
// What is machine-wide and what is the process's own:
//  - the records, and the mark of a deleted service ("DeleteFlag" = 1), live in the
//    registry;
//  - the database lock is one lock file (<machine>/scm/database.lock) held with an
//    exclusive flock, so it has one holder among all processes and threads, and is
//    given back when its manager handle is closed or its process ends;
//  - changes to the records are serialised by a second lock file (manager.lock), so
//    that checking a name and creating it, or marking and deleting, are atomic;
//  - each process runs its own instance of the machine's kernel (it boots the
//    machine at its first use), so a driver's running state is the calling
//    process's. Every process that has a service open or running holds a shared
//    flock on <machine>/scm/<NAME>.use; a service marked for deletion goes when the
//    last process lets go of it (an exclusive flock then succeeds), and a process
//    that ends lets go of it by itself.
//
// Lock order: manager.lock may be taken before the process's use table mutex, never
// while holding it, and nothing here holds either while a driver loads or unloads.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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
constexpr size_t kMaxServiceName = 256;
constexpr int kMaxDependencyDepth = 16;

std::u16string FoldName(std::u16string_view name) {
    std::u16string folded(name);
    for (auto& c : folded)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return folded;
}

std::u16string ServiceKeyPath(std::u16string_view name) { return std::u16string(kServicesKey) + u"\\" + std::u16string(name); }

bool ValidServiceName(LPCWSTR name) {
    if (!name || !*name) return false;
    const std::u16string_view view(name);
    return view.size() <= kMaxServiceName && view.find_first_of(u"\\/") == std::u16string_view::npos;
}

bool IsDriverType(DWORD type) { return type == SERVICE_KERNEL_DRIVER || type == SERVICE_FILE_SYSTEM_DRIVER; }

bool ValidServiceType(DWORD type) {
    const DWORD own = type & ~SERVICE_INTERACTIVE_PROCESS;
    if (IsDriverType(type)) return true;
    return own == SERVICE_WIN32_OWN_PROCESS || own == SERVICE_WIN32_SHARE_PROCESS;
}

// ---- rights ----

ACCESS_MASK MapManagerRights(ACCESS_MASK access) {
    ACCESS_MASK rights = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ) rights |= STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if (access & GENERIC_WRITE) rights |= STANDARD_RIGHTS_WRITE | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (access & GENERIC_EXECUTE) rights |= STANDARD_RIGHTS_EXECUTE | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    if (access & GENERIC_ALL) rights |= SC_MANAGER_ALL_ACCESS;
    return rights;
}

ACCESS_MASK MapServiceRights(ACCESS_MASK access) {
    ACCESS_MASK rights = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ)
        rights |= STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                  SERVICE_ENUMERATE_DEPENDENTS;
    if (access & GENERIC_WRITE) rights |= STANDARD_RIGHTS_WRITE | SERVICE_CHANGE_CONFIG;
    if (access & GENERIC_EXECUTE)
        rights |= STANDARD_RIGHTS_EXECUTE | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                  SERVICE_USER_DEFINED_CONTROL;
    if (access & GENERIC_ALL) rights |= SERVICE_ALL_ACCESS;
    return rights;
}

// What a standard user is granted: connecting, enumerating and querying; on a
// service, reading its configuration and status. Everything else is the administrator's.
constexpr ACCESS_MASK kStandardUserManagerRights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | STANDARD_RIGHTS_READ;
constexpr ACCESS_MASK kStandardUserServiceRights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                                   SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                                   SERVICE_USER_DEFINED_CONTROL | STANDARD_RIGHTS_READ;

bool Granted(ACCESS_MASK wanted, ACCESS_MASK standardUserRights) {
    return IsAdministrator() || (wanted & ~standardUserRights) == 0;
}

// ---- lock files ----

std::filesystem::path LockDirectory() {
    const auto dir = MachineDirectory() / "scm";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

// An open lock file; the flock it holds goes with the descriptor.
class LockFile {
public:
    LockFile() = default;
    explicit LockFile(const std::filesystem::path& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {}
    ~LockFile() {
        if (fd_ >= 0) close(fd_);
    }
    LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    LockFile& operator=(LockFile&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    bool IsOpen() const { return fd_ >= 0; }
    bool Lock(int operation) {
        if (fd_ < 0) return false;
        int result;
        do result = flock(fd_, operation);
        while (result != 0 && errno == EINTR);
        return result == 0;
    }

private:
    int fd_ = -1;
};

// Serialises changes to the service records among all processes of the machine.
class ManagerMutex {
public:
    ManagerMutex() : file_(LockDirectory() / "manager.lock") { file_.Lock(LOCK_EX); }

private:
    LockFile file_;
};

// A name too long for a file name is cut and told apart by its hash.
std::filesystem::path UseFilePath(std::u16string_view name) {
    const std::u16string folded = FoldName(name);
    std::string file = ToUtf8(folded);
    if (file.size() > 200) file = file.substr(0, 100) + "-" + std::to_string(std::hash<std::u16string>{}(folded));
    return LockDirectory() / (file + ".use");
}

// ---- registry records ----

class Key : public RegistryKey {
public:
    // The manager reads and writes the records with the machine's rights.
    bool Open(std::u16string_view path, REGSAM access = KEY_READ) {
        SystemRightsScope system;
        return RegistryKey::Open(HKEY_LOCAL_MACHINE, path, access) == ERROR_SUCCESS;
    }
    bool Create(std::u16string_view path) {
        SystemRightsScope system;
        return RegistryKey::Create(HKEY_LOCAL_MACHINE, path) == ERROR_SUCCESS;
    }

    LSTATUS SetDword(const char16_t* name, DWORD value) {
        SystemRightsScope system;
        return RegSetValueExW(get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    LSTATUS SetText(const char16_t* name, DWORD type, std::u16string_view value) {
        SystemRightsScope system;
        const std::u16string text(value);
        return RegSetValueExW(get(), name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    }
    LSTATUS SetList(const char16_t* name, const std::vector<std::u16string>& list) {
        SystemRightsScope system;
        std::u16string text;
        for (const auto& item : list) text += item + u'\0';
        text += u'\0';
        if (list.empty()) text += u'\0';
        return RegSetValueExW(get(), name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(text.data()),
                              static_cast<DWORD>(text.size() * sizeof(char16_t)));
    }
    void Delete(const char16_t* name) {
        SystemRightsScope system;
        RegDeleteValueW(get(), name);
    }
};

// A service exists when its key has a "Type".
bool ServiceExists(std::u16string_view name) {
    Key key;
    return key.Open(ServiceKeyPath(name)) && key.Dword(u"Type").has_value();
}

bool MarkedForDeletion(std::u16string_view name) {
    Key key;
    return key.Open(ServiceKeyPath(name)) && key.Dword(u"DeleteFlag").value_or(0) != 0;
}

// Deletes a key with everything below it.
void DeleteTree(HKEY parent, const std::u16string& name) {
    SystemRightsScope system;
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    std::vector<std::u16string> children;
    for (DWORD index = 0;; ++index) {
        WCHAR child[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, index, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        children.emplace_back(child);
    }
    for (const auto& child : children) DeleteTree(key, child);
    RegCloseKey(key);
    RegDeleteKeyW(parent, name.c_str());
}

// The services of the machine, by the names their keys have.
std::vector<std::u16string> ServiceNames() {
    std::vector<std::u16string> names;
    Key services;
    if (!services.Open(kServicesKey)) return names;
    for (DWORD index = 0;; ++index) {
        WCHAR name[kMaxServiceName + 1];
        DWORD length = kMaxServiceName + 1;
        const LSTATUS result = RegEnumKeyExW(services.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result == ERROR_SUCCESS && ServiceExists(name)) names.emplace_back(name);
    }
    return names;
}

// The multi-string of a CreateServiceW/ChangeServiceConfigW dependencies argument.
std::vector<std::u16string> SplitMultiString(LPCWSTR list) {
    std::vector<std::u16string> items;
    if (!list) return items;
    while (*list) {
        const std::u16string_view item(list);
        items.emplace_back(item);
        list += item.size() + 1;
    }
    return items;
}

// ---- the process's use of services ----

// Each service this process has open or running holds the shared flock of its use
// file. Counted per service: open handles, plus one while its driver runs here.
class UseTable {
public:
    void Acquire(std::u16string_view name) {
        std::lock_guard lock(mutex_);
        Use& use = uses_[FoldName(name)];
        if (use.count++ == 0) {
            use.file = LockFile(UseFilePath(name));
            use.file.Lock(LOCK_SH);
        }
    }
    // Lets go of one use; the last one of a service marked for deletion deletes it
    // unless another process still has it.
    void Release(std::u16string_view name) {
        LockFile file;
        {
            std::lock_guard lock(mutex_);
            auto it = uses_.find(FoldName(name));
            if (it == uses_.end()) return;
            if (--it->second.count > 0) return;
            file = std::move(it->second.file);
            uses_.erase(it);
        }
        if (!MarkedForDeletion(name)) return;
        ManagerMutex manager;
        DeleteIfUnused(name, std::move(file));
    }
    // With the manager mutex held: deletes a marked service that no process uses. The
    // caller's own use (if any) is given in file.
    static void DeleteIfUnused(std::u16string_view name, LockFile file) {
        if (!file.IsOpen()) file = LockFile(UseFilePath(name));
        if (!file.Lock(LOCK_EX | LOCK_NB)) return;  // another process still has it
        if (!MarkedForDeletion(name)) return;
        Key services;
        if (services.Open(kServicesKey, KEY_ALL_ACCESS)) DeleteTree(services.get(), std::u16string(name));
    }

private:
    struct Use {
        int count = 0;
        LockFile file;
    };
    std::mutex mutex_;
    std::map<std::u16string, Use> uses_;
};

UseTable& Uses() {
    static UseTable* table = new UseTable;  // never destroyed: handles may be closed at exit
    return *table;
}

// The last start failure of each service in this process, for its status.
struct ExitCodes {
    std::mutex mutex;
    std::map<std::u16string, DWORD> byName;
};

ExitCodes& LastExitCodes() {
    static ExitCodes* codes = new ExitCodes;
    return *codes;
}

void SetExitCode(std::u16string_view name, DWORD code) {
    ExitCodes& codes = LastExitCodes();
    std::lock_guard lock(codes.mutex);
    codes.byName[FoldName(name)] = code;
}

DWORD ExitCode(std::u16string_view name) {
    ExitCodes& codes = LastExitCodes();
    std::lock_guard lock(codes.mutex);
    auto it = codes.byName.find(FoldName(name));
    return it == codes.byName.end() ? DWORD(ERROR_SERVICE_NEVER_STARTED) : it->second;
}

// ---- starting and stopping drivers ----

// The documented errors of a failed start, from the module loader's.
DWORD StartError(DWORD loadError) {
    switch (loadError) {
        case ERROR_FILE_NOT_FOUND: return ERROR_PATH_NOT_FOUND;
        case ERROR_BAD_FORMAT:
        case ERROR_PROC_NOT_FOUND: return ERROR_BAD_EXE_FORMAT;
        default: return loadError;
    }
}

// Starts a service's driver in this process, its dependencies first.
DWORD StartDriver(const std::u16string& name, int depth = 0) {
    if (depth > kMaxDependencyDepth) return ERROR_CIRCULAR_DEPENDENCY;
    Key key;
    if (!key.Open(ServiceKeyPath(name)) || !key.Dword(u"Type")) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (key.Dword(u"DeleteFlag").value_or(0)) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (!IsDriverType(*key.Dword(u"Type"))) return ERROR_NOT_SUPPORTED;  // only drivers run on this machine
    if (key.Dword(u"Start").value_or(SERVICE_DEMAND_START) == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    if (IsKernelDriverLoaded(name)) return ERROR_SERVICE_ALREADY_RUNNING;
    for (const auto& dependency : key.List(u"DependOnService")) {
        if (FoldName(dependency) == FoldName(name)) return ERROR_CIRCULAR_DEPENDENCY;
        if (!ServiceExists(dependency)) return ERROR_SERVICE_DEPENDENCY_DELETED;
        const DWORD result = StartDriver(dependency, depth + 1);
        if (result == ERROR_CIRCULAR_DEPENDENCY) return result;
        if (result != ERROR_SUCCESS && result != ERROR_SERVICE_ALREADY_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    const DWORD result = LoadKernelDriver(name);
    if (result == ERROR_SUCCESS) {
        Uses().Acquire(name);
        SetExitCode(name, ERROR_SUCCESS);
        return ERROR_SUCCESS;
    }
    if (result == ERROR_SERVICE_ALREADY_RUNNING) return result;
    SetExitCode(name, StartError(result));
    return StartError(result);
}

// A running driver of this process that depends on the service.
bool HasRunningDependent(const std::u16string& name) {
    for (const auto& other : ServiceNames()) {
        if (!IsKernelDriverLoaded(other)) continue;
        Key key;
        if (!key.Open(ServiceKeyPath(other))) continue;
        for (const auto& dependency : key.List(u"DependOnService"))
            if (FoldName(dependency) == FoldName(name)) return true;
    }
    return false;
}

DWORD StopDriver(const std::u16string& name) {
    if (!IsKernelDriverLoaded(name)) return ERROR_SERVICE_NOT_ACTIVE;
    if (HasRunningDependent(name)) return ERROR_DEPENDENT_SERVICES_RUNNING;
    const DWORD result = UnloadKernelDriver(name);
    if (result == ERROR_SUCCESS) {
        SetExitCode(name, ERROR_SUCCESS);
        Uses().Release(name);
    }
    return result;
}

// ---- handles ----

class ManagerHandle;

class ServiceHandle : public ServiceControlObject {
public:
    ServiceHandle(ACCESS_MASK access, std::u16string name)
        : ServiceControlObject(Type::Service, access, std::move(name)) {}
    void HandleClosed() override { Uses().Release(serviceName); }
};

// The database lock: at most one among all processes and threads of the machine.
struct DatabaseLock {
    LockFile file;
    const KernelObject* owner = nullptr;  // the manager handle's object that took it
};

struct LockTable {
    std::mutex mutex;
    std::map<SC_LOCK, std::unique_ptr<DatabaseLock>> locks;
};

LockTable& Locks() {
    static LockTable* table = new LockTable;
    return *table;
}

void ReleaseLocksOf(const KernelObject* owner) {
    LockTable& table = Locks();
    std::lock_guard lock(table.mutex);
    std::erase_if(table.locks, [owner](const auto& entry) { return entry.second->owner == owner; });
}

class ManagerHandle : public ServiceControlObject {
public:
    explicit ManagerHandle(ACCESS_MASK access) : ServiceControlObject(Type::Manager, access) {}
    // Closing the manager handle gives back the database lock taken through it.
    void HandleClosed() override { ReleaseLocksOf(this); }
};

std::shared_ptr<ServiceControlObject> Reference(SC_HANDLE handle, ServiceControlObject::Type type, ACCESS_MASK needed) {
    auto object = ReferenceHandleAs<ServiceControlObject>(reinterpret_cast<HANDLE>(handle), ObjectKind::ServiceControl);
    if (!object || object->type != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if ((object->access & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

SC_HANDLE InsertServiceHandle(ACCESS_MASK access, const std::u16string& name) {
    Uses().Acquire(name);
    return reinterpret_cast<SC_HANDLE>(InsertHandle(std::make_shared<ServiceHandle>(access, name)));
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The next tag in a load-order group.
DWORD NextTag(std::u16string_view group) {
    DWORD tag = 0;
    for (const auto& name : ServiceNames()) {
        Key key;
        if (!key.Open(ServiceKeyPath(name))) continue;
        const auto other = key.Text(u"Group");
        if (other && FoldName(*other) == FoldName(group)) tag = std::max(tag, key.Dword(u"Tag").value_or(0));
    }
    return tag + 1;
}

// A display name that names another service, or is another's display name.
bool DisplayNameTaken(std::u16string_view display, std::u16string_view self) {
    const std::u16string folded = FoldName(display);
    for (const auto& name : ServiceNames()) {
        if (FoldName(name) == FoldName(self)) continue;
        if (FoldName(name) == folded) return true;
        Key key;
        if (key.Open(ServiceKeyPath(name))) {
            const auto other = key.Text(u"DisplayName");
            if (other && FoldName(*other) == folded) return true;
        }
    }
    return false;
}

// Writes the dependencies: services to "DependOnService", groups ('+' first) to "DependOnGroup".
LSTATUS WriteDependencies(Key& key, LPCWSTR dependencies) {
    std::vector<std::u16string> services, groups;
    for (auto& item : SplitMultiString(dependencies)) {
        if (item.front() == SC_GROUP_IDENTIFIERW)
            groups.push_back(item.substr(1));
        else
            services.push_back(item);
    }
    LSTATUS result = ERROR_SUCCESS;
    if (services.empty())
        key.Delete(u"DependOnService");
    else
        result = key.SetList(u"DependOnService", services);
    if (groups.empty())
        key.Delete(u"DependOnGroup");
    else if (result == ERROR_SUCCESS)
        result = key.SetList(u"DependOnGroup", groups);
    return result;
}

bool DependsOnItself(LPCWSTR dependencies, std::u16string_view name) {
    for (const auto& item : SplitMultiString(dependencies))
        if (FoldName(item) == FoldName(name)) return true;
    return false;
}

}  // namespace

// Starts every kernel driver whose service starts at boot, at system start or
// automatically, in that order (by name within one start type). A driver that
// fails to start is left out; the others still start. A service marked for
// deletion is not started, and is deleted when no process uses it.
void BootMachine() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::vector<std::pair<DWORD, std::u16string>> drivers;
        for (const auto& name : ServiceNames()) {
            Key service;
            if (!service.Open(ServiceKeyPath(name))) continue;
            if (service.Dword(u"DeleteFlag").value_or(0)) {
                ManagerMutex manager;
                UseTable::DeleteIfUnused(name, LockFile());
                continue;
            }
            const auto type = service.Dword(u"Type"), start = service.Dword(u"Start");
            if (type && start && (*type & SERVICE_KERNEL_DRIVER) && *start <= SERVICE_AUTO_START)
                drivers.emplace_back(*start, name);
        }
        std::sort(drivers.begin(), drivers.end());
        for (const auto& [start, name] : drivers) StartDriver(name);
    });
}

}  // namespace platform

using namespace platform;

SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
    if (lpMachineName && *lpMachineName) {  // only the local machine
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (lpDatabaseName && std::u16string_view(lpDatabaseName) != SERVICES_ACTIVE_DATABASEW) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    const ACCESS_MASK access = MapManagerRights(dwDesiredAccess) | SC_MANAGER_CONNECT;
    if (!Granted(access, kStandardUserManagerRights)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    BootMachine();
    return reinterpret_cast<SC_HANDLE>(InsertHandle(std::make_shared<ManagerHandle>(access)));
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName, DWORD dwDesiredAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
                         LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies,
                         LPCWSTR lpServiceStartName, LPCWSTR lpPassword) {
    (void)lpPassword;  // drivers have no account
    if (!Reference(hSCManager, ServiceControlObject::Type::Manager, SC_MANAGER_CREATE_SERVICE)) return nullptr;
    const ACCESS_MASK access = MapServiceRights(dwDesiredAccess);
    if (!Granted(access, kStandardUserServiceRights)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!ValidServiceName(lpServiceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const std::u16string name(lpServiceName);
    const bool hasGroup = lpLoadOrderGroup && *lpLoadOrderGroup;
    if (!ValidServiceType(dwServiceType) || dwStartType > SERVICE_DISABLED || dwErrorControl > SERVICE_ERROR_CRITICAL ||
        (dwStartType <= SERVICE_SYSTEM_START && !IsDriverType(dwServiceType)) || !lpBinaryPathName ||
        !*lpBinaryPathName || (lpdwTagId && (!hasGroup || !IsDriverType(dwServiceType) || dwStartType > SERVICE_SYSTEM_START))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (DependsOnItself(lpDependencies, name)) {
        SetLastError(ERROR_CIRCULAR_DEPENDENCY);
        return nullptr;
    }
    const std::u16string display = lpDisplayName && *lpDisplayName ? std::u16string(lpDisplayName) : name;

    ManagerMutex manager;
    if (ServiceExists(name)) {
        SetLastError(MarkedForDeletion(name) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    if (DisplayNameTaken(display, name)) {
        SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
        return nullptr;
    }
    Key key;
    if (!key.Create(ServiceKeyPath(name))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // "Type" goes last: the service exists once it is written.
    LSTATUS result = key.SetDword(u"Start", dwStartType);
    if (result == ERROR_SUCCESS) result = key.SetDword(u"ErrorControl", dwErrorControl);
    if (result == ERROR_SUCCESS) result = key.SetText(u"ImagePath", REG_EXPAND_SZ, lpBinaryPathName);
    if (result == ERROR_SUCCESS) result = key.SetText(u"DisplayName", REG_SZ, display);
    if (result == ERROR_SUCCESS && hasGroup) result = key.SetText(u"Group", REG_SZ, lpLoadOrderGroup);
    if (result == ERROR_SUCCESS && lpdwTagId) {
        *lpdwTagId = NextTag(lpLoadOrderGroup);
        result = key.SetDword(u"Tag", *lpdwTagId);
    }
    if (result == ERROR_SUCCESS) result = WriteDependencies(key, lpDependencies);
    if (result == ERROR_SUCCESS && lpServiceStartName && *lpServiceStartName)
        result = key.SetText(u"ObjectName", REG_SZ, lpServiceStartName);
    if (result == ERROR_SUCCESS) result = key.SetDword(u"Type", dwServiceType);
    if (result != ERROR_SUCCESS) {
        Key services;
        if (services.Open(kServicesKey, KEY_ALL_ACCESS)) DeleteTree(services.get(), name);
        SetLastError(static_cast<DWORD>(result));
        return nullptr;
    }
    return InsertServiceHandle(access, name);
}

SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
    if (!Reference(hSCManager, ServiceControlObject::Type::Manager, SC_MANAGER_CONNECT)) return nullptr;
    if (!ValidServiceName(lpServiceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const ACCESS_MASK access = MapServiceRights(dwDesiredAccess);
    ManagerMutex manager;  // the service cannot go between the look-up and the use it takes
    if (!ServiceExists(lpServiceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!Granted(access, kStandardUserServiceRights)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return InsertServiceHandle(access, lpServiceName);
}

BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    auto service = Reference(hService, ServiceControlObject::Type::Service, SERVICE_QUERY_STATUS);
    if (!service) return FALSE;
    if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
    Key key;
    if (!key.Open(ServiceKeyPath(service->serviceName)) || !key.Dword(u"Type"))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    const bool running = IsKernelDriverLoaded(service->serviceName);
    *lpServiceStatus = {};
    lpServiceStatus->dwServiceType = *key.Dword(u"Type");
    lpServiceStatus->dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
    lpServiceStatus->dwControlsAccepted = running ? SERVICE_ACCEPT_STOP : 0;
    lpServiceStatus->dwWin32ExitCode = running ? ERROR_SUCCESS : ExitCode(service->serviceName);
    return TRUE;
}

BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors) {
    (void)dwNumServiceArgs;  // a driver takes no arguments
    (void)lpServiceArgVectors;
    auto service = Reference(hService, ServiceControlObject::Type::Service, SERVICE_START);
    if (!service) return FALSE;
    const DWORD result = StartDriver(service->serviceName);
    return result == ERROR_SUCCESS ? TRUE : Fail(result);
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    ACCESS_MASK needed;
    switch (dwControl) {
        case SERVICE_CONTROL_STOP: needed = SERVICE_STOP; break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE: needed = SERVICE_PAUSE_CONTINUE; break;
        case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
        default:
            if (dwControl < 128 || dwControl > 255) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            needed = SERVICE_USER_DEFINED_CONTROL;
    }
    auto service = Reference(hService, ServiceControlObject::Type::Service, needed);
    if (!service) return FALSE;
    if (!lpServiceStatus) return Fail(ERROR_INVALID_PARAMETER);
    DWORD result = ERROR_SUCCESS;
    const bool running = IsKernelDriverLoaded(service->serviceName);
    if (dwControl == SERVICE_CONTROL_STOP)
        result = StopDriver(service->serviceName);
    else if (!running)
        result = ERROR_SERVICE_NOT_ACTIVE;
    else if (dwControl != SERVICE_CONTROL_INTERROGATE)
        result = ERROR_INVALID_SERVICE_CONTROL;  // drivers take no other control
    // The status is filled in on success and whenever the service could be reached.
    SERVICE_STATUS status{};
    Key key;
    if (key.Open(ServiceKeyPath(service->serviceName))) {
        const bool now = IsKernelDriverLoaded(service->serviceName);
        status.dwServiceType = key.Dword(u"Type").value_or(0);
        status.dwCurrentState = now ? SERVICE_RUNNING : SERVICE_STOPPED;
        status.dwControlsAccepted = now ? SERVICE_ACCEPT_STOP : 0;
        status.dwWin32ExitCode = now ? ERROR_SUCCESS : ExitCode(service->serviceName);
        if (dwControl == SERVICE_CONTROL_STOP && result == ERROR_SUCCESS) status.dwWin32ExitCode = ERROR_SUCCESS;
        *lpServiceStatus = status;
    }
    return result == ERROR_SUCCESS ? TRUE : Fail(result);
}

BOOL ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                          LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                          LPCWSTR lpDependencies, LPCWSTR lpServiceStartName, LPCWSTR lpPassword,
                          LPCWSTR lpDisplayName) {
    (void)lpPassword;
    auto service = Reference(hService, ServiceControlObject::Type::Service, SERVICE_CHANGE_CONFIG);
    if (!service) return FALSE;
    const std::u16string& name = service->serviceName;
    ManagerMutex manager;
    Key key;
    if (!key.Open(ServiceKeyPath(name), KEY_ALL_ACCESS) || !key.Dword(u"Type")) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (key.Dword(u"DeleteFlag").value_or(0)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);

    // Every change is checked against the configuration it makes before any is written.
    const DWORD type = dwServiceType == SERVICE_NO_CHANGE ? *key.Dword(u"Type") : dwServiceType;
    const DWORD start = dwStartType == SERVICE_NO_CHANGE ? key.Dword(u"Start").value_or(SERVICE_DEMAND_START) : dwStartType;
    const std::u16string group =
        lpLoadOrderGroup ? std::u16string(lpLoadOrderGroup) : key.Text(u"Group").value_or(u"");
    if (!ValidServiceType(type) || start > SERVICE_DISABLED ||
        (dwErrorControl != SERVICE_NO_CHANGE && dwErrorControl > SERVICE_ERROR_CRITICAL) ||
        (start <= SERVICE_SYSTEM_START && !IsDriverType(type)) || (lpBinaryPathName && !*lpBinaryPathName) ||
        (lpdwTagId && (group.empty() || !IsDriverType(type) || start > SERVICE_SYSTEM_START)))
        return Fail(ERROR_INVALID_PARAMETER);
    if (DependsOnItself(lpDependencies, name)) return Fail(ERROR_CIRCULAR_DEPENDENCY);
    if (lpDisplayName && *lpDisplayName && DisplayNameTaken(lpDisplayName, name)) return Fail(ERROR_DUPLICATE_SERVICE_NAME);

    LSTATUS result = ERROR_SUCCESS;
    if (dwServiceType != SERVICE_NO_CHANGE) result = key.SetDword(u"Type", dwServiceType);
    if (result == ERROR_SUCCESS && dwStartType != SERVICE_NO_CHANGE) result = key.SetDword(u"Start", dwStartType);
    if (result == ERROR_SUCCESS && dwErrorControl != SERVICE_NO_CHANGE)
        result = key.SetDword(u"ErrorControl", dwErrorControl);
    if (result == ERROR_SUCCESS && lpBinaryPathName) result = key.SetText(u"ImagePath", REG_EXPAND_SZ, lpBinaryPathName);
    if (result == ERROR_SUCCESS && lpLoadOrderGroup) {
        if (*lpLoadOrderGroup)
            result = key.SetText(u"Group", REG_SZ, lpLoadOrderGroup);
        else
            key.Delete(u"Group");
    }
    if (result == ERROR_SUCCESS && lpdwTagId) {
        *lpdwTagId = NextTag(group);
        result = key.SetDword(u"Tag", *lpdwTagId);
    }
    if (result == ERROR_SUCCESS && lpDependencies) result = WriteDependencies(key, lpDependencies);
    if (result == ERROR_SUCCESS && lpServiceStartName && *lpServiceStartName)
        result = key.SetText(u"ObjectName", REG_SZ, lpServiceStartName);
    if (result == ERROR_SUCCESS && lpDisplayName && *lpDisplayName) result = key.SetText(u"DisplayName", REG_SZ, lpDisplayName);
    return result == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(result));
}

// Marks the service; it goes when it is stopped and every handle to it is closed.
BOOL DeleteService(SC_HANDLE hService) {
    auto service = Reference(hService, ServiceControlObject::Type::Service, DELETE);
    if (!service) return FALSE;
    ManagerMutex manager;
    Key key;
    if (!key.Open(ServiceKeyPath(service->serviceName), KEY_ALL_ACCESS) || !key.Dword(u"Type"))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    if (key.Dword(u"DeleteFlag").value_or(0)) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    const LSTATUS result = key.SetDword(u"DeleteFlag", 1);
    return result == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(result));
}

SC_LOCK LockServiceDatabase(SC_HANDLE hSCManager) {
    auto manager = Reference(hSCManager, ServiceControlObject::Type::Manager, SC_MANAGER_LOCK);
    if (!manager) return nullptr;
    auto lock = std::make_unique<DatabaseLock>();
    lock->file = LockFile(LockDirectory() / "database.lock");
    lock->owner = manager.get();
    if (!lock->file.Lock(LOCK_EX | LOCK_NB)) {
        SetLastError(ERROR_SERVICE_DATABASE_LOCKED);
        return nullptr;
    }
    LockTable& table = Locks();
    std::lock_guard guard(table.mutex);
    SC_LOCK token = lock.get();
    table.locks.emplace(token, std::move(lock));
    return token;
}

BOOL UnlockServiceDatabase(SC_LOCK ScLock) {
    LockTable& table = Locks();
    std::lock_guard guard(table.mutex);
    if (table.locks.erase(ScLock) == 0) return Fail(ERROR_INVALID_SERVICE_LOCK);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
    auto object = RemoveHandle(reinterpret_cast<HANDLE>(hSCObject), /*serviceControl=*/true);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    object->HandleClosed();
    return TRUE;
}
