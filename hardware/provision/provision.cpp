/*
 * Sets up the machine for the capture unit in a fixed order: it creates the drivers directory,
 * writes the hardware description, links or copies the optional kernel module and driver library,
 * and then writes registry records. The registry writes run inside a system-rights scope. Each
 * step reports the first failure through Fail, and nothing that already succeeded is undone. The
 * Key wrapper opens one HKEY_LOCAL_MACHINE key per step and closes it when it goes out of scope.
 */
#include "provision/provision.h"

#include "platform/machine.h"
#include "win/mmsystem.h"
#include "win/winreg.h"
#include "win/winsvc.h"

namespace provision {
namespace {

namespace fs = std::filesystem;

// Stores the message only when the caller passed somewhere to put it, and always answers false so
// that callers can fail in a single return statement.
bool Fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

// The machine's installer acts as its administrator.
using AsAdministrator = platform::SystemRightsScope;

// Links target to source (an absolute symbolic link, so rebuilds are seen), or
// copies it where links cannot be made.
bool InstallFile(const fs::path& source, const fs::path& target, std::string* error) {
    std::error_code ec;
    // The link target is made absolute so that the link still resolves whatever the reader's
    // working directory is.
    const fs::path absolute = fs::absolute(source, ec);
    if (ec || !fs::is_regular_file(absolute, ec)) return Fail(error, source.string() + ": no such file");
    // An existing target must go first because create_symlink will not replace it; a target that
    // does not exist yet is not an error here.
    fs::remove(target, ec);
    if (ec) return Fail(error, target.string() + ": " + ec.message());
    fs::create_symlink(absolute, target, ec);
    // Where no link can be made, the error is dropped and a plain copy is tried; only a failed
    // copy is reported.
    if (ec) {
        ec.clear();
        fs::copy_file(absolute, target, fs::copy_options::overwrite_existing, ec);
        if (ec) return Fail(error, target.string() + ": " + ec.message());
    }
    return true;
}

class Key {
public:
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    // Opens the key or creates it (non-volatile, so it survives restarts); the Set calls depend on
    // this having succeeded.
    LSTATUS Create(const char16_t* path) {
        return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                               &key_, nullptr);
    }
    LSTATUS SetDword(const char16_t* name, DWORD value) {
        return RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }
    LSTATUS SetString(const char16_t* name, DWORD type, std::u16string_view value) {
        // Copied into an owning string so that a terminating null is present; the stored length
        // counts that terminator, as registry string values expect.
        const std::u16string text(value);
        return RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
    }

private:
    HKEY key_ = nullptr;
};

bool InstallService(uint32_t startType, std::string* error) {
    Key key;
    // Each write runs only while every earlier one succeeded, so the message carries the first
    // failing status code.
    LSTATUS result = key.Create(u"SYSTEM\\CurrentControlSet\\Services\\zelcap");
    if (result == ERROR_SUCCESS) result = key.SetDword(u"Type", SERVICE_KERNEL_DRIVER);
    if (result == ERROR_SUCCESS) result = key.SetDword(u"Start", startType);
    if (result == ERROR_SUCCESS) result = key.SetDword(u"ErrorControl", SERVICE_ERROR_NORMAL);
    // REG_EXPAND_SZ keeps the path relative to the system root rather than a fixed drive path.
    if (result == ERROR_SUCCESS) result = key.SetString(u"ImagePath", REG_EXPAND_SZ, u"System32\\drivers\\zelcap.SYS");
    if (result == ERROR_SUCCESS) result = key.SetString(u"DisplayName", REG_SZ, u"zelcap");
    if (result != ERROR_SUCCESS) return Fail(error, "service zelcap: registry error " + std::to_string(result));
    return true;
}

bool RegisterDriver(std::string* error) {
    Key key;
    LSTATUS result = key.Create(DRIVERS32_KEY);
    if (result == ERROR_SUCCESS) result = key.SetString(u"msvideo", REG_SZ, u"zelvcap.so");
    if (result != ERROR_SUCCESS) return Fail(error, "driver registration: registry error " + std::to_string(result));
    return true;
}

}  // namespace

bool ProvisionMachine(const Options& options, std::string* error) {
    const fs::path machine = platform::MachineDirectory();
    std::error_code ec;
    // Succeeds when the directory already exists, which lets provisioning run again.
    fs::create_directories(platform::DriversDirectory(), ec);
    if (ec) return Fail(error, platform::DriversDirectory().string() + ": " + ec.message());
    if (!hw::SaveHardwareDescription(machine / "hardware.conf", options.hardware))
        return Fail(error, (machine / "hardware.conf").string() + ": cannot be written");
    // An empty path skips that file; a failed install has already filled *error.
    if (!options.kernelModule.empty() &&
        !InstallFile(options.kernelModule, platform::DriversDirectory() / "zelcap.SYS", error))
        return false;
    if (!options.driverLibrary.empty() &&
        !InstallFile(options.driverLibrary, platform::SystemDirectory() / "zelvcap.so", error))
        return false;

    // Administrator rights last only until the function returns, so they cover just the two
    // registry steps.
    AsAdministrator administrator;
    if (options.installService && !InstallService(options.startType, error)) return false;
    if (options.registerDriver && !RegisterDriver(error)) return false;
    return true;
}

}  // namespace provision
