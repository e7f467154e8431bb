// The service manager: a throwaway kernel-driver service is created, queried, changed,
// locked against and deleted. It is never started.
#include "conformance.h"

namespace conf {
namespace {

const WCHAR* const kName = W("VcConformanceSvc");
const WCHAR* const kKey = W("SYSTEM\\CurrentControlSet\\Services\\VcConformanceSvc");

// The service's start type as the registry keeps it, or -1.
long long StartValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
    DWORD start = 0, size = sizeof start, type = 0;
    LSTATUS r = RegQueryValueExW(key, W("Start"), nullptr, &type, reinterpret_cast<BYTE*>(&start), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_DWORD ? start : -1;
}

SC_HANDLE Create(SC_HANDLE manager) {
    return CreateServiceW(manager, kName, W("Conformance service"), SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, W("System32\\drivers\\vcconf.sys"), nullptr,
                          nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void ServiceChecks() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!Setup("service.open_manager", manager != nullptr, "error " + std::to_string(GetLastError()))) return;

    // A leftover of an interrupted run goes first.
    if (SC_HANDLE old = OpenServiceW(manager, kName, SERVICE_ALL_ACCESS)) {
        DeleteService(old);
        CloseServiceHandle(old);
    }

    SetLastError(0);
    SC_HANDLE none = OpenServiceW(manager, kName, SERVICE_QUERY_STATUS);
    Covers({"OpenSCManagerW", "OpenServiceW"});
    Fails("service.open_missing", none == nullptr, GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    SC_HANDLE service = Create(manager);
    if (!Setup("service.create", service != nullptr, "error " + std::to_string(GetLastError()))) {
        CloseServiceHandle(manager);
        return;
    }
    SetLastError(0);
    SC_HANDLE twice = Create(manager);
    Covers({"CreateServiceW"});
    Fails("service.create_existing", twice == nullptr, GetLastError(), ERROR_SERVICE_EXISTS);

    SERVICE_STATUS status{};
    BOOL ok = QueryServiceStatus(service, &status);
    Covers({"QueryServiceStatus"});
    Check("service.query_stopped", ok && status.dwServiceType == SERVICE_KERNEL_DRIVER &&
                                       status.dwCurrentState == SERVICE_STOPPED,
          "type " + std::to_string(status.dwServiceType) + ", state " + std::to_string(status.dwCurrentState));
    Equal("service.registry_key", StartValue(), SERVICE_DEMAND_START);

    // A change of the start type alone leaves the rest, and reaches the registry.
    ok = ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr);
    Covers({"ChangeServiceConfigW"});
    Check("service.change_start_type", ok && StartValue() == SERVICE_DISABLED);
    SetLastError(0);
    ok = StartServiceW(service, 0, nullptr);
    Fails("service.start_disabled", !ok, GetLastError(), ERROR_SERVICE_DISABLED);
    SetLastError(0);
    ok = ControlService(service, SERVICE_CONTROL_STOP, &status);
    Covers({"ControlService"});
    Fails("service.stop_not_running", !ok, GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    SetLastError(0);
    ok = ChangeServiceConfigW(service, SERVICE_NO_CHANGE, 9, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr);
    Fails("service.change_bad_start_type", !ok, GetLastError(), ERROR_INVALID_PARAMETER);
    SC_HANDLE queryOnly = OpenServiceW(manager, kName, SERVICE_QUERY_STATUS);
    SetLastError(0);
    ok = ChangeServiceConfigW(queryOnly, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr);
    Fails("service.change_needs_access", !ok, GetLastError(), ERROR_ACCESS_DENIED);
    if (queryOnly) CloseServiceHandle(queryOnly);

    // The database lock. Both systems grant it to a handle with SC_MANAGER_LOCK, let the
    // configuration change while it is held, and unlock it. Our service manager keeps the
    // older lock besides (one holder, a right required, a released lock unknown): our
    // choice, listed in known.cpp, since the documentation since Vista says the lock has
    // no effect, which Wine follows.
    SC_LOCK lock = LockServiceDatabase(manager);
    Covers({"LockServiceDatabase"});
    Check("service.lock", lock != nullptr, "error " + std::to_string(GetLastError()));
    SetLastError(0);
    SC_LOCK second = LockServiceDatabase(manager);
    Fails("service.lock_held", second == nullptr, GetLastError(), ERROR_SERVICE_DATABASE_LOCKED);
    if (second) UnlockServiceDatabase(second);
    ok = ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr);
    Check("service.change_while_locked", ok && StartValue() == SERVICE_DEMAND_START,
          "error " + std::to_string(GetLastError()));
    Covers({"UnlockServiceDatabase"});
    Check("service.unlock", lock && UnlockServiceDatabase(lock));
    SetLastError(0);
    ok = UnlockServiceDatabase(lock);
    Fails("service.unlock_twice", lock && !ok, GetLastError(), ERROR_INVALID_SERVICE_LOCK);
    SC_LOCK again = LockServiceDatabase(manager);
    Check("service.lock_after_unlock", again != nullptr, "error " + std::to_string(GetLastError()));
    if (again) UnlockServiceDatabase(again);
    SC_HANDLE connectOnly = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SetLastError(0);
    SC_LOCK denied = connectOnly ? LockServiceDatabase(connectOnly) : nullptr;
    Fails("service.lock_needs_access", denied == nullptr, GetLastError(), ERROR_ACCESS_DENIED);
    if (denied) UnlockServiceDatabase(denied);
    if (connectOnly) CloseServiceHandle(connectOnly);

    // Deleting marks the service; it goes when its last handle closes.
    Covers({"DeleteService"});
    Check("service.delete", DeleteService(service) != FALSE, "error " + std::to_string(GetLastError()));
    SetLastError(0);
    ok = DeleteService(service);
    Fails("service.delete_twice", !ok, GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    CloseServiceHandle(service);
    SetLastError(0);
    none = OpenServiceW(manager, kName, SERVICE_QUERY_STATUS);
    Covers({"CloseServiceHandle"});
    Fails("service.gone_after_close", none == nullptr, GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    if (none) CloseServiceHandle(none);
    Equal("service.registry_key_gone", StartValue(), -1);
    CloseServiceHandle(manager);
}

}  // namespace conf
