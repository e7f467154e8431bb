// The machine a process runs on: a directory that holds the registry hives,
// the system directory with the installed drivers, and the description of the
// simulated hardware.
//
//   <machine>/registry/HKLM.db, HKCU.db     registry hives
//   <machine>/system32/                      libraries served to OpenDriver
//   <machine>/system32/drivers/              kernel driver modules (*.SYS)
//   <machine>/hardware.conf                  the simulated hardware's description
//
// The machine is found from the environment variable VIDCAP_MACHINE, else it is
// the per-user default $XDG_DATA_HOME/vidcap/machine (~/.local/share/vidcap/machine).
// It is fixed at the first use in a process.
#pragma once
#include <filesystem>
#include <string>

#define PLATFORM_CXX_API __attribute__((visibility("default")))

namespace platform {

inline constexpr const char* kMachineEnvironmentVariable = "VIDCAP_MACHINE";
inline constexpr const char* kUserKindEnvironmentVariable = "VIDCAP_USER";  // "standard" or "administrator"

PLATFORM_CXX_API std::filesystem::path MachineDirectory();
PLATFORM_CXX_API std::filesystem::path SystemDirectory();   // <machine>/system32
PLATFORM_CXX_API std::filesystem::path DriversDirectory();  // <machine>/system32/drivers
PLATFORM_CXX_API std::filesystem::path RegistryDirectory(); // <machine>/registry

// What the store's own integrity check finds wrong with a registry hive file (any page of
// it), or an empty string when it is sound. A file that does not exist is sound.
PLATFORM_CXX_API std::string RegistryHiveDamage(const std::filesystem::path& file);

// A process is an administrator or a standard user. The default comes from
// VIDCAP_USER (administrator when unset); tests may change it at any time.
PLATFORM_CXX_API bool IsAdministrator();
PLATFORM_CXX_API void SetAdministrator(bool administrator);

// Code that runs with the machine's own rights on the calling thread, whatever the
// process's user kind: kernel driver entry and unload, and the machine's installer.
class PLATFORM_CXX_API SystemRightsScope {
public:
    SystemRightsScope();
    ~SystemRightsScope();
    SystemRightsScope(const SystemRightsScope&) = delete;
    SystemRightsScope& operator=(const SystemRightsScope&) = delete;

private:
    bool previous_;
};

// Machine start-up, once per process: starts the automatic-start kernel drivers
// recorded in the registry. Called by the I/O manager, the service manager and the
// multimedia layer before their first use; harmless to call again.
PLATFORM_CXX_API void BootMachine();

// Kernel driver modules loaded in this process (for test control of simulated hardware):
// the address of an exported symbol of the module that serves the given service, or null.
PLATFORM_CXX_API void* KernelModuleSymbol(std::u16string_view serviceName, const char* symbol);

// The process that holds the named device of this machine without sharing it: its pid,
// -1 when the holder is not known, 0 when no other open keeps the device exclusively.
PLATFORM_CXX_API long DeviceHolderProcess(std::u16string_view deviceName);

// UTF-16 <-> UTF-8 helpers used throughout the platform and its tools.
PLATFORM_CXX_API std::string ToUtf8(std::u16string_view text);
PLATFORM_CXX_API std::u16string FromUtf8(std::string_view text);

}  // namespace platform
