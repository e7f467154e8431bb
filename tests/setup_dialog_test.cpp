// The device setup dialog, reached as the Control Panel reaches it: DRV_CONFIGURE to
// the built driver library through the multimedia layer, with the dialog scripted.
// Its version lines and lists, OK and Cancel, and a failed installation, which is
// told to the user and answers DRVCNF_CANCEL.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialog_frontend.h"
#include "platform/frontend.h"
#include "platform/machine.h"
#include "support/machine_support.h"
#include "win/windows.h"

namespace {

using platform::ScriptedFrontEnd;
using platform::UserInput;

// Registry path of the service the dialog installs; its Parameters subkey holds the DWORD settings
// the later tests read back.
const std::u16string kServiceKey = u"SYSTEM\\CurrentControlSet\\Services\\zelcap";
const std::u16string kParametersKey = kServiceKey + u"\\Parameters";

// Answers nullopt when the key cannot be opened, the query fails, or the value is not REG_DWORD.
// The size of 4 limits the read to one DWORD, so a longer value fails the query rather than
// overrunning value.
std::optional<DWORD> ReadDword(const std::u16string& path, const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    DWORD value = 0, type = 0, size = 4;
    const LSTATUS result = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_DWORD) return std::nullopt;
    return value;
}

bool KeyExists(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// RegCreateKeyExW creates any missing keys along the path. ASSERT_EQ in a void helper only ends
// this helper, so the caller goes on after a failure.
void WriteDword(const std::u16string& path, const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
}

// The status stays zeroed when no service exists, so dwCurrentState is then 0 and never equals
// SERVICE_RUNNING.
SERVICE_STATUS QueryService() {
    SERVICE_STATUS status{};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, u"zelcap", SERVICE_QUERY_STATUS);
    if (service) QueryServiceStatus(service, &status);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return status;
}

// Stops and deletes whatever "zelcap" is.
void RemoveService() {
    // The stop comes before the delete so a running driver is ended too. Parameters is deleted
    // before the service key because RegDeleteKeyW does not remove a key that still has subkeys.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, u"zelcap", SERVICE_ALL_ACCESS);
    if (service) {
        SERVICE_STATUS status;
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        DeleteService(service);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kParametersKey.c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kServiceKey.c_str());
}

class SetupDialog : public ::testing::Test {
protected:
    // The kernel driver is left uninstalled and any leftover service removed, so every test starts
    // with no zelcap key. The message-box log is cleared so each test counts only its own boxes.
    void SetUp() override {
        vctest::ProvisionOptions options;
        options.installKernelDriver = false;  // the dialog installs it
        vctest::ProvisionTestMachine(options);
        RemoveService();
        platform::SetMessageBoxEcho(false);
        platform::ClearMessageBoxLog();
    }
    // Undoes the two pieces of per-thread and machine state the tests change: the scripted front
    // end and the administrator flag.
    void TearDown() override {
        platform::SetThreadDialogFrontEnd(nullptr);
        platform::SetAdministrator(true);
    }

    // Sends DRV_CONFIGURE with the given user actions; the dialog's records stay in script_.
    LRESULT Configure(std::vector<UserInput> inputs) {
        // The front end must be set for this thread before DRV_CONFIGURE, because the dialog that
        // message opens reads its user actions from it. script_ is kept so the records can be read
        // after the call.
        script_ = std::make_shared<ScriptedFrontEnd>(std::move(inputs));
        platform::SetThreadDialogFrontEnd(script_);
        HDRVR driver = OpenDriver(u"msvideo", nullptr, 0);
        EXPECT_NE(driver, nullptr);
        const LRESULT result = SendDriverMessage(driver, DRV_CONFIGURE, 0, 0);
        CloseDriver(driver, 0, 0);
        EXPECT_TRUE(script_->Errors().empty()) << script_->Errors().front();
        return result;
    }
    // The records are copied into records_ so that the returned reference stays valid after this
    // call; front().shown is the dialog as first displayed.
    const platform::DialogState& Shown() {
        records_ = script_->Records();
        EXPECT_FALSE(records_.empty());
        return records_.front().shown;
    }

    std::shared_ptr<ScriptedFrontEnd> script_;
    std::vector<ScriptedFrontEnd::Record> records_;
};

TEST_F(SetupDialog, ShowsTheDescriptionTheFileVersionAndTheStoredInterrupt) {
    const struct {
        const char* what;
        std::optional<DWORD> stored;
        const char16_t* selected;
    } cases[] = {
        {"nothing stored", std::nullopt, u"11"},
        {"7, not offered", 7, u"9 "},
        {"15", 15, u"15"},
    };
    // The cases share the registry, and Cancel writes nothing, so "nothing stored" must come
    // first. Its list selects "11". Stored 7 is not in the list, so "9 ", the first item, is
    // selected. Stored 15 selects "15".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stored) WriteDword(kParametersKey, u"Interrupt", *c.stored);
        EXPECT_EQ(Configure({UserInput::ClickOn(IDCANCEL)}), LRESULT(DRVCNF_CANCEL));
        const platform::DialogState& shown = Shown();
        EXPECT_EQ(shown.caption, u"Corvane Video Capture Device Setup");
        ASSERT_NE(shown.Control(1006), nullptr);
        EXPECT_EQ(shown.Control(1006)->text, u"Corvane Video Capture Driver");
        EXPECT_EQ(shown.Control(1007)->text, u"Version:  3.0.0.0");
        EXPECT_EQ(shown.Control(1002)->text, c.selected);
        EXPECT_EQ(shown.Control(1002)->items,
                  (std::vector<std::u16string>{u"9 ", u"5 ", u"10", u"11", u"12", u"15"}));
        EXPECT_EQ(shown.Control(1001)->text, u"0x3de ");
        EXPECT_EQ(shown.Control(1003)->text, u"Share w/Graphic memory");
    }
}

TEST_F(SetupDialog, OkWithInterrupt15InstallsWithTheSettingsStoredBeforeTheDriverStarts) {
    // The list at 1002 is switched to "15" before OK, so the stored Interrupt below comes from the
    // user's pick.
    EXPECT_EQ(Configure({UserInput::PickText(1002, u"15"), UserInput::ClickOn(IDOK)}), LRESULT(DRVCNF_OK));
    const struct {
        const char16_t* name;
        DWORD value;
    } stored[] = {{u"IOBase", 990}, {u"Interrupt", 15}, {u"FrameBF", 10}, {u"AutoChk", 0}, {u"IntTestFlag", 0}};
    for (const auto& s : stored) EXPECT_EQ(ReadDword(kParametersKey, s.name), s.value) << platform::ToUtf8(s.name);
    EXPECT_EQ(ReadDword(kServiceKey, u"Start"), DWORD(SERVICE_AUTO_START));
    EXPECT_EQ(QueryService().dwCurrentState, DWORD(SERVICE_RUNNING));
    // The kernel's own state holds 15 and 990 only if the Parameters values were written before
    // the service was started.
    const ZELCAP_TEST_CONTROL* control = vctest::KernelControl();
    ASSERT_NE(control, nullptr);
    ZELCAP_STATE state{};
    ASSERT_TRUE(control->GetState(&state));
    EXPECT_EQ(state.interrupt, 15u) << "the kernel driver read the settings when it started";
    EXPECT_EQ(state.ioBase, 990u);
    EXPECT_TRUE(platform::MessageBoxLog().empty());
}

TEST_F(SetupDialog, CancelAndTheAutoDetectionBoxChangeNothing) {
    // The last record shows that the click on 1010 did check the box, yet Cancel leaves no service
    // key behind.
    EXPECT_EQ(Configure({UserInput::ClickOn(1010), UserInput::PickText(1002, u"5 "), UserInput::ClickOn(IDCANCEL)}),
              LRESULT(DRVCNF_CANCEL));
    records_ = script_->Records();
    ASSERT_FALSE(records_.empty());
    EXPECT_EQ(records_.front().last.Control(1010)->checked, UINT(BST_CHECKED));
    EXPECT_FALSE(KeyExists(kServiceKey));
    EXPECT_TRUE(platform::MessageBoxLog().empty());
    // Ended by the session's end: the same.
    EXPECT_EQ(Configure({UserInput::SessionEnd(true)}), LRESULT(DRVCNF_CANCEL));
    EXPECT_FALSE(KeyExists(kServiceKey));
}

// A failed installation is told to the user and answers DRVCNF_CANCEL, where the
// original answered DRVCNF_OK without a word.
TEST_F(SetupDialog, AFailedInstallationSaysWhyAndAnswersCancel) {
    // Each case forces one failure on OK. The reason must appear inside the message box text, and
    // the service must not be running afterwards.
    const struct {
        const char* what;
        bool administrator;
        DWORD existingType;  // 0: no service yet
        bool moduleMissing;
        const char16_t* reason;
    } cases[] = {
        {"standard user", false, 0, false, u"administrator rights"},
        {"a service of another type", true, SERVICE_WIN32_OWN_PROCESS, false, u"not a kernel driver"},
        {"the driver does not start", true, 0, true, u"did not start"},
    };
    // In the "does not start" case the module is renamed aside so that the start fails. It is
    // renamed back at the end of each pass.
    const auto module = platform::DriversDirectory() / "zelcap.SYS";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        // An existingType of 0 means no service is created beforehand.
        if (c.existingType) {
            SC_HANDLE service = CreateServiceW(manager, u"zelcap", nullptr, SERVICE_ALL_ACCESS, c.existingType,
                                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"other.exe", nullptr,
                                               nullptr, nullptr, nullptr, nullptr);
            ASSERT_NE(service, nullptr);
            CloseServiceHandle(service);
        }
        if (c.moduleMissing) std::filesystem::rename(module, module.string() + ".off");
        platform::SetAdministrator(c.administrator);
        platform::ClearMessageBoxLog();

        // OK is clicked, yet a failed installation must answer DRVCNF_CANCEL with exactly one box.
        EXPECT_EQ(Configure({UserInput::ClickOn(IDOK)}), LRESULT(DRVCNF_CANCEL));
        const auto boxes = platform::MessageBoxLog();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].text.find(c.reason), std::u16string::npos) << platform::ToUtf8(boxes[0].text);
        EXPECT_EQ(boxes[0].caption, u"Corvane Capture Driver");
        EXPECT_EQ(boxes[0].flags, UINT(MB_OK | MB_ICONEXCLAMATION));
        EXPECT_NE(QueryService().dwCurrentState, DWORD(SERVICE_RUNNING));

        // Administrator rights, the module and the service are restored so the next case starts
        // from the same state.
        platform::SetAdministrator(true);
        if (c.moduleMissing) std::filesystem::rename(module.string() + ".off", module);
        CloseServiceHandle(manager);
        RemoveService();
    }
}


// Mend: when the service manager refuses the creation because another service has the
// kernel driver's name as its display name, the message said "the service database stayed
// locked" (a reason guessed afterwards); the failing call and its error are kept and named.
TEST_F(SetupDialog, AFailedCreationNamesTheRealReason) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // The new service takes "zelcap" only as its display name. That makes the dialog's own
    // creation of the zelcap service fail.
    SC_HANDLE other = CreateServiceW(manager, u"othercap", u"zelcap", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"other.sys", nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    platform::ClearMessageBoxLog();
    EXPECT_EQ(Configure({UserInput::ClickOn(IDOK)}), LRESULT(DRVCNF_CANCEL));
    const auto boxes = platform::MessageBoxLog();
    ASSERT_EQ(boxes.size(), 1u);
    const std::string text = platform::ToUtf8(boxes[0].text);
    // The box must name the refused creation and its cause, and must not mention a locked
    // database.
    EXPECT_NE(text.find("display name is taken by another service"), std::string::npos) << text;
    EXPECT_EQ(text.find("locked"), std::string::npos) << text;
    // The refused creation must leave no zelcap key behind.
    EXPECT_FALSE(KeyExists(kServiceKey));
    DeleteService(other);
    CloseServiceHandle(other);
    CloseServiceHandle(manager);
}

}  // namespace
