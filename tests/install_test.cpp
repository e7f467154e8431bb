// Installing and removing the kernel driver's service: the installation from every
// state the service can be in, removal, the configure query through the driver's
// entry point, the bounded wait for the service database lock, and two installers
// at once in two processes. The service's records and state are read back through
// the service calls and the registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "board/profile.h"
#include "config/settings.h"
#include "platform/machine.h"
#include "service/service.h"
#include "support/machine_support.h"
#include "win/windows.h"

namespace {

// The service's key under HKEY_LOCAL_MACHINE. RemoveService deletes the Parameters subkey before
// it, because RegDeleteKeyW does not remove a key that still has subkeys.
const std::u16string kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\zelcap";
const std::u16string kParametersKey = kServiceKey + u"\\Parameters";

// Any failure to open counts as absent, so an access error reads the same as a missing key.
bool KeyExists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Only a 4-byte REG_DWORD comes back. A missing key, a missing value, a longer value (the 4-byte
// buffer is too small) or another type all give nullopt, so comparing with std::nullopt accepts
// any of them.
std::optional<DWORD> ReadDword(const std::u16string& path, const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD value = 0, type = 0, size = 4;
    const LSTATUS result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
    return value;
}

// The buffer holds 300 zeroed characters, but only 598 bytes are offered, so the last character
// stays 0 and terminates a value stored without a terminator. The text is read up to its first 0.
// typeOut is set only on success.
std::optional<std::u16string> ReadText(const std::u16string& path, const char16_t* name, DWORD* typeOut = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    WCHAR text[300] = {};
    DWORD type = 0, size = sizeof text - 2;
    const LSTATUS result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) return std::nullopt;
    if (typeOut) *typeOut = type;
    return std::u16string(text);
}

// RegCreateKeyExW creates missing keys along the path, so writing to Parameters also makes the
// service key when no service exists. A failing ASSERT_EQ here returns from this helper only, not
// from the calling test.
void WriteDword(const std::u16string& path, const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
}

// The service as the service manager reports it.
struct ServiceState {
    // True only when QueryServiceStatus succeeded on an opened service.
    bool exists = false;
    DWORD type = 0;
    DWORD state = 0;  // SERVICE_RUNNING, SERVICE_STOPPED
    // Read from the registry's Start value, not from the service's status.
    DWORD start = 0;  // "Start"
};

// The manager is opened with connect rights only. If the service cannot be opened, every field
// keeps its default: not existing, and zeros.
ServiceState QueryService() {
    ServiceState s;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, u"zelcap", SERVICE_QUERY_STATUS);
    if (service) {
        SERVICE_STATUS status{};
        // status is zero-initialised, so a failed query leaves type and state at 0.
        s.exists = QueryServiceStatus(service, &status) != FALSE;
        s.type = status.dwServiceType;
        s.state = status.dwCurrentState;
        s.start = ReadDword(kServiceKey, u"Start").value_or(0);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return s;
}

// Stops and deletes whatever "zelcap" is, through the service calls.
void RemoveService() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, u"zelcap", SERVICE_ALL_ACCESS);
    if (service) {
        SERVICE_STATUS status;
        // The stop result is ignored, so deletion is tried whether the stop worked or not.
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        DeleteService(service);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    // Deleting the keys directly also clears a Parameters key left with no service, or a key that
    // the service calls did not remove.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kParametersKey.c_str());  // settings left without a service
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kServiceKey.c_str());
    // Each test built on this starts from a machine with no service key at all.
    ASSERT_FALSE(KeyExists(kServiceKey));
}

// Creates "zelcap" with the given type and start, and starts it when asked.
void CreateService(DWORD type, DWORD start, bool run) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // SERVICE_ERROR_IGNORE and a path with no \SystemRoot prefix differ from what the installer
    // writes. AServiceOfAnotherTypeIsLeftAsItIs reads them back to show that nothing was
    // rewritten.
    SC_HANDLE service =
        CreateServiceW(manager, u"zelcap", nullptr, SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_IGNORE,
                       u"System32\\drivers\\zelcap.SYS", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    if (run) {
        ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// An installation callback that records what it saw and answers as it is told.
struct Recorder {
    // The value the callback returns to VC_InstallDriver: 1 goes on, 0 refuses.
    DWORD answer = 1;
    int calls = 0;
    ServiceState seen;
};

// Captures the service state at the moment of the callback. It then stores Interrupt = 15, which
// later checks look for to show that settings written during the callback survive the
// installation.
DWORD RecordingCallback(LPVOID context) {
    auto* recorder = static_cast<Recorder*>(context);
    ++recorder->calls;
    recorder->seen = QueryService();
    WriteDword(kParametersKey, u"Interrupt", 15);
    return recorder->answer;
}

class Install : public ::testing::Test {
protected:
    // The machine is provisioned without the kernel driver, and any service is then removed, so
    // every test starts with none. Each test gets its own profile.
    void SetUp() override {
        vctest::ProvisionOptions options;
        options.installKernelDriver = false;
        vctest::ProvisionTestMachine(options);
        RemoveService();
        profile_ = VC_OpenProfileAccess(u"zelcap");
        ASSERT_NE(profile_, nullptr);
    }
    void TearDown() override {
        VC_CloseProfileAccess(profile_);
        // Restores the lock wait and the administrator flag that some tests change, so the change
        // does not carry into later tests.
        dwServiceLockWait = 30000;
        platform::SetAdministrator(true);
    }
    PROFILE_INFO* profile_ = nullptr;
};

TEST_F(Install, CreatesTheServiceAsAKernelDriverUnderBase) {
    Recorder recorder;
    // Returns 1 on success. The checks below read each record the installer wrote.
    ASSERT_EQ(VC_InstallDriver(profile_, RecordingCallback, &recorder), 1);
    DWORD type = 0;
    EXPECT_EQ(ReadText(kServiceKey, u"ImagePath", &type), u"\\SystemRoot\\SYSTEM32\\DRIVERS\\zelcap.SYS");
    EXPECT_EQ(type, DWORD(REG_EXPAND_SZ));
    EXPECT_EQ(ReadDword(kServiceKey, u"Type"), DWORD(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(ReadDword(kServiceKey, u"ErrorControl"), DWORD(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(ReadText(kServiceKey, u"Group"), u"Base");
    EXPECT_EQ(ReadText(kServiceKey, u"DependOnService"), std::nullopt) << "an empty list of dependencies";
    // The service-manager handle stays in the profile after a successful install.
    EXPECT_NE(profile_->hSCManager, nullptr) << "kept open for later calls";
}

// Whatever the driver was, the callback sees it stopped with demand start, and the
// installation ends with it running with automatic start.
TEST_F(Install, FromEveryStateTheCallbackRunsWhileTheDriverIsStopped) {
    const struct {
        const char* what;
        bool installed, running;
        DWORD start;
    } cases[] = {
        {"absent", false, false, 0},
        {"installed, stopped", true, false, SERVICE_DEMAND_START},
        {"running, automatic start", true, true, SERVICE_AUTO_START},
        {"installed disabled", true, false, SERVICE_DISABLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveService();
        // In the absent case nothing is created. The callback still sees the service existing, so
        // the installer creates it before calling back.
        if (c.installed) CreateService(SERVICE_KERNEL_DRIVER, c.start, c.running);
        Recorder recorder;
        EXPECT_EQ(VC_InstallDriver(profile_, RecordingCallback, &recorder), 1);
        EXPECT_EQ(recorder.calls, 1);
        EXPECT_TRUE(recorder.seen.exists);
        EXPECT_EQ(recorder.seen.state, DWORD(SERVICE_STOPPED));
        EXPECT_EQ(recorder.seen.start, DWORD(SERVICE_DEMAND_START));
        const ServiceState after = QueryService();
        EXPECT_EQ(after.state, DWORD(SERVICE_RUNNING));
        EXPECT_EQ(after.start, DWORD(SERVICE_AUTO_START));
        // The value the callback wrote outlives the restart of the driver.
        EXPECT_EQ(ReadDword(kParametersKey, u"Interrupt"), 15u);
        EXPECT_EQ(ReadText(kParametersKey, u"DeviceName"), u"zelcap") << "the kernel driver started and stored it";
        EXPECT_TRUE(DrvIsDriverLoaded(profile_));
    }
    // With no callback the driver is simply restarted.
    EXPECT_EQ(VC_InstallDriver(profile_, nullptr, nullptr), 1);
    EXPECT_EQ(QueryService().state, DWORD(SERVICE_RUNNING));
}

TEST_F(Install, AServiceOfAnotherTypeIsLeftAsItIs) {
    CreateService(SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, false);
    Recorder recorder;
    // The installer returns 0 without calling back and without touching the foreign service's
    // records or creating Parameters.
    EXPECT_EQ(VC_InstallDriver(profile_, RecordingCallback, &recorder), 0);
    EXPECT_EQ(recorder.calls, 0);
    EXPECT_EQ(profile_->hSCManager, nullptr) << "the service-manager handle is closed";
    EXPECT_EQ(ReadDword(kServiceKey, u"Type"), DWORD(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(ReadDword(kServiceKey, u"Start"), DWORD(SERVICE_AUTO_START));
    EXPECT_EQ(ReadDword(kServiceKey, u"ErrorControl"), DWORD(SERVICE_ERROR_IGNORE));
    EXPECT_EQ(ReadText(kServiceKey, u"ImagePath"), u"System32\\drivers\\zelcap.SYS");
    EXPECT_FALSE(KeyExists(kParametersKey));
    // The configure query says the same, and so does removal.
    EXPECT_EQ(VC_ConfigAccess(profile_), 0);
    EXPECT_EQ(profile_->hSCManager, nullptr);
}

TEST_F(Install, AFailingCallbackOrAFailingStartLeavesTheDriverStoppedWithDemandStart) {
    CreateService(SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, true);
    Recorder refusing;
    refusing.answer = 0;
    // A callback answering 0 makes the install fail. The driver, running with automatic start
    // before, is left stopped with demand start.
    EXPECT_EQ(VC_InstallDriver(profile_, RecordingCallback, &refusing), 0);
    EXPECT_EQ(refusing.calls, 1);
    ServiceState after = QueryService();
    EXPECT_EQ(after.state, DWORD(SERVICE_STOPPED));
    EXPECT_EQ(after.start, DWORD(SERVICE_DEMAND_START));

    // The module is gone: the settings stay, the driver does not start.
    std::filesystem::rename(platform::DriversDirectory() / "zelcap.SYS", platform::DriversDirectory() / "zelcap.off");
    Recorder recorder;
    EXPECT_EQ(VC_InstallDriver(profile_, RecordingCallback, &recorder), 0);
    EXPECT_EQ(recorder.calls, 1);
    after = QueryService();
    EXPECT_EQ(after.state, DWORD(SERVICE_STOPPED));
    EXPECT_EQ(after.start, DWORD(SERVICE_DEMAND_START));
    // The settings the callback wrote are kept even though the start failed.
    EXPECT_EQ(ReadDword(kParametersKey, u"Interrupt"), 15u);
    std::filesystem::rename(platform::DriversDirectory() / "zelcap.off", platform::DriversDirectory() / "zelcap.SYS");
}

TEST_F(Install, NobodyButTheAdministratorInstalls) {
    // TearDown gives the rights back. Here neither the callback nor service creation happens.
    platform::SetAdministrator(false);
    Recorder recorder;
    EXPECT_EQ(VC_InstallDriver(profile_, RecordingCallback, &recorder), 0);
    EXPECT_EQ(recorder.calls, 0);
    EXPECT_FALSE(QueryService().exists);
}

TEST_F(Install, RemoveStopsAndDeletesTheServiceWithItsSettings) {
    const struct {
        const char* what;
        bool installed, running;
        bool strayParameters;  // a Parameters key is there (with or without a service)
    } cases[] = {
        {"absent", false, false, false},
        {"absent but its key holds settings", false, false, true},
        {"installed, stopped", true, false, true},
        {"running", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveService();
        if (c.installed) CreateService(SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, c.running);
        if (c.strayParameters) WriteDword(kParametersKey, u"Interrupt", 9);
        // Removal is checked after the configure query, in the order the entry point uses.
        ASSERT_EQ(VC_ConfigAccess(profile_), 1);  // as DRV_REMOVE does first
        EXPECT_EQ(VC_RemoveDriver(profile_), 1);
        EXPECT_FALSE(QueryService().exists);
        EXPECT_FALSE(KeyExists(kParametersKey));
        // A key that holds no service is no service to delete: only its settings go.
        EXPECT_EQ(KeyExists(kServiceKey), !c.installed && c.strayParameters);
    }
}

TEST_F(Install, RemoveWhileTheStopFailsDeletesNothing) {
    Recorder recorder;
    ASSERT_EQ(VC_InstallDriver(profile_, RecordingCallback, &recorder), 1);
    // Opened with no sharing and held until CloseHandle below, which keeps the device in use while
    // removal is tried.
    HANDLE device = CreateFileW(u"\\\\.\\zelcap", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);  // a device in use: the kernel driver cannot stop
    EXPECT_EQ(VC_RemoveDriver(profile_), 0);
    const ServiceState after = QueryService();
    EXPECT_TRUE(after.exists);
    EXPECT_EQ(after.state, DWORD(SERVICE_RUNNING));
    EXPECT_EQ(ReadDword(kParametersKey, u"Interrupt"), 15u);
    // No DeleteFlag: the service was not marked for deletion after the failed stop.
    EXPECT_EQ(ReadDword(kServiceKey, u"DeleteFlag"), std::nullopt);
    CloseHandle(device);
    // Once the device is closed the stop succeeds and the same call removes everything.
    EXPECT_EQ(VC_RemoveDriver(profile_), 1);
    EXPECT_FALSE(KeyExists(kServiceKey));
}

// DRV_QUERYCONFIGURE and DRV_REMOVE through the multimedia layer and the built library.
TEST_F(Install, ConfigureQueryAndRemoveAnswerThroughTheEntryPoint) {
    const struct {
        const char* what;
        bool administrator;
        bool installed;
        DWORD type;
        LRESULT query, remove;
        bool goneAfter;
    } cases[] = {
        {"standard user, absent", false, false, 0, 0, 0, true},
        {"standard user, installed", false, true, SERVICE_KERNEL_DRIVER, 0, 0, false},
        {"administrator, absent", true, false, 0, 1, 1, true},
        {"administrator, installed", true, true, SERVICE_KERNEL_DRIVER, 1, 1, true},
        {"administrator, another type", true, true, SERVICE_WIN32_OWN_PROCESS, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveService();
        if (c.installed) CreateService(c.type, SERVICE_DEMAND_START, false);
        platform::SetAdministrator(c.administrator);
        // Each case's query and removal answers come from the table. Only an administrator with no
        // service or a kernel-driver service gets 1 to both.
        HDRVR driver = OpenDriver(u"msvideo", nullptr, 0);
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(SendDriverMessage(driver, DRV_QUERYCONFIGURE, 0, 0), c.query);
        EXPECT_EQ(SendDriverMessage(driver, DRV_REMOVE, 0, 0), c.remove);
        CloseDriver(driver, 0, 0);
        platform::SetAdministrator(true);
        // Administrator rights were restored first, so this check runs the same way in every case.
        EXPECT_EQ(KeyExists(kServiceKey), !c.goneAfter);
    }
}

// The wait for the service database lock is bounded: an installer that cannot get
// the lock fails cleanly instead of hanging the application's thread.
TEST_F(Install, ALockHeldPastTheBoundFailsCreationAndDeletion) {
    // A short bound, so the install and removal below give up quickly while this test holds the
    // lock.
    dwServiceLockWait = 300;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_LOCK lock = LockServiceDatabase(manager);
    ASSERT_NE(lock, nullptr);
    Recorder recorder;
    // While the lock is held, the install fails before any callback and leaves no service key.
    EXPECT_EQ(VC_InstallDriver(profile_, RecordingCallback, &recorder), 0);
    EXPECT_EQ(recorder.calls, 0);
    EXPECT_FALSE(KeyExists(kServiceKey));

    UnlockServiceDatabase(lock);
    ASSERT_EQ(VC_InstallDriver(profile_, RecordingCallback, &recorder), 1);
    // The lock is taken again after a successful install, so only the removal is blocked.
    lock = LockServiceDatabase(manager);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(VC_RemoveDriver(profile_), 0);
    EXPECT_TRUE(QueryService().exists) << "not deleted without the lock";
    EXPECT_EQ(ReadDword(kServiceKey, u"DeleteFlag"), std::nullopt);

    UnlockServiceDatabase(lock);
    EXPECT_EQ(VC_RemoveDriver(profile_), 1);
    EXPECT_FALSE(KeyExists(kServiceKey));
    CloseServiceHandle(manager);
}

// ---- two installers at once ----

constexpr int kValuesPerInstaller = 20;

// Installs with a callback that stores kValuesPerInstaller values of its own; exits 0 on success.
const vctest::ChildRole installer("install", [](const std::string& who) {
    // Runs in a child process. who prefixes the value names, so child A writes A0 to A19 and child
    // B writes B0 to B19.
    PROFILE_INFO* profile = VC_OpenProfileAccess(u"zelcap");
    const std::u16string prefix = platform::FromUtf8(who);
    struct Context {
        PROFILE_INFO* profile;
        std::u16string prefix;
    } context{profile, prefix};
    const auto callback = [](LPVOID raw) -> DWORD {
        auto* c = static_cast<Context*>(raw);
        DWORD ok = 1;
        for (int i = 0; i < kValuesPerInstaller; ++i) {
            const std::u16string name = c->prefix + platform::FromUtf8(std::to_string(i));
            // ok &= makes the callback return 0 if any single write fails. The child exits 0 only
            // when the install returned 1.
            ok &= VC_WriteProfile(c->profile, name.c_str(), DWORD(i));
        }
        return ok;
    };
    const LRESULT result = VC_InstallDriver(profile, callback, &context);
    VC_CloseProfileAccess(profile);
    return result == 1 ? 0 : 1;
});

TEST_F(Install, TwoProcessesInstallingAtOnceBothFinishWithOneServiceAndEveryValue) {
    // Both find the service missing and wait for the lock that this process holds.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_LOCK lock = LockServiceDatabase(manager);
    ASSERT_NE(lock, nullptr);
    const int first = vctest::StartChild("install", "A");
    const int second = vctest::StartChild("install", "B");
    Sleep(500);
    UnlockServiceDatabase(lock);
    CloseServiceHandle(manager);
    EXPECT_EQ(vctest::WaitChild(first), 0);
    EXPECT_EQ(vctest::WaitChild(second), 0);

    const ServiceState after = QueryService();
    EXPECT_TRUE(after.exists);
    EXPECT_EQ(after.type, DWORD(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(after.start, DWORD(SERVICE_AUTO_START));
    // Every value from both callbacks must be present, so neither installation may undo the
    // other's settings.
    for (const char16_t* who : {u"A", u"B"})
        for (int i = 0; i < kValuesPerInstaller; ++i) {
            const std::u16string name = who + platform::FromUtf8(std::to_string(i));
            EXPECT_EQ(ReadDword(kParametersKey, name.c_str()), DWORD(i)) << platform::ToUtf8(name);
        }
    EXPECT_EQ(ReadText(kParametersKey, u"DeviceName"), u"zelcap");
    // One service of that name, marked for nothing.
    int count = 0;
    HKEY services = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &services),
              ERROR_SUCCESS);
    // Enumerates subkeys until the first non-success result, counting exact "zelcap" names; a
    // second entry of that name would raise the count above one.
    for (DWORD index = 0;; ++index) {
        WCHAR name[260];
        DWORD length = 260;
        if (RegEnumKeyExW(services, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        count += std::u16string_view(name) == u"zelcap";
    }
    RegCloseKey(services);
    EXPECT_EQ(count, 1);
    // The surviving service is not marked for deletion by either installer.
    EXPECT_EQ(ReadDword(kServiceKey, u"DeleteFlag"), std::nullopt);
}

}  // namespace
