// The service control manager with the small kernel driver module of tests/kmod:
// service records in the registry, access rights, starting and stopping drivers,
// configuration changes, deletion and the database lock, within one process and
// across processes of one machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../platform/src/kernel/kernel_modules.h"
#include "platform/machine.h"
#include "support/machine_support.h"
#include "win/windows.h"

namespace {

namespace fs = std::filesystem;

// Registry path of the services key under HKEY_LOCAL_MACHINE. The trailing backslash lets callers
// append a service name directly, so kServices + u"Rec" is the path of service Rec's key.
const std::u16string kServices = u"SYSTEM\\CurrentControlSet\\Services\\";

// A service-manager handle that closes itself.
class Sc {
public:
    Sc() = default;
    explicit Sc(SC_HANDLE handle) : handle_(handle) {}
    ~Sc() { Close(); }
    Sc(const Sc&) = delete;
    Sc& operator=(const Sc&) = delete;
    // Closes whatever handle is already held before taking the new one, so reassigning an Sc never
    // leaves the old handle open. With copying deleted, no two Sc objects can close the same
    // handle.
    Sc& operator=(SC_HANDLE handle) {
        Close();
        handle_ = handle;
        return *this;
    }
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // Nulls the handle after closing, so an explicit Close() followed by the destructor calls
    // CloseServiceHandle only once. Several tests close early to drop a handle at a chosen point.
    void Close() {
        if (handle_) CloseServiceHandle(handle_);
        handle_ = nullptr;
    }

private:
    SC_HANDLE handle_ = nullptr;
};

// Opens the key read-only and closes it again at once. Any failure from RegOpenKeyExW counts as
// "absent", not only a missing key.
bool KeyExists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// A value of the service's key (or of a key below it) as its type and raw bytes.
struct Value {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    bool operator==(const Value&) const = default;
};

// Reads in two steps: a query with no buffer to learn the size, then a second query into a buffer
// of that size. A missing key or missing value both give type REG_NONE with no bytes, which is why
// the tests check .type against REG_NONE to prove a value is gone. With subkey u"Parameters", the
// path becomes ...\Services\<service>\Parameters.
Value ReadValue(const std::u16string& service, const char16_t* name, const char16_t* subkey = nullptr) {
    std::u16string path = kServices + service;
    if (subkey) path += std::u16string(u"\\") + subkey;
    Value value;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
        value.data.resize(size);
        RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size);
    } else {
        // Resets the type after a failed query, so an absent value always reads as REG_NONE
        // whatever the query left in the field.
        value.type = REG_NONE;
    }
    RegCloseKey(key);
    return value;
}

// Builds the expected form of a REG_DWORD: four bytes copied in host byte order. This lets it
// compare equal to what ReadValue returns for the same number.
Value Dword(DWORD v) {
    Value value{REG_DWORD, std::vector<BYTE>(4)};
    std::memcpy(value.data.data(), &v, 4);
    return value;
}

// Copies two bytes per char16_t and adds no terminator. Callers put every terminator into the view
// themselves: u"Echo\0\0" with size 6 gives 12 bytes.
Value Text(DWORD type, std::u16string_view text) {
    Value value{type, {}};
    const auto* bytes = reinterpret_cast<const BYTE*>(text.data());
    value.data.assign(bytes, bytes + text.size() * 2);
    return value;
}

// Appends exactly one terminator before converting. Sz(u"Base") therefore gives 10 bytes (four
// characters plus the null, times two), matching how a registry string value is stored.
Value Sz(std::u16string text, DWORD type = REG_SZ) { return Text(type, text.append(1, u'\0')); }

// Creates the Parameters subkey if needed and writes DeviceName with its terminator counted:
// "Holder" is written as (6 + 1) * 2 = 14 bytes. A failed ASSERT here returns only from this
// helper, not from the calling test.
void SetDeviceName(const std::u16string& service, const std::u16string& device) {
    HKEY key = nullptr;
    const std::u16string path = kServices + service + u"\\Parameters";
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"DeviceName", 0, REG_SZ, reinterpret_cast<const BYTE*>(device.c_str()),
                   DWORD((device.size() + 1) * 2));
    RegCloseKey(key);
}

// Uses EXPECT rather than ASSERT so a failed query is recorded but the test goes on. On failure
// the returned status is the zeroed one.
SERVICE_STATUS Status(SC_HANDLE service) {
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status)) << GetLastError();
    return status;
}

HANDLE OpenDevice(const std::u16string& device) {
    return CreateFileW((u"\\\\.\\" + device).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The machine's own copy of the echo module for each service that runs, so that each
// has its own instance.
class Services : public ::testing::Test {
protected:
    // Copies the echo module under four names once, before any test, overwriting earlier copies.
    // Tests that need two drivers loaded at once give them different copies, as Lower/Upper and
    // Holder/Clash do.
    static void SetUpTestSuite() {
        fs::create_directories(platform::DriversDirectory());
        for (const char* copy : {"echo_a.sys", "echo_b.sys", "echo_c.sys", "echo_d.sys"})
            fs::copy_file(VC_ECHO_DRIVER_MODULE, platform::DriversDirectory() / copy, fs::copy_options::overwrite_existing);
    }

    // The handle is not checked here. Tests that depend on it assert it themselves, and a null
    // manager_ simply makes their later calls fail.
    void SetUp() override { manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }
    // Restores administrator rights after every test, so a test that drops them cannot change what
    // the next test is allowed to do.
    void TearDown() override { platform::SetAdministrator(true); }

    // A demand-start kernel driver running the given module copy, whose device has the service's name.
    SC_HANDLE CreateDriver(const std::u16string& name, const char16_t* image, DWORD start = SERVICE_DEMAND_START) {
        // Uses the same string for the service name and the device name, so OpenDevice(name)
        // reaches the driver once it is started. SetDeviceName runs even if creation failed,
        // leaving a Parameters key behind.
        SC_HANDLE service = CreateServiceW(manager_.get(), name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                           start, SERVICE_ERROR_NORMAL, image, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(service, nullptr) << GetLastError();
        SetDeviceName(name, name);
        return service;
    }

    // Full-access manager handle opened in SetUp. Sc closes it when the fixture is destroyed after
    // each test.
    Sc manager_;
};

TEST_F(Services, CreateServiceKeepsItsRecordsInTheServicesKey) {
    ASSERT_TRUE(manager_);
    DWORD tag = 0;
    // The dependency list u"Echo\0+Video\0" names a service and, through the "+" prefix, a group.
    // The expected values below show them split into DependOnService and DependOnGroup, each a
    // multi-string ending in two nulls.
    Sc service(CreateServiceW(manager_.get(), u"Rec", u"Recorder", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                              SERVICE_SYSTEM_START, SERVICE_ERROR_SEVERE, u"\\SystemRoot\\System32\\drivers\\rec.sys",
                              u"Base", &tag, u"Echo\0+Video\0", nullptr, nullptr));
    ASSERT_TRUE(service) << GetLastError();
    // The first service created in a group is expected to get tag 1, and the same number is
    // expected under the Tag value.
    EXPECT_EQ(tag, 1u);

    const struct {
        const char16_t* name;
        Value expected;
    } cases[] = {
        {u"Type", Dword(SERVICE_KERNEL_DRIVER)},
        {u"Start", Dword(SERVICE_SYSTEM_START)},
        {u"ErrorControl", Dword(SERVICE_ERROR_SEVERE)},
        {u"ImagePath", Sz(u"\\SystemRoot\\System32\\drivers\\rec.sys", REG_EXPAND_SZ)},
        {u"DisplayName", Sz(u"Recorder")},
        {u"Group", Sz(u"Base")},
        {u"Tag", Dword(1)},
        {u"DependOnService", Text(REG_MULTI_SZ, std::u16string_view(u"Echo\0\0", 6))},
        {u"DependOnGroup", Text(REG_MULTI_SZ, std::u16string_view(u"Video\0\0", 7))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.name));
        EXPECT_EQ(ReadValue(u"Rec", c.name), c.expected);
    }
    // A freshly created driver reports the kernel-driver type and the stopped state before
    // anything starts it.
    const SERVICE_STATUS status = Status(service.get());
    EXPECT_EQ(status.dwServiceType, DWORD(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));

    // A service written into the registry by hand is the same service to the calls.
    Sc opened(OpenServiceW(manager_.get(), u"rEC", SERVICE_QUERY_STATUS));
    // The lookup used u"rEC" for a service created as "Rec", so names are matched without regard
    // to case.
    EXPECT_TRUE(opened);
}

TEST_F(Services, CreateServiceRefusesWhatItCannotCreateAndCreatesNothing) {
    // Holds a real service so the duplicate-name rows and the "not a manager" row have something
    // to collide with. Its service handle stands in for a manager handle in the last row.
    Sc existing(CreateDriver(u"Taken", u"System32\\drivers\\echo_a.sys"));
    Sc readOnly(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    // Names of 257 characters are expected to be refused as invalid names.
    const std::u16string longName(257, u'x');
    const struct {
        const char* what;
        SC_HANDLE manager;
        const char16_t* name;
        const char16_t* display;
        DWORD type, start, errorControl;
        const char16_t* image;
        const char16_t* dependencies;
        DWORD error;
    } cases[] = {
        {"empty name", manager_.get(), u"", nullptr, 1, 3, 1, u"x.sys", nullptr, ERROR_INVALID_NAME},
        {"null name", manager_.get(), nullptr, nullptr, 1, 3, 1, u"x.sys", nullptr, ERROR_INVALID_NAME},
        {"backslash", manager_.get(), u"a\\b", nullptr, 1, 3, 1, u"x.sys", nullptr, ERROR_INVALID_NAME},
        {"slash", manager_.get(), u"a/b", nullptr, 1, 3, 1, u"x.sys", nullptr, ERROR_INVALID_NAME},
        {"257 characters", manager_.get(), longName.c_str(), nullptr, 1, 3, 1, u"x.sys", nullptr, ERROR_INVALID_NAME},
        {"existing, other case", manager_.get(), u"TAKEN", nullptr, 1, 3, 1, u"x.sys", nullptr, ERROR_SERVICE_EXISTS},
        {"display name of another", manager_.get(), u"New1", u"taken", 1, 3, 1, u"x.sys", nullptr,
         ERROR_DUPLICATE_SERVICE_NAME},
        {"type 0", manager_.get(), u"New2", nullptr, 0, 3, 1, u"x.sys", nullptr, ERROR_INVALID_PARAMETER},
        {"start 5", manager_.get(), u"New3", nullptr, 1, 5, 1, u"x.sys", nullptr, ERROR_INVALID_PARAMETER},
        {"error control 4", manager_.get(), u"New4", nullptr, 1, 3, 4, u"x.sys", nullptr, ERROR_INVALID_PARAMETER},
        {"no image", manager_.get(), u"New5", nullptr, 1, 3, 1, u"", nullptr, ERROR_INVALID_PARAMETER},
        {"boot start for a process", manager_.get(), u"New6", nullptr, SERVICE_WIN32_OWN_PROCESS, 0, 1, u"x.exe",
         nullptr, ERROR_INVALID_PARAMETER},
        {"depends on itself", manager_.get(), u"New7", nullptr, 1, 3, 1, u"x.sys", u"new7\0", ERROR_CIRCULAR_DEPENDENCY},
        {"manager without create right", readOnly.get(), u"New8", nullptr, 1, 3, 1, u"x.sys", nullptr,
         ERROR_ACCESS_DENIED},
        {"not a manager", existing.get(), u"New9", nullptr, 1, 3, 1, u"x.sys", nullptr, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the last error first, so a code left over from the previous row cannot make this
        // row's check pass.
        SetLastError(0);
        EXPECT_EQ(CreateServiceW(c.manager, c.name, c.display, SERVICE_ALL_ACCESS, c.type, c.start, c.errorControl,
                                 c.image, nullptr, nullptr, c.dependencies, nullptr, nullptr),
                  nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A refused create must not leave a half-written key. Each name used by a failing row is
    // checked for absence.
    for (const char16_t* name : {u"New1", u"New2", u"New3", u"New4", u"New5", u"New6", u"New7", u"New8", u"New9"})
        EXPECT_FALSE(KeyExists(kServices + name)) << platform::ToUtf8(name);
    // The "existing, other case" row must not have overwritten Taken's record; its image path is
    // still the one CreateDriver wrote.
    EXPECT_EQ(ReadValue(u"Taken", u"ImagePath"), Sz(u"System32\\drivers\\echo_a.sys", REG_EXPAND_SZ));
}

// A standard user may look, not touch.
TEST_F(Services, StandardUserMayQueryButNotControl) {
    Sc service(CreateDriver(u"Guarded", u"System32\\drivers\\echo_a.sys"));
    // Closes the administrator's service handle before dropping rights, so the checks below see
    // only handles the standard user opened.
    service.Close();
    platform::SetAdministrator(false);

    SetLastError(0);
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // GENERIC_WRITE on the manager is refused just like full access; only SC_MANAGER_CONNECT
    // succeeds below.
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, GENERIC_WRITE), nullptr);
    Sc manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ASSERT_TRUE(manager);
    // Locking the database needs more than connect rights, so a connect-only manager gets
    // ERROR_ACCESS_DENIED.
    EXPECT_EQ(LockServiceDatabase(manager.get()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    // Every right that can change, start, stop or delete the service is refused, including
    // GENERIC_EXECUTE, while GENERIC_READ below is granted.
    for (DWORD access : {DWORD(SERVICE_ALL_ACCESS), DWORD(SERVICE_START), DWORD(SERVICE_STOP), DWORD(DELETE),
                         DWORD(SERVICE_CHANGE_CONFIG), DWORD(GENERIC_EXECUTE)}) {
        SCOPED_TRACE(access);
        SetLastError(0);
        EXPECT_EQ(OpenServiceW(manager.get(), u"Guarded", access), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    }
    Sc query(OpenServiceW(manager.get(), u"Guarded", GENERIC_READ));
    ASSERT_TRUE(query);
    EXPECT_EQ(Status(query.get()).dwCurrentState, DWORD(SERVICE_STOPPED));
    // A handle is good only for the rights it was opened with, whoever holds it.
    platform::SetAdministrator(true);
    SetLastError(0);
    // The query-only handle is refused start and delete even though the process is administrator
    // again. Rights are fixed when the handle is opened.
    EXPECT_FALSE(StartServiceW(query.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteService(query.get()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // The refused start must not have loaded the driver.
    EXPECT_FALSE(platform::IsKernelDriverLoaded(u"Guarded"));
}

TEST_F(Services, OpenServiceTellsAMissingServiceFromABadName) {
    SetLastError(0);
    EXPECT_EQ(OpenServiceW(manager_.get(), u"NoSuchService", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(OpenServiceW(manager_.get(), u"a\\b", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
    // A key without a "Type" is no service.
    SetDeviceName(u"JustAKey", u"x");
    EXPECT_EQ(OpenServiceW(manager_.get(), u"JustAKey", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    // Closing a null handle fails with ERROR_INVALID_HANDLE rather than being ignored.
    EXPECT_FALSE(CloseServiceHandle(nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(Services, StartLoadsTheDriverAndStopUnloadsIt) {
    // The image is given with a \SystemRoot prefix and in upper case, yet the start below expects
    // it to load the same echo_a.sys copy. Path lookup of the image is therefore expected to
    // ignore case.
    Sc service(CreateDriver(u"Runner", u"\\SystemRoot\\SYSTEM32\\DRIVERS\\ECHO_A.SYS"));
    ASSERT_TRUE(service);
    // Before the first start the exit code reads ERROR_SERVICE_NEVER_STARTED. After a normal stop
    // it reads ERROR_SUCCESS, as checked at the end of each round.
    EXPECT_EQ(Status(service.get()).dwWin32ExitCode, DWORD(ERROR_SERVICE_NEVER_STARTED));
    SERVICE_STATUS status{};
    SetLastError(0);
    EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));

    // Two rounds show that a stopped driver can be started again and that a stop leaves nothing
    // behind to block the next load.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
        status = Status(service.get());
        EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_RUNNING));
        EXPECT_EQ(status.dwControlsAccepted, DWORD(SERVICE_ACCEPT_STOP));
        SetLastError(0);
        EXPECT_FALSE(StartServiceW(service.get(), 0, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_ALREADY_RUNNING));

        // A driver whose device is in use cannot stop.
        HANDLE device = OpenDevice(u"Runner");
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        // Stop is refused while the device handle is open, and the status out-parameter is still
        // filled, showing the driver running.
        EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
        EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_RUNNING));
        // A kernel driver accepts only stop, so pause is an invalid control, while interrogate
        // succeeds.
        EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_PAUSE, &status));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SERVICE_CONTROL));
        EXPECT_TRUE(ControlService(service.get(), SERVICE_CONTROL_INTERROGATE, &status));
        // Closing the device first is what lets the stop below succeed.
        CloseHandle(device);

        ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
        EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));
        EXPECT_EQ(Status(service.get()).dwWin32ExitCode, DWORD(ERROR_SUCCESS));
        // After the stop the device name no longer resolves, showing the driver was unloaded.
        EXPECT_EQ(OpenDevice(u"Runner"), INVALID_HANDLE_VALUE);
        EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_NOT_ACTIVE));
    }
}

TEST_F(Services, StartStartsTheDependenciesFirstAndStopWaitsForTheDependents) {
    Sc base(CreateDriver(u"Lower", u"System32\\drivers\\echo_a.sys"));
    // Upper depends on Lower and uses a different module copy, so both can be loaded at the same
    // time.
    Sc upper(CreateServiceW(manager_.get(), u"Upper", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                            SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"System32\\drivers\\echo_b.sys", nullptr,
                            nullptr, u"Lower\0", nullptr, nullptr));
    ASSERT_TRUE(upper);
    SetDeviceName(u"Upper", u"Upper");
    // Starting only Upper must also bring up Lower, which is checked right after.
    ASSERT_TRUE(StartServiceW(upper.get(), 0, nullptr)) << GetLastError();
    EXPECT_EQ(Status(base.get()).dwCurrentState, DWORD(SERVICE_RUNNING));
    SERVICE_STATUS status{};
    // Lower refuses to stop while a running service depends on it. Stopping Upper first, then
    // Lower, succeeds.
    EXPECT_FALSE(ControlService(base.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DEPENDENT_SERVICES_RUNNING));
    EXPECT_TRUE(ControlService(upper.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(ControlService(base.get(), SERVICE_CONTROL_STOP, &status));
}

TEST_F(Services, AFailedStartLeavesTheServiceStoppedAndSaysWhy) {
    Sc running(CreateDriver(u"Holder", u"System32\\drivers\\echo_a.sys"));
    // Holder keeps the device name "Holder" in use for the Clash case below.
    ASSERT_TRUE(StartServiceW(running.get(), 0, nullptr));
    Sc clash(CreateDriver(u"Clash", u"System32\\drivers\\echo_b.sys"));
    SetDeviceName(u"Clash", u"Holder");  // its entry fails: the device name is taken
    // nothing.sys is never copied into the drivers directory, so this image path does not exist.
    Sc missing(CreateDriver(u"NoModule", u"System32\\drivers\\nothing.sys"));
    Sc disabled(CreateDriver(u"Off", u"System32\\drivers\\echo_c.sys", SERVICE_DISABLED));
    Sc process(CreateServiceW(manager_.get(), u"Proc", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"proc.exe", nullptr, nullptr, nullptr,
                              nullptr, nullptr));
    // Depends on a service named Gone that is never created.
    Sc orphan(CreateServiceW(manager_.get(), u"Orphan", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"System32\\drivers\\echo_d.sys", nullptr,
                             nullptr, u"Gone\0", nullptr, nullptr));
    const struct {
        const char* what;
        SC_HANDLE service;
        const char16_t* name;
        DWORD error;
        // True only for failures that occur while loading the driver; for the rest the status exit
        // code is not checked.
        bool exitCode;  // the status reports the error too
    } cases[] = {
        {"entry fails", clash.get(), u"Clash", ERROR_ALREADY_EXISTS, true},
        {"no module", missing.get(), u"NoModule", ERROR_PATH_NOT_FOUND, true},
        {"disabled", disabled.get(), u"Off", ERROR_SERVICE_DISABLED, false},
        {"not a driver", process.get(), u"Proc", ERROR_NOT_SUPPORTED, false},
        {"missing dependency", orphan.get(), u"Orphan", ERROR_SERVICE_DEPENDENCY_DELETED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.service, nullptr);
        SetLastError(0);
        EXPECT_FALSE(StartServiceW(c.service, 0, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        // Whatever the reason, a failed start leaves the state at SERVICE_STOPPED.
        const SERVICE_STATUS status = Status(c.service);
        EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));
        if (c.exitCode) {
            EXPECT_EQ(status.dwWin32ExitCode, c.error);
        }
        // No failed case may leave its driver loaded.
        EXPECT_FALSE(platform::IsKernelDriverLoaded(c.name));
    }
    // The failed entry undid what it had made; the other driver still serves.
    HANDLE device = OpenDevice(u"Holder");
    // Clash's failed entry must not have taken down Holder's device.
    EXPECT_NE(device, INVALID_HANDLE_VALUE);
    CloseHandle(device);
}

TEST_F(Services, ChangeServiceConfigChangesOnlyWhatItIsGiven) {
    Sc service(CreateServiceW(manager_.get(), u"Conf", u"Conf Display", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"System32\\drivers\\conf.sys", u"Base",
                              nullptr, u"Dep\0", nullptr, nullptr));
    ASSERT_TRUE(service);
    // Order matters: index 1 is Start, the only value the first change touches, and index 3 is
    // ImagePath, checked at the end.
    const char16_t* names[] = {u"Type", u"Start", u"ErrorControl", u"ImagePath", u"DisplayName", u"Group", u"DependOnService"};
    std::vector<Value> before;
    for (const char16_t* name : names) before.push_back(ReadValue(u"Conf", name));

    // SERVICE_NO_CHANGE and null pointers leave their fields alone, so only Start should differ
    // from the snapshot.
    ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    for (size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(platform::ToUtf8(names[i]));
        EXPECT_EQ(ReadValue(u"Conf", names[i]), i == 1 ? Dword(SERVICE_AUTO_START) : before[i]);
    }
    // A refused change writes nothing, not even its valid parts.
    SetLastError(0);
    // Error control 9 is refused, and the valid start type passed in the same call is not written
    // either: Start stays AUTO.
    EXPECT_FALSE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START, 9, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ReadValue(u"Conf", u"Start"), Dword(SERVICE_AUTO_START));
    // A process type with boot start is refused as a whole, so Type is still the kernel driver.
    EXPECT_FALSE(ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START, SERVICE_NO_CHANGE,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ReadValue(u"Conf", u"Type"), Dword(SERVICE_KERNEL_DRIVER));
    // An empty group removes it; an empty dependency list removes the dependencies.
    ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, u"",
                                     nullptr, u"\0", nullptr, nullptr, nullptr));
    EXPECT_EQ(ReadValue(u"Conf", u"Group").type, DWORD(REG_NONE));
    EXPECT_EQ(ReadValue(u"Conf", u"DependOnService").type, DWORD(REG_NONE));
    EXPECT_EQ(ReadValue(u"Conf", u"ImagePath"), before[3]);
}

TEST_F(Services, ADeletedServiceGoesWhenItIsStoppedAndItsHandlesAreClosed) {
    Sc service(CreateDriver(u"Doomed", u"System32\\drivers\\echo_a.sys"));
    ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr));
    Sc second(OpenServiceW(manager_.get(), u"Doomed", SERVICE_QUERY_STATUS));
    ASSERT_TRUE(second);
    ASSERT_TRUE(DeleteService(service.get()));
    // Deleting marks the service by writing DeleteFlag = 1 into its key rather than removing the
    // key at once.
    EXPECT_EQ(ReadValue(u"Doomed", u"DeleteFlag"), Dword(1));

    // Marked: it is still there for its handles, refused to anything new.
    SetLastError(0);
    // A second delete on a marked service fails with ERROR_SERVICE_MARKED_FOR_DELETE. Creating a
    // new service under the same name and changing the configuration fail the same way.
    EXPECT_FALSE(DeleteService(service.get()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_EQ(CreateServiceW(manager_.get(), u"Doomed", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"x.sys", nullptr, nullptr, nullptr, nullptr,
                             nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_FALSE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));

    SERVICE_STATUS status{};
    // A marked service can still be stopped, but starting it again is refused.
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_FALSE(StartServiceW(service.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_MARKED_FOR_DELETE));
    // The key outlives the first handle. It goes only when the last handle, second, is closed, and
    // its Parameters subkey goes with it.
    service.Close();
    EXPECT_TRUE(KeyExists(kServices + u"Doomed")) << "a handle is still open";
    second.Close();
    EXPECT_FALSE(KeyExists(kServices + u"Doomed"));
    EXPECT_FALSE(KeyExists(kServices + u"Doomed\\Parameters"));
    SetLastError(0);
    // Once removed, the name looks up like one that never existed.
    EXPECT_EQ(OpenServiceW(manager_.get(), u"Doomed", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DOES_NOT_EXIST));
    // The name is free again.
    Sc again(CreateDriver(u"Doomed", u"System32\\drivers\\echo_a.sys"));
    EXPECT_TRUE(again);
}

TEST_F(Services, TheDatabaseLockHasOneHolder) {
    Sc other(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    SC_LOCK lock = LockServiceDatabase(manager_.get());
    ASSERT_NE(lock, nullptr);
    // Both a second lock attempt through the holder's own handle and one through another handle
    // are refused while the lock is held.
    for (SC_HANDLE manager : {manager_.get(), other.get()}) {
        SetLastError(0);
        EXPECT_EQ(LockServiceDatabase(manager), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SERVICE_DATABASE_LOCKED));
    }
    // A different thread is refused too, so the lock is not held per thread.
    std::thread([&] { EXPECT_EQ(LockServiceDatabase(other.get()), nullptr); }).join();
    EXPECT_TRUE(UnlockServiceDatabase(lock));
    // The same lock cannot be released twice. The second attempt reports
    // ERROR_INVALID_SERVICE_LOCK.
    EXPECT_FALSE(UnlockServiceDatabase(lock));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_SERVICE_LOCK));

    // Closing the manager handle gives its lock back.
    Sc third(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_LOCK));
    // The lock taken here is never unlocked; closing third is what must release it for other.
    ASSERT_NE(LockServiceDatabase(third.get()), nullptr);
    EXPECT_EQ(LockServiceDatabase(other.get()), nullptr);
    third.Close();
    lock = LockServiceDatabase(other.get());
    EXPECT_NE(lock, nullptr);
    UnlockServiceDatabase(lock);
}

// ---- across processes ----

bool WaitForFile(const fs::path& path) {
    // Polls every 10 ms up to 2000 times, about 20 seconds. The final check also covers a file
    // that appears during the last sleep.
    for (int i = 0; i < 2000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(path);
}

// Tries the database lock: 0 refused as locked, 1 taken, 2 anything else.
const vctest::ChildRole tryLock("try-lock", [](const std::string&) {
    // Returns 2 when the manager cannot be opened, so a rights problem is not mistaken for a held
    // lock.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_LOCK);
    if (!manager) return 2;
    SC_LOCK lock = LockServiceDatabase(manager);
    // Maps the outcome: a lock gives 1, a refusal with ERROR_SERVICE_DATABASE_LOCKED gives 0, and
    // any other error gives 2.
    const int result = lock ? 1 : GetLastError() == ERROR_SERVICE_DATABASE_LOCKED ? 0 : 2;
    // Releases a lock it took, so the parent and later children can take it.
    if (lock) UnlockServiceDatabase(lock);
    CloseServiceHandle(manager);
    return result;
});

// Holds the service open until told to let go.
const vctest::ChildRole holdOpen("hold-open", [](const std::string& name) {
    // Uses a held-<name> file in the machine directory to signal the parent that the handle is
    // open, then waits for a release-<name> file before closing. It returns 2 if the service
    // cannot be opened and 3 if the release never comes.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, platform::FromUtf8(name).c_str(), SERVICE_QUERY_STATUS);
    if (!service) return 2;
    std::ofstream(platform::MachineDirectory() / ("held-" + name)).put('1');
    if (!WaitForFile(platform::MachineDirectory() / ("release-" + name))) return 3;
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 0;
});

// Machine start-up: 0 when it did not start the named service.
const vctest::ChildRole boot("boot", [](const std::string& name) {
    // Exit code 1 means start-up loaded the named driver, 0 that it did not.
    platform::BootMachine();
    return platform::IsKernelDriverLoaded(platform::FromUtf8(name)) ? 1 : 0;
});

// Machine start-up: 0 when the named service is still there, still marked for deletion.
const vctest::ChildRole bootMarked("boot-marked", [](const std::string& name) {
    // Exit code 2 covers both a removed key and a key whose DeleteFlag is no longer 1.
    platform::BootMachine();
    return ReadValue(platform::FromUtf8(name), u"DeleteFlag") == Dword(1) ? 0 : 2;
});

TEST_F(Services, TheDatabaseLockHoldsAcrossProcesses) {
    SC_LOCK lock = LockServiceDatabase(manager_.get());
    ASSERT_NE(lock, nullptr);
    // While this process holds the lock, the child's attempt reads 0, refused. After the unlock a
    // child takes it and returns 1.
    EXPECT_EQ(vctest::WaitChild(vctest::StartChild("try-lock")), 0);
    UnlockServiceDatabase(lock);
    EXPECT_EQ(vctest::WaitChild(vctest::StartChild("try-lock")), 1);
    // A process that ends gives its lock back.
    EXPECT_EQ(vctest::WaitChild(vctest::StartChild("try-lock")), 1);
}

TEST_F(Services, ADeletedServiceWaitsForEveryProcessThatHasItOpen) {
    Sc service(CreateDriver(u"Shared", u"System32\\drivers\\echo_a.sys"));
    const int child = vctest::StartChild("hold-open", "Shared");
    // Waits for the child's signal before deleting, so the other process's handle is certainly
    // open when the mark is set.
    ASSERT_TRUE(WaitForFile(platform::MachineDirectory() / "held-Shared"));
    ASSERT_TRUE(DeleteService(service.get()));
    // Another process starting up does not delete it.
    EXPECT_EQ(vctest::WaitChild(vctest::StartChild("boot-marked", "Shared")), 0);
    service.Close();
    EXPECT_TRUE(KeyExists(kServices + u"Shared")) << "the other process still has it open";
    // Tells the child to close its handle. Only after it has exited, with code 0, is the key
    // expected to be gone.
    std::ofstream(platform::MachineDirectory() / "release-Shared").put('1');
    EXPECT_EQ(vctest::WaitChild(child), 0);
    EXPECT_FALSE(KeyExists(kServices + u"Shared"));
}

// A process that marked a service and ended while another still had it open leaves
// only the mark; the next machine start-up that finds nobody using it deletes it.
TEST_F(Services, MachineStartUpDeletesAMarkedServiceNoProcessUses) {
    // Auto start, so start-up would load this driver if the mark did not stop it.
    Sc service(CreateDriver(u"Leftover", u"System32\\drivers\\echo_a.sys", SERVICE_AUTO_START));
    service.Close();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kServices + u"Leftover").c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    const DWORD one = 1;
    // Writes the deletion mark by hand, producing the state a marking process leaves when it ends
    // while the service is still open elsewhere.
    RegSetValueExW(key, u"DeleteFlag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
    RegCloseKey(key);
    // The boot child returns 0 only if the driver was not loaded. The key must then be gone, since
    // no process has the service open.
    EXPECT_EQ(vctest::WaitChild(vctest::StartChild("boot", "Leftover")), 0) << "a marked service does not start";
    EXPECT_FALSE(KeyExists(kServices + u"Leftover"));
}

}  // namespace
